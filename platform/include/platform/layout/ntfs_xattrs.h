// The extended attributes through which ntfs-3g shows an NTFS entry's
// Windows metadata, and the layouts of the two that are not layouts of their
// own: system.ntfs_acl holds a self-relative security descriptor
// (security_descriptor.h), system.ntfs_ea ntfs-3g's EA records (ea.h),
// system.ntfs_reparse_data a whole reparse buffer (reparse.h), user.NAME the
// bytes of the named stream NAME.
#pragma once

#include <cstddef>
#include <cstdint>

namespace layout {

inline constexpr char kNtfsPrefix[] = "system.ntfs_";
inline constexpr char kNtfsAttrib[] = "system.ntfs_attrib";
inline constexpr char kNtfsTimes[] = "system.ntfs_times";
inline constexpr char kNtfsAcl[] = "system.ntfs_acl";
inline constexpr char kNtfsEa[] = "system.ntfs_ea";
inline constexpr char kNtfsReparseData[] = "system.ntfs_reparse_data";
inline constexpr char kUserPrefix[] = "user.";

// system.ntfs_attrib: the FILE_ATTRIBUTE_* bits.
using NtfsAttrib = uint32_t;
static_assert(sizeof(NtfsAttrib) == 4);

// system.ntfs_times: four FILETIMEs, not in the order of FILE_BASIC_INFO.
struct NtfsTimes {
  int64_t creationTime;
  int64_t lastWriteTime;
  int64_t lastAccessTime;
  int64_t changeTime;
};
static_assert(offsetof(NtfsTimes, creationTime) == 0);
static_assert(offsetof(NtfsTimes, lastWriteTime) == 8);
static_assert(offsetof(NtfsTimes, lastAccessTime) == 16);
static_assert(offsetof(NtfsTimes, changeTime) == 24);
static_assert(sizeof(NtfsTimes) == 32);

}  // namespace layout
