// Writing an image's entries into a directory without mounting it: each
// entry as the mount shows it on Linux, made into a real file.
//
// On a plain Linux directory an entry gets its Linux view back: file type,
// mode (set-user-id, set-group-id and sticky bits included), owner and group
// when the process may give them (root), last write and last access times,
// symbolic link target, device number, user.* extended attributes from its
// EAs, and its Linux name byte for byte; the names of one record become hard
// links of one file. On a directory of an ntfs-3g mount (one that answers
// system.ntfs_attrib) every Windows field is written through ntfs-3g's
// extended attributes instead: attributes, the four times, the descriptor,
// the EAs, the reparse data and the named streams.
//
// Nothing is written outside the destination, whatever the image holds:
// every step works relative to an open directory, never follows a symbolic
// link, and a name with no Linux form (or that would be "", "." or "..")
// fails the extract naming that entry.
//
// Nothing half-written ever stands under an entry's own name: each entry but
// a directory is made under a temporary name in its directory
// (".pelorin-tmp-PID-N"), given its data and metadata there, and renamed into
// place when whole; a failure or a stop removes the temporaries. A
// directory is made under its own name and gets its metadata once everything
// in it is in place. So an extract that was stopped can be run again to
// finish the job: an entry an earlier run put in place is kept (see
// `overwrite`).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zarnfs/reader.h"

namespace zarnfs {

#if !defined(_WIN32)

struct ExtractOptions {
  // Paths inside the image (names joined by '\' or '/') whose subtrees are
  // written, each to the same path below the destination with its parent
  // directories; empty: the whole image, the root's metadata going onto the
  // destination itself.
  std::vector<WideString> paths;
  // An existing entry of the destination where the image has one is
  // replaced. Without it, an existing entry that is already the image's
  // (a re-run: the same type, and for a file the same size and last write
  // time, which a file gets just before its rename; for a link the same
  // target, for a device the same number, for another name of a hard link
  // the same file) is kept as it is, and any other is a failure
  // (ERROR_FILE_EXISTS). An existing directory where the image has a
  // directory takes the image's entries either way, and only an empty one
  // is replaced by a file.
  bool overwrite = false;
  // Entries the process lacks the privileges for (a device node it may not
  // make; a set-user-id or set-group-id file whose owner or group it cannot
  // give, which would otherwise run as the extracting user) are left out
  // and listed in the report, and everything else is written. With `strict`
  // the first of them fails the extract (ERROR_PRIVILEGE_NOT_HELD). Without
  // privileges, every entry is the process's own, as tar makes them.
  bool strict = false;
  // Called on the calling thread after each entry, and every tenth of a
  // second while the walk waits for files' data, with the totals so far
  // (files' data is written on threads of their own, so the bytes may lag
  // behind the entries). A value other than 0 stops the extract: it returns
  // ERROR_CANCELLED once every file being written is closed and every
  // temporary removed; what was in place stays.
  ZarnProgressCallback progress = nullptr;
  void* progressContext = nullptr;
};

// An entry left out for want of privileges: its path below the destination,
// and what it is ("character device 1,3").
struct SkippedEntry {
  std::string path;
  std::string what;
};

enum class ExtractTarget { kLinux, kNtfs3g };

struct ExtractReport {
  ExtractTarget target = ExtractTarget::kLinux;
  uint64_t entries = 0;  // names in place (hard links included) and the destination
  uint64_t links = 0;    // of them, names made as hard links
  uint64_t kept = 0;     // of them, entries an earlier run had put in place, kept as they were
  uint64_t bytes = 0;    // of data and named streams
  bool ownersGiven = false;  // owners and groups were set (the process runs as root)
  // What a plain Linux directory has no place for: named streams, and EAs of
  // entries that cannot carry user.* attributes (symbolic links, FIFOs,
  // sockets, devices).
  uint64_t streamsLeftOut = 0;
  uint64_t easLeftOut = 0;
  // Entries left out for want of privileges, in the order met (with
  // `strict`, the one the extract failed on).
  std::vector<SkippedEntry> skipped;
  // On failure, the entry it failed on: its path below the destination in
  // Linux form, "" for the destination itself (a name with no Linux form
  // shown as text).
  std::string failedEntry;
  // On failure to write one of that entry's Linux extended attributes on a
  // plain Linux directory, its name ("trusted.note"); "" otherwise.
  std::string failedAttribute;
};

// Writes the entries of `reader` into the directory `destination` (a Linux
// path; created when missing, its parent must exist). Returns the HRESULT of
// the first step that failed, with `report->failedEntry` naming its entry.
ZARNFS_API HRESULT ExtractImage(const ImageReader& reader, const std::string& destination,
                                const ExtractOptions& options, ExtractReport* report);

#endif

}  // namespace zarnfs
