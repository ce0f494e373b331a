// A base of version 2 or later, extended in place: the commit keeps its
// metadata blocks and writes again only what the build changes.
//
// The base is not taken into the tree whole: a record of it comes in as a
// tree record when a name leads to it, a directory's entries and a record's
// streams when the tree asks for them (BaseEvents), and what the tree tells
// of changes decides what the commit writes again.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "zarnfs/read/image_content.h"
#include "zarnfs/write/chunk_store.h"
#include "zarnfs/write/tree.h"

namespace zarnfs {

// A tree record that stands for a base record.
struct BaseRecord {
  uint32_t record = 0;    // in the base
  int32_t linkDelta = 0;  // names added minus names taken away
  bool childrenLoaded = false;
  bool childrenChanged = false;
  bool streamsLoaded = false;
  bool dropped = false;  // replaced, with what was below it
};

class BaseImage final : public BaseEvents {
 public:
  // Takes `base` over: its data files get their numbers in `chunks`, its
  // descriptors go into the tree at their own indices (so that new entries
  // share them), and its root becomes the tree's root. The tree outlives
  // the base and is told to extend it.
  static HRESULT Start(std::unique_ptr<ImageReader::Impl> base, Tree* tree, ChunkStore* chunks,
                       std::unique_ptr<BaseImage>* out);

  const ImageReader::Impl& reader() const { return *reader_; }
  // The base's data file table, as data file numbers.
  const std::vector<uint32_t>& dataFiles() const { return dataFiles_; }
  // The base record `record` stands for, or null for a record of this build.
  const BaseRecord* Find(uint32_t record) const;
  // By tree record.
  const std::unordered_map<uint32_t, BaseRecord>& records() const { return records_; }
  // The tree record that stands for base record `record`, or kNone.
  uint32_t TreeRecordFor(uint32_t record) const {
    auto it = treeRecordOf_.find(record);
    return it == treeRecordOf_.end() ? kNone : it->second;
  }

  HRESULT LoadChildren(uint32_t directory) override;
  HRESULT LoadStreams(uint32_t record) override;
  void ChildrenChanged(uint32_t directory) override;
  void NameAdded(uint32_t record) override;
  HRESULT Replaced(uint32_t record) override;
  void StreamsReplaced(uint32_t record) override;

 private:
  BaseImage(std::unique_ptr<ImageReader::Impl> base, Tree* tree) : reader_(std::move(base)), tree_(*tree) {}
  BaseRecord* Of(uint32_t record);
  // The tree record of base record `record`, made when first asked for.
  HRESULT TreeRecordOf(uint32_t record, uint32_t* treeRecord);

  std::unique_ptr<ImageReader::Impl> reader_;
  Tree& tree_;
  std::unordered_map<uint32_t, BaseRecord> records_;      // by tree record
  std::unordered_map<uint32_t, uint32_t> treeRecordOf_;  // base record -> tree record
  std::vector<uint32_t> dataFiles_;
};

// A base of version 1, taken into `tree` and `data` whole, by a walk from
// its root. Its data stays where it is: only the chunk references are taken.
HRESULT TakeWholeBase(const ImageReader::Impl& base, Tree* tree, DataSide* data);

}  // namespace zarnfs
