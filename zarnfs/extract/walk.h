// The walk of an extract: the image's entries in the order its directories
// list them, depth first, each made in the destination directory through
// calls relative to open directory descriptors that never follow a symbolic
// link. The destination (destination.h) says what each entry becomes and
// writes its metadata; the walk makes directories and files, moves each entry
// into place from its temporary name, links the further names of a file,
// keeps what an earlier run put in place, and sets each directory's metadata
// once everything in it is.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "zarnfs/extract.h"
#include "zarnfs/extract/destination.h"
#include "zarnfs/extract/file_writers.h"
#include "zarnfs/extract/temporary.h"
#include "zarnfs/reader.h"

namespace zarnfs::extract {

// Which entries are written: whole subtrees, and the directories on the way
// to them with only the names that lead there.
struct Selection {
  std::set<uint32_t> whole;
  std::map<uint32_t, std::set<WideString>> partial;
};

// One directory being written.
struct Frame {
  uint32_t recordId = 0;
  PlannedEntry entry;
  os::UniqueFd fd;
  dev_t device = 0;
  ino_t inode = 0;
  std::vector<DirectoryEntry> children;
  size_t next = 0;
  bool all = false;                          // every child, else those in `only`
  const std::set<WideString>* only = nullptr;
  bool applyMetadata = true;
  std::string path;  // below the destination, Linux form; "" for the destination
};

// Another name of a file, linked to its first once every file is whole.
struct PendingLink {
  std::string path;       // below the destination
  std::string firstPath;  // the file's first name
};

// A directory whose own metadata is set once everything in it is in place.
struct PendingDirectory {
  std::string path;  // below the destination; "" for the destination
  PlannedEntry entry;
};

// What an earlier run may have left under an entry's name.
enum class Existing { kNone, kSame, kOther };

class Walk {
 public:
  // Writes into `destination` as `options` say, counting in `*report`.
  Walk(const ImageReader& reader, const ExtractOptions& options, Destination* destination, ExtractReport* report);

  // Writes the entries into the directory `directory` (open, the
  // destination's; kept open by the caller until Run returns). On failure,
  // failed() names the entry.
  HRESULT Run(int directory);

  const FailedEntry& failed() const { return current_; }

 private:
  HRESULT Select();
  HRESULT PushRoot();
  HRESULT Push(std::unique_ptr<Frame> frame, bool parentAll);
  HRESULT Pop();
  HRESULT Progress();
  HRESULT Counted();
  HRESULT WriteChild(Frame& parent, const DirectoryEntry& child);
  HRESULT WriteEntry(Frame& parent, const std::string& name, PlannedEntry entry);
  HRESULT Skip(const EntryInfo& info, const std::string& what);
  Existing WhatExists(int at, const std::string& name, const PlannedEntry& entry);
  bool ShouldWrite(const Frame& parent, const std::string& name, const PlannedEntry& entry, HRESULT* hr);
  HRESULT OpenDirectory(const Frame& parent, const std::string& name, os::UniqueFd* fd);
  HRESULT PushDirectory(Frame& parent, const std::string& name, PlannedEntry entry);
  HRESULT SubmitFile(const Frame& parent, const std::string& name, PlannedEntry entry);
  HRESULT WriteFile(FileJob& job, std::vector<uint8_t>& buffer);
  HRESULT WriteLinks();
  HRESULT OpenParentOf(const std::string& path, os::UniqueFd* directory, std::string* last);
  HRESULT FinishDirectories();

  const ImageReader& reader_;
  const ExtractOptions& options_;
  Destination& destination_;
  ExtractReport& report_;
  int directory_ = -1;
  Selection selection_;
  std::vector<std::unique_ptr<Frame>> stack_;
  std::map<uint32_t, std::string> links_;  // record -> its first name's path
  std::vector<PendingLink> pendingLinks_;
  std::map<uint32_t, std::string> skippedRecords_;  // record -> why its first name was left out
  std::vector<PendingDirectory> directories_;       // in the order made
  FailedEntry current_;                             // the entry being written
  TemporaryNames temporaries_;
  WriteTotals totals_;
  // Last: its threads stop before the members they use go.
  FileWriters writers_;
};

}  // namespace zarnfs::extract
