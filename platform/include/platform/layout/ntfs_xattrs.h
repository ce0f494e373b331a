// The extended attributes through which ntfs-3g shows an NTFS entry's
// Windows metadata, and the layouts of the two that are not layouts of their
// own: system.ntfs_acl holds a self-relative security descriptor
// (security_descriptor.h), system.ntfs_ea ntfs-3g's EA records (ea.h),
// system.ntfs_reparse_data a whole reparse buffer (reparse.h), user.NAME the
// bytes of the named stream NAME. The values are made here, where their
// layouts are, so that the mount, extract and the tests that read a volume
// back all hold the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "platform/layout/bytes.h"
#include "platform/layout/ea.h"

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

// FILETIME: 100 ns units since 1601-01-01 UTC.
inline constexpr int64_t kFiletimeTicksPerSecond = 10000000;
inline constexpr int64_t kFiletimeOfUnixEpoch = 116444736000000000;

// The value of system.ntfs_attrib.
inline std::vector<uint8_t> NtfsAttribValue(uint32_t attributes) {
  std::vector<uint8_t> out;
  Append(&out, NtfsAttrib{attributes});
  return out;
}

// The value of system.ntfs_times.
inline std::vector<uint8_t> NtfsTimesValue(int64_t creation, int64_t lastWrite, int64_t lastAccess,
                                           int64_t change) {
  std::vector<uint8_t> out;
  Append(&out, NtfsTimes{creation, lastWrite, lastAccess, change});
  return out;
}

// The value of system.ntfs_ea for a FILE_FULL_EA_INFORMATION chain: the same
// entries as ntfs-3g's records (ea.h). false for an empty or damaged chain:
// an entry without EAs has no such attribute.
inline bool NtfsEaFromFullEa(Bytes fullEa, std::vector<uint8_t>* ntfsEa) {
  if (fullEa.empty()) return false;
  return ConvertEaChain(fullEa, EaForm::kFullEaInformation, EaForm::kNtfsRecords, ntfsEa);
}

// The Linux time of a FILETIME, as stat shows it. Whole seconds are rounded
// towards minus infinity, so that the nanoseconds stay in [0, 1e9); every
// FILETIME has one.
static_assert(sizeof(time_t) == 8);
inline struct timespec TimespecFromFiletime(int64_t filetime) {
  int64_t seconds = filetime / kFiletimeTicksPerSecond - kFiletimeOfUnixEpoch / kFiletimeTicksPerSecond;
  int64_t ticks = filetime % kFiletimeTicksPerSecond;
  if (ticks < 0) {
    ticks += kFiletimeTicksPerSecond;
    seconds -= 1;
  }
  struct timespec out{};
  out.tv_sec = static_cast<time_t>(seconds);
  out.tv_nsec = static_cast<long>(ticks * 100);
  return out;
}

}  // namespace layout
