// The names of mounted volumes: the text form of a volume GUID, as used for
// mount directories and on the command line, and on Linux where each volume
// is mounted (one directory per volume GUID under the mount root, with the
// server's record and log beside it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zarnfs/zarnfs.h"

namespace zarnfs {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex digits: the form
// Windows itself prints a GUID in.
ZARNFS_API std::string GuidToText(const GUID& guid);

// Accepts the text with or without braces, in either case.
ZARNFS_API std::optional<GUID> GuidFromText(std::string_view text);

#if !defined(_WIN32)
// ZARNFS_MOUNT_ROOT when set; otherwise /run/zarnfs for root and
// $XDG_RUNTIME_DIR/zarnfs (or /tmp/zarnfs-UID without it) for other users.
ZARNFS_API std::string MountRoot();

struct VolumePaths {
  std::string mountPoint;  // ROOT/{GUID}
  std::string record;      // ROOT/.{GUID}.pid: the serving process
  std::string log;         // ROOT/.{GUID}.log: the server's stderr
  std::string volumeText;  // {GUID}
};
ZARNFS_API VolumePaths PathsOfVolume(const std::string& root, const GUID& volumeId);
#endif

}  // namespace zarnfs
