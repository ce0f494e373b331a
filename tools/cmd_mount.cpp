// `pelorin mount` and `pelorin unmount`: the store's mount operations.
#include "tools/cmd_mount.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "platform/wide.h"
#include "zarnfs/mount/volume_name.h"
#include "zarnfs/reader.h"
#include "zarnfs/zarnfs.h"

#if !defined(_WIN32)
#include "zarnfs/mount/mount_paths.h"
#endif

namespace pelorin::tools {
namespace {

struct MountOptions {
  std::string image;
  std::string volume;
};

// The image's directory (absolute, in the store's form: on Linux names
// joined by '\' from a leading '\' at the root) and its file name.
bool SplitImagePath(const std::string& userPath, WideString* directory, WideString* name) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path absolute = fs::absolute(fs::path(userPath), error).lexically_normal();
  if (error || !absolute.has_filename()) return false;
  std::string parent = absolute.parent_path().string();
#if !defined(_WIN32)
  for (char& c : parent) {
    if (c == '/') c = '\\';
  }
#endif
  return os::Utf8ToWide(parent, directory) && os::Utf8ToWide(absolute.filename().string(), name);
}

// A random (version 4) GUID.
GUID NewVolumeGuid() {
  std::random_device random;
  GUID guid{};
  guid.Data1 = random();
  guid.Data2 = static_cast<uint16_t>(random());
  guid.Data3 = static_cast<uint16_t>((random() & 0x0FFFu) | 0x4000u);
  for (uint8_t& b : guid.Data4) b = static_cast<uint8_t>(random());
  guid.Data4[0] = static_cast<uint8_t>((guid.Data4[0] & 0x3Fu) | 0x80u);
  return guid;
}

int Fail(const char* command, HRESULT hr) {
  const std::string text = os::NarrowForDisplay(zarnfs::DescribeResult(hr));
  std::fprintf(stderr, "pelorin %s: failed: 0x%08X %s\n", command, static_cast<unsigned>(hr),
               text.c_str());
  return 1;
}

int RunMount(const MountOptions& options) {
  WideString directory;
  WideString name;
  if (!SplitImagePath(options.image, &directory, &name)) {
    std::fprintf(stderr, "pelorin mount: %s is not a path to an image file\n", options.image.c_str());
    return 1;
  }
  GUID volume{};
  if (options.volume.empty()) {
    volume = NewVolumeGuid();
  } else {
    std::optional<GUID> parsed = zarnfs::GuidFromText(options.volume);
    if (!parsed) {
      std::fprintf(stderr, "pelorin mount: %s is not a GUID\n", options.volume.c_str());
      return 1;
    }
    volume = *parsed;
  }
  HRESULT hr = ZarnMountImage(directory.c_str(), name.c_str(), 0, &volume);
  if (FAILED(hr)) return Fail("mount", hr);
  const std::string text = zarnfs::GuidToText(volume);
#if defined(_WIN32)
  std::printf("%s\n", text.c_str());
#else
  std::printf("%s %s/%s\n", text.c_str(), zarnfs::MountRoot().c_str(), text.c_str());
#endif
  return 0;
}

int RunUnmount(const std::string& volumeText) {
  std::optional<GUID> volume = zarnfs::GuidFromText(volumeText);
  if (!volume) {
    std::fprintf(stderr, "pelorin unmount: %s is not a GUID\n", volumeText.c_str());
    return 1;
  }
  HRESULT hr = ZarnDismountImage(&*volume);
  if (FAILED(hr)) return Fail("unmount", hr);
  return 0;
}

}  // namespace

void AddMountCommands(CLI::App& app) {
  auto options = std::make_shared<MountOptions>();
  CLI::App* mount = app.add_subcommand(
      "mount", "Mount an image read-only as a volume; prints the volume GUID and the mount path");
  mount->add_option("IMAGE", options->image, "Image file to mount")->required();
  mount->add_option("--volume", options->volume,
                    "Volume GUID to mount it as (default: a new one)");
  mount->callback([options]() { throw CLI::RuntimeError(RunMount(*options)); });

  auto volume = std::make_shared<std::string>();
  CLI::App* unmount = app.add_subcommand("unmount", "Dismount the volume with that GUID");
  unmount->add_option("GUID", *volume, "Volume GUID, with or without braces")->required();
  unmount->callback([volume]() { throw CLI::RuntimeError(RunUnmount(*volume)); });
}

}  // namespace pelorin::tools
