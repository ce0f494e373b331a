// `pelorin info IMAGE`: entries, bytes, data shared with the other images of
// the directory and unique to this one, and the images it was built on.
#include <cstdio>
#include <memory>

#include "tools/command_support.h"
#include "tools/json_output.h"
#include "tools/store_commands.h"

namespace pelorin::tools {
namespace {

struct InfoOptions {
  std::string image;
  bool json = false;
};

// Names go through SetText, not plain assignment, because an image name is bytes and may not be
// UTF-8. An image without bases still gets "base_images", as an empty array, where the plain
// output prints "none".
void PrintInfoJson(const std::string& image, const zarnfs::ImageSummary& summary) {
  Json document = Json::object();
  SetText(&document, "image", image);
  document["entries"] = summary.entries;
  document["records"] = summary.records;
  document["bytes"] = summary.logicalBytes;
  document["zero_bytes"] = summary.zeroBytes;
  document["stored_bytes"] = summary.storedBytes;
  document["shared_bytes"] = summary.sharedBytes;
  document["unique_bytes"] = summary.uniqueBytes;
  document["compressed_bytes"] = summary.compressedBytes;
  Json bases = Json::array();
  for (const WideString& base : summary.baseImages) {
    Json name = Json::object();
    SetText(&name, "name", ShownName(base));
    bases.push_back(std::move(name));
  }
  document["base_images"] = std::move(bases);
  PrintJson(document);
}

void RunInfo(const InfoOptions& options) {
  auto reader = OpenImageOrFail(options.image);
  zarnfs::ImageSummary summary;
  const HRESULT hr = reader->Summarize(&summary);
  if (FAILED(hr)) Fail(options.image, hr);
  // Returns a void call, so the plain lines below are skipped and stdout holds the one JSON
  // document and nothing else.
  if (options.json) return PrintInfoJson(options.image, summary);
  // Pads each label to 14 columns so the numbers start in the same one. The cast is needed because
  // uint64_t is unsigned long on 64-bit Linux, while %llu takes unsigned long long.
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
  line("compressed", summary.compressedBytes);
  if (summary.baseImages.empty()) {
    std::printf("%-14s none\n", "base images");
  } else {
    std::string bases;
    for (const WideString& base : summary.baseImages) {
      // The separator goes in only once there is a name before it: bases A and B come out as "A <-
      // B", a single base as just "A".
      if (!bases.empty()) bases += " <- ";
      bases += Narrow(base);
    }
    // Only a terminal gets the rewritten form; a pipe or file gets the names as Narrow gave them.
    if (IsTerminal(stdout)) bases = ForTerminal(bases);
    std::printf("%-14s %s\n", "base images", bases.c_str());
  }
}

}  // namespace

void AddInfoCommand(CLI::App& app) {
  // CLI11 keeps references to these fields and fills them while parsing, after this function has
  // returned. The copy of the pointer in the callback keeps them alive until then.
  auto options = std::make_shared<InfoOptions>();
  CLI::App* command = app.add_subcommand("info", "Entries, bytes, shared and unique data, base images");
  command->add_option("IMAGE", options->image, "Image file")->required();
  command->add_flag("--json", options->json, "One JSON document (fields below)");
  command->footer(
      "JSON: {\"image\", \"entries\" (names, the root included), \"records\" (files and directories), "
      "\"bytes\" (of every stream), \"zero_bytes\" (held as zero runs), \"stored_bytes\" (of the data "
      "chunks the image uses), \"shared_bytes\" and \"unique_bytes\" (of those, used by another image "
      "of the directory too, or by this one alone), \"compressed_bytes\" (what the stored bytes take in the "
      "data files, compressed), \"base_images\" ([{\"name\"}], the image it was "
      "made from first)}.");
  command->callback([options]() { RunInfo(*options); });
}

}  // namespace pelorin::tools
