// `pelorin mount` and `pelorin unmount`, through the library's MountZARN and
// UnmountZARN.
#include "tools/cmd_mount.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "platform/wide.h"
#include "tools/command_support.h"
#include "zarnfs/mount_names.h"

#define PELORIN_PLATFORM_TYPES
#include "pelorin.h"

#if !defined(_WIN32)
#include <filesystem>

#include "registry/reference.h"
#include "registry/registry_mount.h"
#include "tools/registry_library.h"
#endif

namespace pelorin::tools {
namespace {

// On Windows only `image` and `volume` can be set from the command line. Elsewhere the remaining
// fields are accepted for a local image too, but MountFromRegistry alone reads them.
struct MountOptions {
  std::string image;
  std::string volume;
  // For an image in a registry.
  uint64_t cacheSize = 0;
  std::string cacheDir;
  bool prefetch = false;
  bool plainHttp = false;
  bool insecure = false;
  std::string caFile;
};

// A random (version 4) GUID.
GUID NewVolumeGuid() {
  std::random_device random;
  GUID guid{};
  guid.Data1 = random();
  guid.Data2 = static_cast<uint16_t>(random());
  // Keeps 12 random bits and puts the version, 4, in the top four: 0xABCD becomes 0x4BCD.
  guid.Data3 = static_cast<uint16_t>((random() & 0x0FFFu) | 0x4000u);
  for (uint8_t& b : guid.Data4) b = static_cast<uint8_t>(random());
  // The top two bits are the variant and must be 10: 0xFF becomes 0xBF, and 0x00 becomes 0x80.
  guid.Data4[0] = static_cast<uint8_t>((guid.Data4[0] & 0x3Fu) | 0x80u);
  return guid;
}

#if !defined(_WIN32)
// A reference, unless a local file has that name.
bool IsRegistryImage(const std::string& image) {
  // The error_code form of exists does not throw. If the file system can't answer, the result is
  // false and the text is taken as a reference.
  std::error_code error;
  return registry::LooksLikeReference(image) && !std::filesystem::exists(image, error);
}

// A parse error stays in `status` while the settings are filled in; it then skips the mount and
// reaches the same check as an error of the mount itself.
void MountFromRegistry(const MountOptions& options, const GUID& volume) {
  registry::Reference reference;
  registry::Status status = registry::ParseReference(options.image, &reference);
  registry::MountSettings settings;
  settings.client.plainHttp = options.plainHttp;
  settings.client.transport.insecure = options.insecure;
  settings.client.transport.caFile = options.caFile;
  // 0 means the option was not given, so the default already in `settings` stays.
  if (options.cacheSize != 0) settings.cacheBytes = options.cacheSize;
  settings.cacheFolder = options.cacheDir;
  settings.prefetch = options.prefetch;
  // The library is opened only for a reference that parsed, so a mistyped one is reported without
  // needing it.
  if (status.ok()) status = RegistryLibrary::OpenOrFail().calls().mountFromRegistry(reference, settings, volume);
  if (!status.ok()) {
    std::fprintf(stderr, "pelorin: %s (0x%08X)\n", status.message.c_str(), static_cast<unsigned>(status.code));
    throw CLI::RuntimeError(kExitFailure);
  }
}
#endif

// Settles the volume GUID first, then picks the way to mount, and prints only when that worked, so
// a script that reads stdout gets a GUID only for a mounted volume.
int RunMount(const MountOptions& options) {
  WideString imagePath;
  if (!ToStorePath(options.image, &imagePath)) {
    Fail(options.image, kInvalidName);
  }
  GUID volume{};
  if (options.volume.empty()) {
    volume = NewVolumeGuid();
  } else {
    std::optional<GUID> parsed = zarnfs::GuidFromText(options.volume);
    // A malformed GUID ends the command here, before any mount is tried; the next line relies on
    // Fail not returning.
    if (!parsed) Fail("mount " + options.image + ": --volume " + options.volume, E_INVALIDARG);
    volume = *parsed;
  }
#if !defined(_WIN32)
  std::error_code missing;
  // The order decides: a text that looks like a reference and names no file goes to the registry,
  // a text that is neither is reported as a missing file, and what exists is mounted from disk.
  if (IsRegistryImage(options.image)) {
    MountFromRegistry(options, volume);
  } else if (!std::filesystem::exists(options.image, missing)) {
    Fail("mount " + options.image + ": no such image file", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  } else {
    HRESULT hr = MountZARN(imagePath, &volume);
    if (FAILED(hr)) FailImage("mount " + options.image, options.image, hr);
  }
#else
  HRESULT hr = MountZARN(imagePath, &volume);
  if (FAILED(hr)) FailImage("mount " + options.image, options.image, hr);
#endif
  // Written from the GUID and not from the user's text, so the output has one form however
  // --volume was spelled. The same text names the folder below the mount root.
  const std::string text = zarnfs::GuidToText(volume);
#if defined(_WIN32)
  std::printf("%s\n", text.c_str());
#else
  std::printf("%s %s/%s\n", text.c_str(), zarnfs::MountRoot().c_str(), text.c_str());
#endif
  return 0;
}

// Parses the text with the same GuidFromText as --volume, so what mount printed can be given back.
// A malformed GUID fails before UnmountZARN is called.
int RunUnmount(const std::string& volumeText) {
  std::optional<GUID> volume = zarnfs::GuidFromText(volumeText);
  if (!volume) Fail("unmount " + volumeText, E_INVALIDARG);
  HRESULT hr = UnmountZARN(&*volume);
  if (FAILED(hr)) Fail("unmount " + volumeText, hr);
  return 0;
}

}  // namespace

void AddMountCommands(CLI::App& app) {
  auto options = std::make_shared<MountOptions>();
  CLI::App* mount = app.add_subcommand(
      "mount", "Mount an image read-only as a volume; prints the volume GUID and the mount path");
  mount->add_option("IMAGE", options->image,
                    "Image file to mount, or HOST[:PORT]/REPOSITORY[:TAG] of one in a registry")
      ->required();
  mount->add_option("--volume", options->volume,
                    "Volume GUID to mount it as (default: a new one)");
#if !defined(_WIN32)
  // Bound off Windows only, where the registry code is built in; on Windows CLI11 refuses these
  // options as unknown.
  mount->add_option("--cache-size", options->cacheSize,
                    "From a registry: bytes of fetched chunks kept on disk (default 2 GiB)");
  mount->add_option("--cache-dir", options->cacheDir,
                    "From a registry: the cache folder (default $XDG_CACHE_HOME/pelorin, /var/cache/pelorin for root)");
  mount->add_flag("--prefetch", options->prefetch, "From a registry: fetch every chunk in the background");
  mount->add_flag("--plain-http", options->plainHttp, "From a registry: plain HTTP");
  mount->add_flag("--insecure", options->insecure, "From a registry: HTTPS without checking the certificate");
  mount->add_option("--ca-file", options->caFile, "From a registry: PEM certificates to trust beside the system's");
#endif
  // RunMount's result is thrown even when it is 0, as the way to hand CLI11 an exit code from a
  // callback.
  mount->callback([options]() { throw CLI::RuntimeError(RunMount(*options)); });

  auto volume = std::make_shared<std::string>();
  CLI::App* unmount = app.add_subcommand("unmount", "Dismount the volume with that GUID");
  unmount->add_option("GUID", *volume, "Volume GUID, with or without braces")->required();
  unmount->callback([volume]() { throw CLI::RuntimeError(RunUnmount(*volume)); });
}

}  // namespace pelorin::tools
