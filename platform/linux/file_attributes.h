// The Windows view of a Linux entry: attribute bits, the four times and the
// reparse tag, from the Windows metadata the entry carries, else from the
// Linux file (directory 0x10; symbolic link 0x400, plus 0x10 when it points at
// a directory; a FIFO, socket or device 0x420, as WSL keeps them; other
// entries 0x20; read-only when no one may write; sparse when there is a hole
// before the end).
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/linux/ntfs_xattrs.h"
#include "platform/types.h"

namespace os::lnx {

struct EntryFacts {
  DWORD attributes = 0;
  int64_t creationTime = 0;  // FILETIME units
  int64_t lastAccessTime = 0;
  int64_t lastWriteTime = 0;
  int64_t changeTime = 0;
  DWORD reparseTag = 0;  // 0 unless a reparse point
};

// FILETIME units for a Linux time: (seconds + 11644473600) x 10^7 + ns / 100;
// times before 1601 give 0.
int64_t FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds);

// statx of the entry `name` of `dirFd` (name "" and AT_EMPTY_PATH for the
// descriptor itself), never following a link: 0 or an errno.
int StatEntry(int dirFd, const char* name, struct statx* st);

// Where the entry lives, for the few questions that need more than its statx.
struct EntryPlace {
  XattrTarget xattrs;        // its extended attributes
  int dirFd = -1;            // its directory and name there, to see where a link points
  std::string name;
  int dataFd = -1;           // a readable descriptor of it, or -1
  bool knownPlain = false;   // known to carry no Windows metadata: not asked again
};

// The reparse tag under which WSL keeps a FIFO, socket or device of a plain
// Linux tree (a reparse buffer with no data); 0 for any other kind.
DWORD WslReparseTagOf(mode_t mode);

// Describes the entry: 0 or an errno (EBADMSG for malformed Windows metadata).
int DescribeEntry(const EntryPlace& place, const struct statx& st, EntryFacts* facts);

}  // namespace os::lnx
