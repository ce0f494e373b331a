// Windows paths on a Linux file system.
//
// '\' and '/' both separate names; a path that starts with one of them starts
// at the Linux root, any other path at the current directory. The last name
// may carry a stream: "name:stream:$DATA" (or "name:stream") is the named
// stream "stream" of "name", and "name::$DATA" the unnamed stream, the file
// itself; "dir\:stream:$DATA" is a stream of "dir". A trailing separator names
// the directory itself. Paths of any length resolve: a directory at a time
// when the whole path is longer than the system allows.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/linux/shared_fd.h"
#include "platform/types.h"
#include "platform/wide.h"

namespace os::lnx {

struct WindowsPath {
  bool absolute = false;
  // The names (UTF-8, none empty) joined by '/', and where each one ends.
  std::string joined;
  std::vector<size_t> nameEnds;
  bool hasStream = false;
  std::string streamName;  // UTF-8; empty for the unnamed stream
  // Ends with a separator: the directory itself, through a link to it too,
  // as a trailing '/' does on Linux.
  bool trailingSeparator = false;
  // "\" before each name, in the Windows form.
  WideString windowsNames;

  size_t NameCount() const { return nameEnds.size(); }
  std::string Name(size_t i) const {
    const size_t start = i == 0 ? 0 : nameEnds[i - 1] + 1;
    return joined.substr(start, nameEnds[i] - start);
  }
};

// Parses `path`: 0 or a Win32 error (ERROR_INVALID_NAME, ERROR_NO_UNICODE_TRANSLATION,
// ERROR_PATH_NOT_FOUND for an empty path).
DWORD ParseWindowsPath(WideStringView path, WindowsPath* out);

// The key under which the directory of the first `nameCount` names is known
// to the enumeration state.
std::string AnchorKey(const WindowsPath& path, size_t nameCount);

// The volume-relative Windows name of the entry: "\" and the names from the
// Linux root joined by "\" (a relative path is taken from the current
// directory). False when it cannot be formed.
bool VolumeName(const WindowsPath& path, WideString* out);

// An entry found: the directory that holds it and its name there ("." when
// the path names its start directory itself).
struct LocatedEntry {
  SharedFd parent;  // O_PATH, or the enumeration's own descriptor of it
  std::string name;
  // What an enumeration of the calling thread last saw the entry as (S_IFMT
  // bits), else 0: how to open it, never an answer about it.
  mode_t seenType = 0;
  uint64_t seenLinks = 0;  // its link count as the enumeration saw it, else 0
  // The entry as the enumeration opened it ahead of the walk, if it did
  // (see KeepOpenedAhead), and which file that was: what it was then, not
  // necessarily what it is now.
  UniqueFd openedAhead;
  uint64_t aheadDevice = 0;
  uint64_t aheadInode = 0;

  int dir() const { return parent->get(); }
};

// Opens the directory that holds the last name, following links on the way:
// 0, ERROR_PATH_NOT_FOUND when a step is missing or is not a directory, or
// another Win32 error.
DWORD LocateEntry(const WindowsPath& path, LocatedEntry* out);

// openat(2) that, when the process is out of descriptors, raises its soft
// limit to the hard one once and tries again: a walk holds one directory
// open per level, so a deep tree needs more than the usual 1,024.
int OpenAtRaisingLimit(int dirFd, const char* name, int flags);

// Opens the entry itself with `flags` (O_PATH, O_RDONLY|O_DIRECTORY, ...;
// O_CLOEXEC is added): 0 or a Win32 error (ERROR_FILE_NOT_FOUND when it is
// missing).
DWORD OpenLocated(const LocatedEntry& entry, int flags, UniqueFd* out);

}  // namespace os::lnx
