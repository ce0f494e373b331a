// `pelorin verify IMAGE`: every checksum of the image and every chunk of data
// it uses.
#include <cstdio>
#include <memory>

#include "tools/command_support.h"
#include "tools/json_output.h"
#include "tools/store_commands.h"

namespace pelorin::tools {
namespace {

struct VerifyOptions {
  std::string image;
  bool json = false;
};

// With --json the answer is on stdout either way; the failure line still
// goes to stderr.
void PrintVerdict(const VerifyOptions& options, HRESULT hr) {
  Json document = Json::object();
  SetText(&document, "image", options.image);
  document["ok"] = SUCCEEDED(hr);
  if (FAILED(hr)) document["error"] = FailureJson(hr);
  PrintJson(document);
}

void RunVerify(const VerifyOptions& options) {
  std::unique_ptr<zarnfs::ImageReader> reader;
  HRESULT hr = OpenImage(options.image, &reader);
  if (FAILED(hr)) {
    if (options.json) PrintVerdict(options, hr);
    FailImage(options.image, options.image, hr);
  }
  hr = reader->Verify();
  if (options.json) PrintVerdict(options, hr);
  if (FAILED(hr)) Fail(options.image, hr);
  if (!options.json) std::printf("%s: ok\n", options.image.c_str());
}

}  // namespace

void AddVerifyCommand(CLI::App& app) {
  auto options = std::make_shared<VerifyOptions>();
  CLI::App* command = app.add_subcommand("verify", "Check every checksum of an image and its data");
  command->add_option("IMAGE", options->image, "Image file")->required();
  command->add_flag("--json", options->json, "One JSON document of the verdict (fields below)");
  command->footer(
      "JSON: {\"image\", \"ok\" (true or false), \"error\" (when not ok: {\"code\", \"message\"})}; "
      "the exit status is 1 when not ok.");
  command->callback([options]() { RunVerify(*options); });
}

}  // namespace pelorin::tools
