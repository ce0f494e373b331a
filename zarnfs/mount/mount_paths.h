// Where mounted volumes live on Linux: one directory per volume GUID under the
// mount root, with the server's record and log beside it.
#pragma once

#include <string>

#include "platform/types.h"

namespace zarnfs {

// ZARNFS_MOUNT_ROOT when set; otherwise /run/zarnfs for root and
// $XDG_RUNTIME_DIR/zarnfs (or /tmp/zarnfs-UID without it) for other users.
std::string MountRoot();

struct VolumePaths {
  std::string mountPoint;  // ROOT/{GUID}
  std::string record;      // ROOT/.{GUID}.pid: the serving process
  std::string log;         // ROOT/.{GUID}.log: the server's stderr
  std::string volumeText;  // {GUID}
};
VolumePaths PathsOfVolume(const std::string& root, const GUID& volumeId);

// The store's path form ('\' or '/' between names, a leading '\' for the
// root) to an absolute Linux path; relative paths start at the working
// directory. false for text that is not valid UTF-16.
bool NativeImagePath(const WCHAR* directory, const WCHAR* fileName, std::string* path);

}  // namespace zarnfs
