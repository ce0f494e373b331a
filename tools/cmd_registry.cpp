/*
 * Moves images between the local disk and an OCI registry. Push and pull run alike: the reference
 * is parsed, the registry library opened, settings built from the options, and the transfer run
 * under an InterruptScope while a TransferProgress follows it. The report then becomes a summary
 * on stderr and, through PrintResult, a digest or JSON document on stdout. Keeping the two streams
 * apart lets a script read the digest alone. Login and logout are registered from here as well.
 */
#include "tools/cmd_registry.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "registry/reference.h"
#include "registry/transfer.h"
#include "tools/cmd_login.h"
#include "tools/command_support.h"
#include "tools/create_progress.h"
#include "tools/interrupt.h"
#include "tools/json_output.h"
#include "tools/registry_library.h"
#include "tools/registry_output.h"

namespace pelorin::tools {
namespace {

// Shared by both commands, though each binds only its part: `image` and `cacheDir` belong to push,
// `directory` and `overwrite` to pull. The others are common to both.
struct RegistryOptions {
  std::string image;
  std::string reference;
  std::string directory;
  std::string caFile;
  std::string cacheDir;
  std::string digestFile;
  bool plainHttp = false;
  bool insecure = false;
  bool quiet = false;
  bool json = false;
  bool overwrite = false;
};

// The exit code is what InterruptScope::ExitCode makes of kExitFailure. After a transfer this runs
// while the caller's InterruptScope still exists, because the exception that destroys it is thrown
// only afterwards.
[[noreturn]] void FailWith(const std::string& command, const registry::Status& status) {
  std::fprintf(stderr, "pelorin: %s: %s (0x%08X)\n", command.c_str(), status.message.c_str(),
               static_cast<unsigned>(status.code));
  throw CLI::RuntimeError(InterruptScope::ExitCode(kExitFailure));
}

registry::Reference ParsedOrFail(const std::string& command, const std::string& text) {
  std::error_code error;
  // Catches a file path given where a reference belongs and says so, instead of reporting a parse
  // error. A text that does look like a reference is taken as one even when a file has that name,
  // unlike in mount.
  if (!registry::LooksLikeReference(text) && std::filesystem::exists(text, error)) {
    FailWith(command, registry::Failure(registry::kBadReference,
                                        registry::Shown(text) +
                                            " is a local file; a registry image is HOST[:PORT]/REPOSITORY[:TAG]"));
  }
  registry::Reference reference;
  const registry::Status status = registry::ParseReference(text, &reference);
  if (!status.ok()) FailWith(command, status);
  return reference;
}

// The two callbacks keep the pointer `shown`, so the progress object must outlive every use of the
// returned settings. Callers declare it before them for that reason.
registry::TransferSettings SettingsOf(const RegistryOptions& options, const char* actions, TransferProgress* shown) {
  registry::TransferSettings settings;
  settings.client.plainHttp = options.plainHttp;
  settings.client.transport.insecure = options.insecure;
  settings.client.transport.caFile = options.caFile;
  // Passes the function itself, not its present answer, so the transfer can ask again while it
  // runs.
  settings.client.transport.cancelled = &InterruptScope::StopRequested;
  settings.client.actions = actions;
  settings.overwrite = options.overwrite;
  settings.begin = [shown](uint64_t total) { shown->Begin(total); };
  settings.progress = [shown](uint64_t bytes) { shown->Add(bytes); };
  return settings;
}

// Works on the text alone: in /work, "a/../b" becomes "/work/b", and symbolic links are not
// followed. If the current directory can't be read, the path comes back as given.
std::string Absolute(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

std::string MiB(uint64_t bytes) { return FormatBytes(static_cast<double>(bytes)); }

// The digest as the last plain line (or the JSON document), and in
// --digest-file.
void PrintResult(const RegistryOptions& options, const std::string& command, const std::string& digest,
                 const Json& json) {
  if (options.json) {
    PrintJson(json);
  } else {
    std::printf("%s\n", digest.c_str());
  }
  if (options.digestFile.empty()) return;
  // Replaces earlier contents and writes the digest without a newline, so the file holds exactly
  // the digest.
  std::ofstream out(options.digestFile, std::ios::trunc);
  out << digest;
  // Closed before the test because buffered bytes are written only now, and a full disk shows up
  // here. A failed open is caught by the same test. By then the digest is already on stdout, but
  // the command still fails.
  out.close();
  if (!out) {
    FailWith(command, registry::Failure(registry::kWriteFailed, "cannot write the digest to " + options.digestFile));
  }
}

// The reference and the image path are checked before the library is opened, so mistakes in the
// arguments are reported first.
int RunPush(const RegistryOptions& options) {
  const std::string command = "push " + options.image;
  const registry::Reference reference = ParsedOrFail(command, options.reference);
  std::string image;
  if (!ResolvedPath(options.image, &image)) Fail(options.image, kInvalidName);
  const RegistryLibrary library = RegistryLibrary::OpenOrFail();
  TransferProgress shown("push", !options.quiet && ShowsProgress());
  registry::TransferSettings settings = SettingsOf(options, "pull,push", &shown);
  // The default folder is asked of the library, which therefore has to be open by this point.
  settings.cacheFolder = options.cacheDir.empty() ? library.calls().defaultCacheFolder() : options.cacheDir;
  registry::PushReport report;
  // Made just before the transfer and kept to the end of the function, so that it covers both the
  // upload and the choice of exit code in FailWith.
  const InterruptScope interrupt;
  const registry::Status status = library.calls().pushImage(image, reference, settings, &report);
  // Comes ahead of both the error and the summary, so that neither is written into the progress
  // display.
  shown.Clear();
  if (!status.ok()) FailWith(command, status);
  if (!options.quiet) {
    // Empty when nothing was resumed, so the brackets of the summary then hold only the uploaded
    // amount.
    std::string resumed = report.bytesResumed == 0 ? "" : ", " + MiB(report.bytesResumed) + " resumed";
    std::fprintf(stderr, "%s: %s uploaded (%s%s), %llu already there, %s hashed\n",
                 reference.Text().c_str(), Counted(report.blobsUploaded, "blob").c_str(),
                 MiB(report.bytesUploaded).c_str(), resumed.c_str(),
                 static_cast<unsigned long long>(report.blobsPresent),
                 Counted(report.filesHashed, "file").c_str());
  }
  Json json;
  SetText(&json, "reference", reference.Text());
  json["digest"] = report.manifestDigest;
  json["media_type"] = registry::kManifestType;
  json["blobs_uploaded"] = report.blobsUploaded;
  json["bytes_uploaded"] = report.bytesUploaded;
  json["bytes_resumed"] = report.bytesResumed;
  json["blobs_present"] = report.blobsPresent;
  json["files_hashed"] = report.filesHashed;
  json["image_bytes"] = report.imageBytes;
  PrintResult(options, command, report.manifestDigest, json);
  return 0;
}

int RunPull(const RegistryOptions& options) {
  const std::string command = "pull " + options.reference;
  const registry::Reference reference = ParsedOrFail(command, options.reference);
  // The directory is made absolute and loses its trailing slashes: in /work, "./out/" becomes
  // "/work/out". The length test leaves "/" itself alone.
  std::string directory = Absolute(options.directory);
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  const RegistryLibrary library = RegistryLibrary::OpenOrFail();
  TransferProgress shown("pull", !options.quiet && ShowsProgress());
  // Asks for "pull" alone, where a push asks for "pull,push". No cache folder is set either, as
  // pull has no option for one.
  const registry::TransferSettings settings = SettingsOf(options, "pull", &shown);
  registry::PullReport report;
  const InterruptScope interrupt;
  const registry::Status status = library.calls().pullImage(reference, directory, settings, &report);
  shown.Clear();
  if (!status.ok()) FailWith(command, status);
  if (!options.quiet) {
    std::string resumed = report.bytesResumed == 0 ? "" : ", " + MiB(report.bytesResumed) + " resumed";
    std::fprintf(stderr, "%s: %s fetched (%s%s), %s already there\n",
                 registry::Shown(report.imagePath).c_str(), Counted(report.blobsFetched, "blob").c_str(),
                 MiB(report.bytesFetched).c_str(), resumed.c_str(),
                 Counted(report.dataFilesPresent, "data file").c_str());
  }
  // Holds more than the summary: the bytes sent again, the data files replaced and whether the
  // image was already present are found only here.
  Json json;
  SetText(&json, "reference", reference.Text());
  json["digest"] = report.manifestDigest;
  SetText(&json, "image", report.imagePath);
  json["blobs_fetched"] = report.blobsFetched;
  json["bytes_fetched"] = report.bytesFetched;
  json["bytes_resumed"] = report.bytesResumed;
  json["bytes_resent"] = report.bytesResent;
  json["data_files_present"] = report.dataFilesPresent;
  json["data_files_replaced"] = report.dataFilesReplaced;
  json["image_present"] = report.imagePresent;
  PrintResult(options, command, report.manifestDigest, json);
  return 0;
}

// `options` has to live until the parse, since CLI11 writes through these references later; the
// callers' shared pointer, held by the callback, sees to that.
void AddOutputOptions(CLI::App* command, RegistryOptions* options) {
  command->add_flag("-q,--quiet", options->quiet, "No progress and no summary: only the digest");
  command->add_flag("--json", options->json, "One JSON document on stdout instead of the digest line");
  command->add_option("--digest-file", options->digestFile, "Also write the manifest's digest to FILE");
}

}  // namespace

// Outside the unnamed namespace because login takes the same three options. It is given pointers
// to single fields, so it works with either options struct; the fields must outlive the parse.
void AddTransportOptions(CLI::App* command, bool* plainHttp, bool* insecure, std::string* caFile) {
  command->add_flag("--plain-http", *plainHttp, "Plain HTTP to the registry (credentials then go in clear)");
  command->add_flag("--insecure", *insecure, "HTTPS without checking the registry's certificate");
  command->add_option("--ca-file", *caFile, "PEM certificates to trust beside the system's");
}

void AddRegistryCommands(CLI::App& app) {
  auto push = std::make_shared<RegistryOptions>();
  CLI::App* pushCommand = app.add_subcommand("push", "Upload an image and its data files to an OCI registry");
  pushCommand->add_option("IMAGE", push->image, "Image file")->required();
  pushCommand->add_option("REF", push->reference, "HOST[:PORT]/REPOSITORY[:TAG]")->required();
  AddTransportOptions(pushCommand, &push->plainHttp, &push->insecure, &push->caFile);
  AddOutputOptions(pushCommand, push.get());
  pushCommand->add_option("--cache-dir", push->cacheDir,
                          "Where the data files' digests and unfinished uploads are kept (default: the chunk cache's folder)");
  // Throws the result, 0 included, to hand CLI11 the exit code, and keeps the options alive
  // through its copy of the pointer.
  pushCommand->callback([push]() { throw CLI::RuntimeError(RunPush(*push)); });

  auto pull = std::make_shared<RegistryOptions>();
  CLI::App* pullCommand = app.add_subcommand("pull", "Fetch an image and its data files from an OCI registry");
  pullCommand->add_option("REF", pull->reference, "HOST[:PORT]/REPOSITORY[:TAG][@sha256:DIGEST]")->required();
  pullCommand->add_option("DIR", pull->directory, "Directory to put the image in")->required();
  AddTransportOptions(pullCommand, &pull->plainHttp, &pull->insecure, &pull->caFile);
  AddOutputOptions(pullCommand, pull.get());
  pullCommand->add_flag("--overwrite", pull->overwrite, "Replace a file of DIR that has the image's name but other bytes");
  pullCommand->callback([pull]() { throw CLI::RuntimeError(RunPull(*pull)); });

  // Adds login and logout too, so a caller must not add them again: CLI11 rejects a second
  // subcommand of the same name.
  AddLoginCommands(app);
}

}  // namespace pelorin::tools
