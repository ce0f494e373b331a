/*
 * Builds the Windows view of an entry by choosing, separately for attributes, times and reparse
 * tag, between stored metadata and what the Linux inode says. DescribeEntry makes these choices
 * from a statx the caller supplies, which StatEntry can fetch. Where metadata is absent, the Linux
 * side derives attributes from the file type and mode, with extra system calls only for a link's
 * target and a possible hole. No state is kept between calls.
 */
#include "platform/linux/file_attributes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/layout/reparse.h"
#include "platform/unique_fd.h"

namespace os::lnx {
namespace {

// 369 years with 89 leap days are 134,774 days, times 86,400 seconds.
constexpr int64_t kSecondsFrom1601To1970 = 11644473600;
constexpr int64_t kFileTimeUnitsPerSecond = 10000000;
constexpr uint64_t kBytesPerStatBlock = 512;
constexpr mode_t kAnyoneMayWrite = S_IWUSR | S_IWGRP | S_IWOTH;

int64_t FileTime(const struct statx_timestamp& t) { return FileTimeFromUnix(t.tv_sec, t.tv_nsec); }

// The zero flags make fstatat follow the link; a dangling link fails the call and so counts as not
// a directory.
bool PointsAtDirectory(const EntryPlace& place) {
  struct stat target;
  return ::fstatat(place.dirFd, place.name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode);
}

// Looks for a hole and puts the read position back where it was: the handle
// may be half-way through a sequential read.
bool HoleBeforeEnd(int fd, uint64_t size) {
  const off_t position = ::lseek(fd, 0, SEEK_CUR);
  if (position < 0) return false;
  // Every file has an implied hole at its end, so a fully written file of 4096 bytes yields 4096,
  // which is not below its size.
  const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
  ::lseek(fd, position, SEEK_SET);
  return hole >= 0 && static_cast<uint64_t>(hole) < size;
}

// Only a file with fewer blocks than its size can have a hole: only such a
// file is looked at (and opened, without a readable descriptor).
bool IsSparse(const EntryPlace& place, const struct statx& st) {
  if (!S_ISREG(st.stx_mode) || st.stx_size == 0) return false;
  // A 10,000-byte file with 24 blocks occupies 12,288 bytes and stops here; with 8 blocks (4096)
  // it goes on to the hole search, since compression can also lower the count.
  if (st.stx_blocks * kBytesPerStatBlock >= st.stx_size) return false;
  if (place.dataFd >= 0) return HoleBeforeEnd(place.dataFd, st.stx_size);
  // The name may have changed since the statx: O_NOFOLLOW rejects a link and O_NONBLOCK keeps a
  // FIFO from hanging. A failed open reports no hole rather than an error.
  UniqueFd fd(::openat(place.dirFd, place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  return fd.valid() && HoleBeforeEnd(fd.get(), st.stx_size);
}

DWORD LinuxAttributes(const EntryPlace& place, const struct statx& st) {
  DWORD attributes = 0;
  if (S_ISDIR(st.stx_mode)) {
    attributes = FILE_ATTRIBUTE_DIRECTORY;
  } else if (S_ISLNK(st.stx_mode)) {
    attributes = FILE_ATTRIBUTE_REPARSE_POINT;
    if (PointsAtDirectory(place)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  } else if (WslReparseTagOf(st.stx_mode) != 0) {
    attributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT;
  } else {
    attributes = FILE_ATTRIBUTE_ARCHIVE;
  }
  // A link's own mode bits do not govern writing, so links are left out. Mode 0555 gives
  // read-only, 0644 does not.
  if (!S_ISLNK(st.stx_mode) && (st.stx_mode & kAnyoneMayWrite) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  if (IsSparse(place, st)) attributes |= FILE_ATTRIBUTE_SPARSE_FILE;
  return attributes;
}

void LinuxTimes(const struct statx& st, EntryFacts* facts) {
  const bool hasBirth = (st.stx_mask & STATX_BTIME) != 0;
  facts->lastWriteTime = FileTime(st.stx_mtime);
  // Not every file system records a birth time; the last write time then stands in.
  facts->creationTime = hasBirth ? FileTime(st.stx_btime) : facts->lastWriteTime;
  facts->lastAccessTime = FileTime(st.stx_atime);
  facts->changeTime = FileTime(st.stx_ctime);
}

int StoredReparseTag(const XattrTarget& target, DWORD* tag) {
  std::vector<uint8_t> data;
  bool found = false;
  if (int err = ReadOptionalXattr(target, layout::kNtfsReparseData, &data, &found)) return err;
  uint32_t stored = 0;
  if (found && layout::Load(layout::Bytes(data), offsetof(layout::ReparseHeader, ReparseTag), &stored)) *tag = stored;
  return 0;
}

}  // namespace

DWORD WslReparseTagOf(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFIFO: return layout::kReparseTagLxFifo;
    case S_IFSOCK: return layout::kReparseTagAfUnix;
    case S_IFCHR: return layout::kReparseTagLxCharDevice;
    case S_IFBLK: return layout::kReparseTagLxBlockDevice;
    default: return 0;
  }
}

int64_t FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds) {
  // Keeps the sum below from going negative; second 0 with 150 ns gives 116444736000000001.
  if (seconds < -kSecondsFrom1601To1970) return 0;
  return (seconds + kSecondsFrom1601To1970) * kFileTimeUnitsPerSecond + nanoseconds / 100;
}

int StatEntry(int dirFd, const char* name, struct statx* st) {
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(dirFd, name, flags, STATX_BASIC_STATS | STATX_BTIME, st) != 0) return errno;
  return 0;
}

int DescribeEntry(const EntryPlace& place, const struct statx& st, EntryFacts* facts) {
  *facts = EntryFacts{};
  NtfsMetadata ntfs;
  if (!place.knownPlain) {
    if (int err = ReadNtfsMetadata(place.xattrs, &ntfs)) return err;
  }
  // Attributes depend on `present` but times on `hasTimes`, so one entry can mix stored attributes
  // with Linux times. With `knownPlain`, `ntfs` keeps its defaults.
  facts->attributes = ntfs.present ? ntfs.attributes : LinuxAttributes(place, st);
  if (ntfs.hasTimes) {
    facts->creationTime = ntfs.creationTime;
    facts->lastAccessTime = ntfs.lastAccessTime;
    facts->lastWriteTime = ntfs.lastWriteTime;
    facts->changeTime = ntfs.changeTime;
  } else {
    LinuxTimes(st, facts);
  }
  if (ntfs.present && (ntfs.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    if (int err = StoredReparseTag(place.xattrs, &facts->reparseTag)) return err;
  }
  if (facts->reparseTag == 0 && S_ISLNK(st.stx_mode)) facts->reparseTag = IO_REPARSE_TAG_SYMLINK;
  // Runs last, and only without metadata: a FIFO whose stored attributes lack the reparse bit
  // keeps tag 0, in agreement with them.
  if (!ntfs.present && facts->reparseTag == 0) facts->reparseTag = WslReparseTagOf(st.stx_mode);
  return 0;
}

}  // namespace os::lnx
