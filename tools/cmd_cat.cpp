// `pelorin cat IMAGE PATH[:STREAM]`: the bytes of a file or of one of its
// named streams, to standard output.
#include <cstdio>
#include <memory>
#include <vector>

#include "tools/command_support.h"
#include "tools/store_commands.h"

namespace pelorin::tools {
namespace {

struct CatOptions {
  std::string image;
  std::string path;
};

constexpr size_t kReadSize = 1u << 20;

void RunCat(const CatOptions& options) {
  auto reader = OpenImageOrFail(options.image);
  // The whole text names an entry when one has that name (a Linux name may
  // hold ':'); otherwise its first ':' starts a stream's name.
  WideString path, stream;
  uint32_t id = 0;
  HRESULT hr = kInvalidName;
  if (ImagePathFromUser(options.path, &path)) {
    while (!path.empty() && (path.front() == '\\' || path.front() == '/')) path.erase(path.begin());
    hr = reader->Lookup(path, &id);
  }
  const size_t colon = options.path.find(':');
  if (FAILED(hr) && colon != std::string::npos) {
    if (!ImagePathFromUser(options.path.substr(0, colon), &path) ||
        !ImagePathFromUser(options.path.substr(colon + 1), &stream)) {
      Fail(options.path, kInvalidName);
    }
    while (!path.empty() && (path.front() == '\\' || path.front() == '/')) path.erase(path.begin());
    hr = reader->Lookup(path, &id);
  }
  if (FAILED(hr)) Fail(options.path, hr);
  std::vector<uint8_t> buffer(kReadSize);
  uint64_t offset = 0;
  while (true) {
    size_t got = 0;
    hr = stream.empty() ? reader->ReadData(id, offset, buffer.data(), buffer.size(), &got)
                        : reader->ReadStream(id, stream, offset, buffer.data(), buffer.size(), &got);
    if (FAILED(hr)) Fail(options.path, hr);
    if (got == 0) break;
    if (std::fwrite(buffer.data(), 1, got, stdout) != got) {
      Fail("standard output", HRESULT_FROM_WIN32(ERROR_WRITE_FAULT));
    }
    offset += got;
  }
  std::fflush(stdout);
}

}  // namespace

void AddCatCommand(CLI::App& app) {
  auto options = std::make_shared<CatOptions>();
  CLI::App* command = app.add_subcommand("cat", "Write a file or named stream of an image to stdout");
  command->add_option("IMAGE", options->image, "Image file")->required();
  command->add_option("PATH", options->path, "Path inside the image, with :STREAM for a named stream")
      ->required();
  command->callback([options]() { RunCat(*options); });
}

}  // namespace pelorin::tools
