// `pelorin verify IMAGE`: every checksum of the image and every chunk of data
// it uses.
#include <cstdio>
#include <memory>

#include "tools/command_support.h"
#include "tools/store_commands.h"

namespace pelorin::tools {
namespace {

void RunVerify(const std::string& image) {
  auto reader = OpenImageOrFail(image);
  const HRESULT hr = reader->Verify();
  if (FAILED(hr)) Fail(image, hr);
  std::printf("%s: ok\n", image.c_str());
}

}  // namespace

void AddVerifyCommand(CLI::App& app) {
  auto image = std::make_shared<std::string>();
  CLI::App* command = app.add_subcommand("verify", "Check every checksum of an image and its data");
  command->add_option("IMAGE", *image, "Image file")->required();
  command->callback([image]() { RunVerify(*image); });
}

}  // namespace pelorin::tools
