// Reading extended attributes, and the Windows metadata that ntfs-3g keeps in
// them (system.ntfs_attrib, system.ntfs_times, system.ntfs_acl,
// system.ntfs_ea, system.ntfs_reparse_data; user.NAME as named streams).
//
// All reads go through one replaceable XattrReader: ordinary Linux file
// systems refuse to store system.ntfs_* names, so tests supply them through a
// reader of their own that answers for chosen files and forwards the rest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"

namespace os::lnx {

// Where extended attributes are read from.
struct XattrTarget {
  std::string path;      // a /proc/self/fd/... path that reaches the entry
  bool noFollow = false;  // the last name of `path` is the entry itself (l*xattr calls)
  uint64_t device = 0;   // identity of the entry, for readers that answer by file
  uint64_t inode = 0;
};

struct XattrReader {
  // The whole value of `name`: 0, or an errno (ENODATA when it is missing).
  int (*get)(const XattrTarget& target, const char* name, std::vector<uint8_t>* value);
  // The names in the order listxattr gives them: 0, or an errno.
  int (*list)(const XattrTarget& target, std::vector<std::string>* names);
};

// The reader in use, the real one, and the replacement of the reader in use
// (not thread-safe: set before any file is read).
const XattrReader& CurrentXattrReader();
XattrReader RealXattrReader();
void SetXattrReader(const XattrReader& reader);

// A target for an open descriptor (any kind, O_PATH included).
XattrTarget TargetForFd(int fd, uint64_t device, uint64_t inode);
// A target for the entry `name` of the open directory `dirFd`, not followed.
XattrTarget TargetForEntry(int dirFd, const std::string& name, uint64_t device, uint64_t inode);

// Reads one attribute; ENODATA and ENOTSUP (no such attribute, or a file
// system without attributes) both come back as `*found` false and 0.
int ReadOptionalXattr(const XattrTarget& target, const char* name, std::vector<uint8_t>* value,
                      bool* found);

inline constexpr char kNtfsAttrib[] = "system.ntfs_attrib";
inline constexpr char kNtfsTimes[] = "system.ntfs_times";
inline constexpr char kNtfsAcl[] = "system.ntfs_acl";
inline constexpr char kNtfsEa[] = "system.ntfs_ea";
inline constexpr char kNtfsReparseData[] = "system.ntfs_reparse_data";
inline constexpr char kUserPrefix[] = "user.";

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

// The names of the entry's named streams (user.NAME without "user."), in
// listxattr order, for a file that carries Windows metadata.
int ListUserNames(const XattrTarget& target, std::vector<std::string>* names);

}  // namespace os::lnx
