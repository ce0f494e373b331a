// What the directory enumerations of each thread know, shared by the path
// resolver and the listing of a file's names.
//
// - The open directories: every FindFirstFileW handle registers its directory
//   under the key of its path, so that a path inside it is resolved from the
//   open directory in one step instead of one step per name (a walk 5,000
//   levels deep would otherwise cost 5,000 steps per entry).
// - The names of files with several links that the enumerations met, by
//   (device, inode), and whether the one allowed pass over the outermost
//   enumerated directory has been made.
// The state of a thread ends when its last enumeration is closed, that is
// when a tree walk is over. Any thread may close any enumeration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/unique_fd.h"
#include "platform/wide.h"

namespace os::lnx {

// Registers the directory open as `dirFd` (duplicated; the caller keeps its
// own), known as `key` (see AnchorKey) and as `volumeName` (the
// volume-relative Windows name), for the calling thread. Returns its token.
uint64_t RegisterEnumeratedDirectory(const std::string& key, const WideString& volumeName, int dirFd);
void UnregisterEnumeratedDirectory(uint64_t token);

// A new descriptor of the directory registered as `key` by the calling
// thread, or an invalid one.
UniqueFd FindEnumeratedDirectory(const std::string& key);

// Remembers `volumeName` as a name of the multi-link file (device, inode), in
// the state of the thread that registered `token`.
void RememberLinkName(uint64_t token, uint64_t device, uint64_t inode, const WideString& volumeName);

// The names remembered for (device, inode) on the calling thread.
std::vector<WideString> KnownLinkNames(uint64_t device, uint64_t inode);

// Makes the one pass over the outermost directory that the calling thread
// enumerates, remembering the names of every multi-link file in it, unless
// it was made already or the thread enumerates nothing. Returns whether a
// pass was made.
bool ScanOutermostDirectoryOnce();

}  // namespace os::lnx
