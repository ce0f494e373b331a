// `pelorin gc DIR`: removes the data no image of DIR uses any more, and says
// what it kept for open readers, running builds and pulls.
#include <cstdio>
#include <filesystem>
#include <memory>

#include "tools/command_support.h"
#include "tools/json_output.h"
#include "tools/store_commands.h"

namespace pelorin::tools {
namespace {

struct GcOptions {
  std::string directory;
  bool json = false;
};

// A folder of images holds their data folder: a build makes it before it
// writes anything. Any other path is a mistake gc should not act on.
void CheckFolderOfImages(const std::string& directory) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (!fs::is_directory(directory, error)) {
    const HRESULT hr = fs::exists(directory, error) ? HRESULT_FROM_WIN32(ERROR_DIRECTORY)
                                                     : HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    FailBecause("gc " + directory, directory + " is not a folder", hr);
  }
  if (!fs::is_directory(fs::path(directory) / ZARNFS_DATA_FOLDER, error)) {
    FailBecause("gc " + directory,
                directory + " is not a folder of images (it holds no " ZARNFS_DATA_FOLDER " folder)");
  }
}

void PrintGcJson(const GcOptions& options, const zarnfs::GarbageReport& report) {
  Json document = Json::object();
  SetText(&document, "directory", options.directory);
  document["images_kept"] = report.imagesKept;
  document["data_files_removed"] = report.dataFilesRemoved;
  document["temporaries_removed"] = report.temporariesRemoved;
  document["bytes_freed"] = report.bytesFreed;
  document["open_readers"] = report.liveReaders;
  document["data_files_kept"] = report.dataFilesKept;
  document["bytes_kept"] = report.bytesKept;
  document["dead_leases_removed"] = report.deadLeasesRemoved;
  PrintJson(document);
}

void RunGc(const GcOptions& options) {
  const std::string& directory = options.directory;
  CheckFolderOfImages(directory);
  WideString path;
  if (!ToStorePath(directory, &path)) Fail(directory, kInvalidName);
  zarnfs::GarbageReport report;
  const HRESULT hr = zarnfs::CollectGarbage(path, &report);
  // An image that cannot be read stops the run: it is the one named.
  if (FAILED(hr) && !report.failedImage.empty()) Fail(directory + "/" + ShownName(report.failedImage), hr);
  if (FAILED(hr)) Fail(directory, hr);
  if (options.json) return PrintGcJson(options, report);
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
  auto options = std::make_shared<GcOptions>();
  CLI::App* command = app.add_subcommand("gc", "Remove data no image of a directory uses");
  command->add_option("DIR", options->directory, "Directory of images")->required();
  command->add_flag("--json", options->json, "One JSON document of what was done (fields below)");
  command->footer(
      "JSON: {\"directory\", \"images_kept\", \"data_files_removed\", \"temporaries_removed\" (left by "
      "builds whose process is gone), \"bytes_freed\", \"open_readers\" (mounts among them), "
      "\"data_files_kept\" (whole, for open readers), \"bytes_kept\" (of those, that no image uses), "
      "\"dead_leases_removed\" (of readers whose process is gone)}.");
  command->callback([options]() { RunGc(*options); });
}

}  // namespace pelorin::tools
