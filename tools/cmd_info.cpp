// `pelorin info IMAGE`: entries, bytes, data shared with the other images of
// the directory and unique to this one, and the images it was built on.
#include <cstdio>
#include <memory>

#include "tools/command_support.h"
#include "tools/store_commands.h"

namespace pelorin::tools {
namespace {

void RunInfo(const std::string& image) {
  auto reader = OpenImageOrFail(image);
  zarnfs::ImageSummary summary;
  const HRESULT hr = reader->Summarize(&summary);
  if (FAILED(hr)) Fail(image, hr);
  // Labels are padded to 14 characters, so the values start in one column: "entries" gets seven
  // spaces of padding and then the separating one. The cast makes the argument match %llu wherever
  // uint64_t is another type.
  auto line = [](const char* what, uint64_t value) {
    std::printf("%-14s %llu\n", what, static_cast<unsigned long long>(value));
  };
  line("entries", summary.entries);
  line("records", summary.records);
  line("bytes", summary.logicalBytes);
  line("zero bytes", summary.zeroBytes);
  line("stored bytes", summary.storedBytes);
  line("shared bytes", summary.sharedBytes);
  line("unique bytes", summary.uniqueBytes);
  // The line is printed even without bases, so the output has the same set of labels for every
  // image.
  if (summary.baseImages.empty()) {
    std::printf("%-14s none\n", "base images");
  } else {
    std::string bases;
    // Joins the names in the order Summarize gave them, as in "b <- a"; the arrow appears only
    // between two names.
    for (const WideString& base : summary.baseImages) {
      if (!bases.empty()) bases += " <- ";
      bases += Narrow(base);
    }
    // Only a terminal gets the altered form; a pipe or file receives the names unchanged.
    if (IsTerminal(stdout)) bases = ForTerminal(bases);
    std::printf("%-14s %s\n", "base images", bases.c_str());
  }
}

}  // namespace

void AddInfoCommand(CLI::App& app) {
  auto image = std::make_shared<std::string>();
  CLI::App* command = app.add_subcommand("info", "Entries, bytes, shared and unique data, base images");
  command->add_option("IMAGE", *image, "Image file")->required();
  command->callback([image]() { RunInfo(*image); });
}

}  // namespace pelorin::tools
