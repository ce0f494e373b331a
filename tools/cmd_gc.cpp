// `pelorin gc DIR`: removes the data no image of DIR uses any more, and says
// what it kept for open readers, running builds and pulls.
#include <cstdio>
#include <memory>

#include "tools/command_support.h"
#include "tools/store_commands.h"

namespace pelorin::tools {
namespace {

void RunGc(const std::string& directory) {
  WideString path;
  if (!ToStorePath(directory, &path)) Fail(directory, kInvalidName);
  zarnfs::GarbageReport report;
  const HRESULT hr = zarnfs::CollectGarbage(path, &report);
  // An image that cannot be read stops the run: it is the one named.
  if (FAILED(hr) && !report.failedImage.empty()) Fail(directory + "/" + ShownName(report.failedImage), hr);
  if (FAILED(hr)) Fail(directory, hr);
  std::printf("images kept %llu, data files removed %llu, temporaries removed %llu, bytes freed %llu\n",
              static_cast<unsigned long long>(report.imagesKept),
              static_cast<unsigned long long>(report.dataFilesRemoved),
              static_cast<unsigned long long>(report.temporariesRemoved),
              static_cast<unsigned long long>(report.bytesFreed));
  // What open readers (mounts among them) hold back, until they close, and
  // running builds and pulls, until they commit.
  if (report.liveReaders != 0 || report.liveWriters != 0 || report.deadLeasesRemoved != 0) {
    std::printf("open readers %llu, running builds and pulls %llu: data files kept for them %llu "
                "(%llu bytes no image uses); leases of ended ones removed %llu\n",
                static_cast<unsigned long long>(report.liveReaders),
                static_cast<unsigned long long>(report.liveWriters),
                static_cast<unsigned long long>(report.dataFilesKept),
                static_cast<unsigned long long>(report.bytesKept),
                static_cast<unsigned long long>(report.deadLeasesRemoved));
  }
}

}  // namespace

void AddGcCommand(CLI::App& app) {
  auto directory = std::make_shared<std::string>();
  CLI::App* command = app.add_subcommand("gc", "Remove data no image of a directory uses");
  command->add_option("DIR", *directory, "Directory of images")->required();
  command->callback([directory]() { RunGc(*directory); });
}

}  // namespace pelorin::tools
