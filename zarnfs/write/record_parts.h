// What the fresh commit and the extension share: the order of a directory's
// entries, a tree record made into an image record, and chunk and data file
// references. Each commit decides only where the parts go (RecordSinks): the
// fresh one counts them from zero, the extension appends them after the
// base's.
#pragma once

#include <cstdint>
#include <vector>

#include "zarnfs/format/format.h"
#include "zarnfs/write/chunk_store.h"
#include "zarnfs/write/data_side.h"
#include "zarnfs/write/tree.h"

namespace zarnfs {

// Relinks a directory's entries in the image's order (by upper-cased name,
// then exact name) and lists them in `*entries`; names that differ only in
// case set kFlagCaseSensitiveNames in `*flags`.
void SortEntries(Tree* tree, uint32_t directory, std::vector<uint32_t>* entries, uint32_t* flags);
// kFlagCaseSensitiveNames when two of the record's stream names differ only
// in case, else 0.
uint32_t StreamNameFlags(const StreamSet& streams);

// Where the parts of a record go.
class RecordSinks {
 public:
  virtual ~RecordSinks() = default;
  // A stream's extents, in order: the image index of the first (of the next
  // one, when there are none).
  virtual uint32_t Extents(const StreamData& data) = 0;
  // The image index of the tree's descriptor `descriptor`, placing its blob
  // where that commit places descriptors.
  virtual uint32_t Security(uint32_t descriptor) = 0;
  virtual BlobRef Blob(const void* bytes, size_t size, size_t units) = 0;
  // The image index the next stream gets, and a stream put there.
  virtual uint32_t NextStream() const = 0;
  virtual void Stream(const StreamRef& stream) = 0;
};

// A tree record made into an image record, its parts put in the order both
// commits keep: its unnamed stream's extents, its descriptor, its named
// streams (each its name, then its extents), its reparse bytes, its EA
// bytes. The link count and a directory's place and entries stay the
// caller's: a directory's firstExtent is kNone, its parent and children 0.
RecordRef MakeRecord(const Tree& tree, const DataSide& data, const TreeRecord& record, RecordSinks& sinks);
// Only the named streams of `record`, into `*made`'s stream range. A stream
// kept in the base keeps its extents there.
void PutStreams(const Tree& tree, const DataSide& data, const TreeRecord& record, RecordSinks& sinks,
                RecordRef* made);

// Where each Linux metadata of the tree is in the blob heap: placed at its
// first use, shared after.
class LinuxPlaces {
 public:
  explicit LinuxPlaces(const Tree& tree) : tree_(tree), at_(tree.LinuxCount(), kNone) {}
  // The reference of `record`'s Linux metadata; empty when it has none.
  BlobRef Of(const TreeRecord& record, RecordSinks& sinks);

 private:
  const Tree& tree_;
  std::vector<uint32_t> at_;
};

// A chunk as the image refers to it, with its data file's index in the
// image's data file table.
ChunkRef ChunkRefOf(const ChunkInfo& chunk, uint32_t dataFileIndex);

// The image's data file table: data files by number, indexed in the order
// of first use; a base's table first, as it is.
class DataFileTable {
 public:
  explicit DataFileTable(size_t dataFiles) : index_(dataFiles, kNone) {}
  void Seed(const std::vector<uint32_t>& baseDataFiles);
  uint32_t IndexOf(uint32_t dataFile);
  const std::vector<uint32_t>& order() const { return order_; }

 private:
  std::vector<uint32_t> index_;  // by data file number
  std::vector<uint32_t> order_;
};

}  // namespace zarnfs
