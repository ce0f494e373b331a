// What the directory enumerations of each thread know, shared by the path
// resolver and the listing of a file's names.
//
// - The enumerated directories: every FindFirstFileW handle registers its
//   directory under the key of its path, so that a path inside it is
//   resolved from the open directory in one step instead of one step per
//   name (a walk 5,000 levels deep would otherwise cost 5,000 steps per
//   entry). Each holds one descriptor, which the enumeration uses too; a
//   thread keeps few of them open however deep its walk, the least recently
//   used closed and opened again when wanted, by name from the enumerated
//   directory above, never through a link, and only if it is still the same
//   directory (device and inode).
// - The type and link count of the entry that each enumeration returned
//   last, so that its open knows what it opens (a hint, never an answer) and
//   the listing of its names knows whether it has others.
// - The regular files that enumerations opened ahead of the walk to ask the
//   kernel to read them ahead, as a Windows file system reads ahead, with
//   what they were when opened: a few per thread, each described to the
//   listing and handed to the open of its entry once.
// - The file systems that refused the system.ntfs_* names.
// - The names of files with several links that the enumerations met, by
//   (device, inode), and whether the one allowed pass over the outermost
//   enumerated directory has been made.
// The state of a thread ends when its last enumeration is closed, that is
// when a tree walk is over. Any thread may close any enumeration.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/shared_fd.h"
#include "platform/wide.h"

namespace os::lnx {

// Registers the directory `dirFd` (O_RDONLY | O_DIRECTORY, owned from now
// on), known as `key` (see AnchorKey) and as `volumeName` (the
// volume-relative Windows name), for the calling thread. Returns its token.
uint64_t RegisterEnumeratedDirectory(const std::string& key, const WideString& volumeName, UniqueFd dirFd);
void UnregisterEnumeratedDirectory(uint64_t token);

// The descriptor of the directory registered as `token`, opened again if it
// was closed; null with `*error` (an errno value: ENOENT when the directory
// is no longer where it was) when it cannot be. Not to be kept across
// calls: what a thread holds is what it keeps open.
SharedFd EnumeratedDirectoryFd(uint64_t token, int* error);

// How many descriptors of enumerated directories a thread keeps open, besides
// those of directories opened without an enumerated one above them.
inline constexpr size_t kEnumeratedDirectoriesKept = 8;

// Notes `name`, of type `type` (S_IFMT bits) with `links` names, as the
// entry that the enumeration `token` returned last.
void NoteEnumeratedEntry(uint64_t token, std::string_view name, mode_t type, uint64_t links);

// Keeps `fd`, entry `name` of the enumeration `token` opened ahead
// (O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY), and `st`, its statx then,
// for its listing and its open. The oldest kept one is closed when a thread
// keeps too many.
void KeepOpenedAhead(uint64_t token, std::string_view name, UniqueFd fd, const struct statx& st);

// What `name` of the enumeration `token` was when it was opened ahead, and
// its descriptor (still kept: valid until the calling thread keeps another
// or the entry is opened). False when it is not kept.
bool PeekOpenedAhead(uint64_t token, std::string_view name, int* fd, struct statx* st);

struct EnumeratedAnchor {
  SharedFd dir;             // null when the calling thread enumerates no `key`
  mode_t entryType = 0;     // the type noted for `name` there, else 0
  uint64_t entryLinks = 0;  // its link count as noted, else 0
  UniqueFd openedAhead;     // `name` as kept by KeepOpenedAhead, else invalid
  uint64_t aheadDevice = 0;  // what `openedAhead` is
  uint64_t aheadInode = 0;
};

// The directory registered as `key` by the calling thread, and what its
// enumeration last saw of `name` (a descriptor kept for it is taken out).
EnumeratedAnchor FindEnumeratedDirectory(const std::string& key, std::string_view name);

// Whether the calling thread's walk saw the file system `device` refuse the
// system.ntfs_* names; remembering that it did (nothing is remembered on a
// thread that enumerates nothing).
bool NtfsNamesRefused(uint64_t device);
void RememberNtfsNamesRefused(uint64_t device);

// Remembers `volumeName` as a name of the multi-link file (device, inode), in
// the state of the thread that registered `token`.
void RememberLinkName(uint64_t token, uint64_t device, uint64_t inode, const WideString& volumeName);

// The names remembered for (device, inode) on the calling thread.
std::vector<WideString> KnownLinkNames(uint64_t device, uint64_t inode);

// Makes the one pass over the outermost directory that the calling thread
// enumerates, remembering the names of every multi-link file in it, unless
// it was made already or the thread enumerates nothing. Returns whether a
// pass was made. The pass holds a few descriptors however wide or deep the
// tree, and a directory in it that cannot be read fails it: `*error` (when
// given) is then its errno, and stays so for every later call of the walk.
bool ScanOutermostDirectoryOnce(int* error = nullptr);

// The errno of the calling thread's pass that failed, else 0: the names of
// a file with several links can no longer be listed whole.
int FailedLinkScan();

}  // namespace os::lnx
