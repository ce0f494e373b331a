/*
 * Picks the mount root, derives a volume's file names from its GUID, and turns the store's wide
 * path into an absolute Linux one.
 */
#include "zarnfs/mount/mount_paths.h"

#include <cstdlib>
#include <limits.h>
#include <unistd.h>

#include "platform/linux_names.h"
#include "platform/wide.h"

namespace zarnfs {

// The first match wins; a variable set to an empty string counts as unset.
std::string MountRoot() {
  const char* root = std::getenv("ZARNFS_MOUNT_ROOT");
  if (root != nullptr && root[0] != '\0') return root;
  if (geteuid() == 0) return "/run/zarnfs";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] != '\0') return std::string(runtime) + "/zarnfs";
  return "/tmp/zarnfs-" + std::to_string(geteuid());
}

VolumePaths PathsOfVolume(const std::string& root, const GUID& volumeId) {
  VolumePaths paths;
  paths.volumeText = GuidToText(volumeId);
  paths.mountPoint = root + "/" + paths.volumeText;
  paths.record = root + "/." + paths.volumeText + ".pid";
  paths.log = root + "/." + paths.volumeText + ".log";
  return paths;
}

bool NativeImagePath(const WCHAR* directory, const WCHAR* fileName, std::string* path) {
  WideString joined(directory);
  // An empty directory gets no separator, since a leading '/' would make a relative file name
  // absolute: "" and "a.img" stay "a.img", then gain the working directory below.
  if (!joined.empty() && joined.back() != u'\\' && joined.back() != u'/') joined.push_back(u'/');
  joined += fileName;
  if (!os::LinuxPathFromWindows(joined, path) || path->empty()) return false;
  if ((*path)[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) return false;
    *path = std::string(cwd) + "/" + *path;
  }
  return true;
}

}  // namespace zarnfs
