#include "tools/cmd_registry.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "registry/reference.h"
#include "registry/transfer.h"
#include "tools/command_support.h"
#include "tools/registry_library.h"

namespace pelorin::tools {
namespace {

struct RegistryOptions {
  std::string image;
  std::string reference;
  std::string directory;
  std::string caFile;
  std::string cacheDir;
  bool insecure = false;
};

[[noreturn]] void FailWith(const registry::Status& status) {
  std::fprintf(stderr, "pelorin: %s (0x%08X)\n", status.message.c_str(), static_cast<unsigned>(status.code));
  throw CLI::RuntimeError(kExitFailure);
}

registry::Reference ParsedOrFail(const std::string& text) {
  registry::Reference reference;
  const registry::Status status = registry::ParseReference(text, &reference);
  if (!status.ok()) FailWith(status);
  return reference;
}

registry::ClientOptions ClientOptionsOf(const RegistryOptions& options, const char* actions) {
  registry::ClientOptions client;
  client.insecure = options.insecure;
  client.transport.caFile = options.caFile;
  client.actions = actions;
  return client;
}

std::string Absolute(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

int RunPush(const RegistryOptions& options) {
  const registry::Reference reference = ParsedOrFail(options.reference);
  registry::PushReport report;
  std::string image;
  if (!ResolvedPath(options.image, &image)) Fail(options.image, kInvalidName);
  const RegistryLibrary library = RegistryLibrary::OpenOrFail();
  const std::string cache = options.cacheDir.empty() ? library.calls().defaultCacheFolder() : options.cacheDir;
  const registry::Status status = library.calls().pushImage(image, reference,
                                                            ClientOptionsOf(options, "pull,push"), cache, &report);
  if (!status.ok()) FailWith(status);
  std::printf("%s %s: %s uploaded (%s), %llu already there, %s hashed\n", reference.Text().c_str(),
              report.manifestDigest.c_str(), Counted(report.blobsUploaded, "blob").c_str(),
              Counted(report.bytesUploaded, "byte").c_str(), static_cast<unsigned long long>(report.blobsPresent),
              Counted(report.filesHashed, "file").c_str());
  return 0;
}

int RunPull(const RegistryOptions& options) {
  const registry::Reference reference = ParsedOrFail(options.reference);
  registry::PullReport report;
  std::string directory = Absolute(options.directory);
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  const RegistryLibrary library = RegistryLibrary::OpenOrFail();
  const registry::Status status =
      library.calls().pullImage(reference, directory, ClientOptionsOf(options, "pull"), &report);
  if (!status.ok()) FailWith(status);
  std::printf("%s: %s fetched (%s), %s already there\n", report.imagePath.c_str(),
              Counted(report.blobsFetched, "blob").c_str(), Counted(report.bytesFetched, "byte").c_str(),
              Counted(report.dataFilesPresent, "data file").c_str());
  return 0;
}

void AddTransportOptions(CLI::App* command, RegistryOptions* options) {
  command->add_flag("--insecure", options->insecure, "Plain HTTP to the registry");
  command->add_option("--ca-file", options->caFile, "PEM certificates to trust instead of the system's");
}

}  // namespace

void AddRegistryCommands(CLI::App& app) {
  auto push = std::make_shared<RegistryOptions>();
  CLI::App* pushCommand = app.add_subcommand("push", "Upload an image and its data files to an OCI registry");
  pushCommand->add_option("IMAGE", push->image, "Image file")->required();
  pushCommand->add_option("REF", push->reference, "HOST[:PORT]/REPOSITORY[:TAG]")->required();
  AddTransportOptions(pushCommand, push.get());
  pushCommand->add_option("--cache-dir", push->cacheDir,
                          "Where the data files' digests are remembered (default: the chunk cache's folder)");
  pushCommand->callback([push]() { throw CLI::RuntimeError(RunPush(*push)); });

  auto pull = std::make_shared<RegistryOptions>();
  CLI::App* pullCommand = app.add_subcommand("pull", "Fetch an image and its data files from an OCI registry");
  pullCommand->add_option("REF", pull->reference, "HOST[:PORT]/REPOSITORY[:TAG] or ...@sha256:DIGEST")->required();
  pullCommand->add_option("DIR", pull->directory, "Directory to put the image in")->required();
  AddTransportOptions(pullCommand, pull.get());
  pullCommand->callback([pull]() { throw CLI::RuntimeError(RunPull(*pull)); });
}

}  // namespace pelorin::tools
