// Reading extended attributes, and the Windows metadata that ntfs-3g keeps in
// them (system.ntfs_attrib, system.ntfs_times, system.ntfs_acl,
// system.ntfs_ea, system.ntfs_reparse_data; user.NAME as named streams;
// their names and layouts are in platform/layout/ntfs_xattrs.h).
//
// All reads go through one replaceable XattrReader: ordinary Linux file
// systems refuse to store system.ntfs_* names, so tests supply them through a
// reader of their own that answers for chosen files and forwards the rest.
// The real reader asks through the entry's own descriptor where it can, and
// during a tree walk remembers each file system that refuses the
// system.ntfs_* names (EOPNOTSUPP) so as to ask it for none of them again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/layout/ntfs_xattrs.h"
#include "platform/platform_api.h"
#include "platform/types.h"

namespace os::lnx {

// Where extended attributes are read from: an open descriptor of the entry,
// or the entry `name` of the open directory `dirFd`, not followed.
struct XattrTarget {
  int fd = -1;
  bool fdReadable = false;  // `fd` is not O_PATH: the f*xattr calls take it
  int dirFd = -1;
  std::string name;
  uint64_t device = 0;  // identity of the entry, for readers that answer by file
  uint64_t inode = 0;
};

struct XattrReader {
  // The whole value of `name`: 0, or an errno (ENODATA when it is missing).
  int (*get)(const XattrTarget& target, const char* name, std::vector<uint8_t>* value);
  // The names in the order listxattr gives them: 0, or an errno.
  int (*list)(const XattrTarget& target, std::vector<std::string>* names);
};

// The reader in use, and the replacement of the reader in use
// (not thread-safe: set before any file is read). Exported: a test that drives
// the shared library replaces the reader of the whole process.
PLATFORM_API const XattrReader& CurrentXattrReader();
PLATFORM_API void SetXattrReader(const XattrReader& reader);

// A target for an open descriptor (any kind, O_PATH included; `readable`
// when it is not O_PATH).
XattrTarget TargetForFd(int fd, bool readable, uint64_t device, uint64_t inode);
// A target for the entry `name` of the open directory `dirFd`, not followed.
XattrTarget TargetForEntry(int dirFd, const std::string& name, uint64_t device, uint64_t inode);

// Reads one attribute; ENODATA and ENOTSUP (no such attribute, or a file
// system without attributes) both come back as `*found` false and 0.
int ReadOptionalXattr(const XattrTarget& target, const char* name, std::vector<uint8_t>* value,
                      bool* found);

// The attribute bits and times of a file that carries Windows metadata.
struct NtfsMetadata {
  bool present = false;  // system.ntfs_attrib exists: the file carries Windows metadata
  DWORD attributes = 0;
  bool hasTimes = false;
  // In FILETIME units, in the order of system.ntfs_times.
  int64_t creationTime = 0;
  int64_t lastWriteTime = 0;
  int64_t lastAccessTime = 0;
  int64_t changeTime = 0;
};

// Reads system.ntfs_attrib and, when present, system.ntfs_times. 0, or an
// errno (EBADMSG for a value of the wrong length).
int ReadNtfsMetadata(const XattrTarget& target, NtfsMetadata* metadata);

// Whether the entry carries Windows metadata (has system.ntfs_attrib).
int CarriesNtfsMetadata(const XattrTarget& target, bool* carries);

// Every name listxattr gives (none where the file system keeps no
// attributes): 0 or an errno.
int ListAllNames(const XattrTarget& target, std::vector<std::string>* names);

// The user.NAME names of `all` without "user.", in their order: the named
// streams of a file that carries Windows metadata, else its EAs.
std::vector<std::string> UserNamesOf(const std::vector<std::string>& all);

// Whether `all` holds `name`.
bool HasName(const std::vector<std::string>& all, const char* name);

}  // namespace os::lnx
