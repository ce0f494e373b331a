// The tree of a build in memory: its records, the entries that name them,
// their names, descriptors, metadata blobs, Linux metadata and named streams.
//
// Built on the caller's thread. A record's data is named by stream numbers
// (zarnfs/write/data_side.h), so nothing in the tree is written by the data
// thread. Extending a base in place, the tree asks the base for what it
// holds as it is needed and tells it what changed (BaseEvents); the commit
// reads the tree through its const members.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <unordered_map>
#include <vector>

#include "zarnfs/format/format.h"
#include "zarnfs/format/hash.h"
#include "zarnfs/format/names.h"
#include "zarnfs/write/data_side.h"
#include "zarnfs/zarnfs.h"

namespace zarnfs {

struct NamedStream {
  WideString name;
  uint32_t stream = kNone;  // its data on the data side; kNone: none, or kept in the base
  bool createdHere = false;
  bool inBase = false;  // extending in place: the base's stream, as it is there
  StreamData base;      // when inBase: its size and extents in the base
};

using StreamSet = std::map<WideString, NamedStream, NameOrder>;  // by name, in directory order

// One name in a directory: its units in the tree's name table, as given
// (case kept). The entries of one directory form a list through nextSibling.
struct TreeEntry {
  uint32_t nameOffset = 0;
  uint32_t nameLength = 0;
  uint32_t parent = 0;
  uint32_t record = 0;
  uint32_t nextSibling = kNone;
};

// The rarer parts of a record, in a table of their own.
struct TreeRecordExtra {
  uint64_t metadataOffset = 0;  // the reparse bytes, then the EA bytes, in the metadata table
  uint32_t reparseSize = 0;
  uint32_t eaSize = 0;
  uint32_t streams = kNone;  // index into the tree's stream sets
};

// One record of the tree: kept small, a build holds one per record. The
// time stamps are kept in halves so that nothing in it needs 8-byte
// alignment; the two flags share a field with the index of its extra parts.
struct TreeRecord {
  // kCreatedHere: made by this build, not taken from the base;
  // kImpliedHere: made by this build as a missing parent.
  enum : uint32_t { kCreatedHere = 1u << 31, kImpliedHere = 1u << 30 };
  static constexpr uint32_t kExtraMask = (1u << 30) - 1;
  static constexpr uint32_t kNoExtra = kExtraMask;

  uint32_t timeHalves[8] = {};  // creation, last write, change, last access
  uint32_t attributes = 0;
  uint32_t security = kNone;
  uint32_t linuxMetadata = kNone;  // index into the tree's Linux metadata, or kNone
  // A directory: its first entry. A file: the number of its unnamed stream,
  // kNone while it is empty.
  uint32_t contents = kNone;
  uint32_t extraAndFlags = kNoExtra;  // the flags, and the index into the tree's record extras

  bool IsDirectory() const { return (attributes & kDirectoryAttribute) != 0; }
  // The unnamed stream's number: kNone for a directory and an empty file.
  uint32_t DataStream() const { return IsDirectory() ? kNone : contents; }
  bool Has(uint32_t flag) const { return (extraAndFlags & flag) != 0; }
  void Set(uint32_t flag) { extraAndFlags |= flag; }
  uint32_t Extra() const { return extraAndFlags & kExtraMask; }
  void SetExtra(uint32_t index) { extraAndFlags = (extraAndFlags & ~kExtraMask) | index; }
  int64_t Time(int i) const {
    return static_cast<int64_t>(uint64_t{timeHalves[2 * i + 1]} << 32 | timeHalves[2 * i]);
  }
  void SetTime(int i, int64_t value) {
    timeHalves[2 * i] = static_cast<uint32_t>(static_cast<uint64_t>(value));
    timeHalves[2 * i + 1] = static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32);
  }
};
static_assert(sizeof(TreeRecord) == 52);

// What the tree asks of a base it extends in place, and tells it; records
// are the tree's. A record that does not stand for one of the base's is
// none of its business.
class BaseEvents {
 public:
  virtual ~BaseEvents() = default;
  // A directory's entries in the base, before a name is looked up in it.
  virtual HRESULT LoadChildren(uint32_t directory) = 0;
  // A record's named streams in the base, before one is added or replaced.
  virtual HRESULT LoadStreams(uint32_t record) = 0;
  // The directory's entries changed: the commit writes them again.
  virtual void ChildrenChanged(uint32_t directory) = 0;
  // The record has one more name.
  virtual void NameAdded(uint32_t record) = 0;
  // A new record takes the record's name; a directory takes what was below
  // it along, so the files below that have names elsewhere lose one each.
  virtual HRESULT Replaced(uint32_t record) = 0;
  // The record is made again and keeps none of the base's named streams.
  virtual void StreamsReplaced(uint32_t record) = 0;
};

class Tree {
 public:
  Tree() = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // From now on the tree extends `base`, which outlives it.
  void Extend(BaseEvents* base) { base_ = base; }

  // The entries of the C API, their paths split into names. Creates the
  // entry of `names` (the root when empty), replacing one of the base of
  // that name; missing parents are made as plain directories.
  HRESULT CreateEntry(const std::vector<WideStringView>& names, const ZarnFileMetadata& metadata,
                      uint32_t* record);
  HRESULT FindEntry(const std::vector<WideStringView>& names, uint32_t* record);
  // `*stream` stays the tree's; no stream set changes while it is written.
  HRESULT CreateStream(uint32_t record, WideStringView name, NamedStream** stream);
  HRESULT CreateLink(const std::vector<WideStringView>& link, const std::vector<WideStringView>& existing);
  // Only an entry of this build takes Linux metadata (size 0: none).
  HRESULT SetLinuxMetadata(uint32_t record, const uint8_t* data, uint32_t size);

  // The parts a base is taken into the tree with.
  uint32_t NewRecord(bool isDirectory);
  TreeRecord& Record(uint32_t record) { return records_[record]; }
  TreeRecordExtra& ExtraOf(TreeRecord* record);
  StreamSet& StreamsOf(uint32_t record);
  void SetBlobs(TreeRecord* record, const uint8_t* reparse, uint32_t reparseSize, const uint8_t* ea,
                uint32_t eaSize);
  uint32_t AddSecurity(const uint8_t* data, size_t size);
  // A base's descriptor, at the next index whether or not it is there already.
  void AddBaseSecurity(std::vector<uint8_t> bytes);
  // The Linux metadata of a record of a base taken whole.
  void TakeBaseLinuxMetadata(uint32_t record, const std::vector<uint8_t>& bytes) {
    records_[record].linuxMetadata = bytes.empty() ? kNone : AddLinux(bytes.data(), bytes.size());
  }
  // An entry the base holds: no change of it.
  void AddBaseEntry(uint32_t directory, WideStringView name, uint32_t record) { LinkChild(directory, name, record); }

  // What the commit reads.
  size_t RecordCount() const { return records_.size(); }
  const TreeRecord& Record(uint32_t record) const { return records_[record]; }
  const TreeRecordExtra& ExtraOf(const TreeRecord& record) const;
  const StreamSet* StreamSetOf(const TreeRecord& record) const;
  // The record's reparse bytes, followed by its EA bytes.
  const uint8_t* BlobsOf(const TreeRecordExtra& extra) const { return metadata_.data() + extra.metadataOffset; }
  const TreeEntry& Entry(uint32_t entry) const { return entries_[entry]; }
  WideStringView NameOf(const TreeEntry& entry) const {
    return WideStringView(names_.data() + entry.nameOffset, entry.nameLength);
  }
  size_t SecurityCount() const { return security_.size(); }
  const std::vector<uint8_t>& Security(uint32_t index) const { return security_[index]; }
  size_t LinuxCount() const { return linux_.size(); }
  const std::vector<uint8_t>& Linux(uint32_t index) const { return linux_[index]; }
  // A directory's entries in the order of its list, and that list set to `entries`.
  void ListEntries(uint32_t directory, std::vector<uint32_t>* entries) const;
  void RelinkEntries(uint32_t directory, const std::vector<uint32_t>& entries);

  // No name is looked up while the commit runs, so its tables may take the
  // child table's room; a failed commit makes it again.
  void ReleaseChildTable();
  void GrowChildTable();

 private:
  HRESULT LookupChild(uint32_t parent, WideStringView name, uint32_t* entry);
  // Walks the first `count` names from the root as far as they exist.
  HRESULT Resolve(const std::vector<WideStringView>& names, size_t count, uint32_t* record, size_t* resolved);
  void MakeParents(const std::vector<WideStringView>& names, size_t from, size_t count, uint32_t* record);
  HRESULT PlaceEntry(const std::vector<WideStringView>& names, bool isDirectory, uint32_t* record);
  uint32_t AddLinux(const uint8_t* data, size_t size);
  uint32_t FindOrAddSecurity(const uint8_t* data, size_t size);

  // Names in directories: a hash table of entries by parent and upper-cased name.
  uint32_t FindChild(uint32_t parent, WideStringView name) const;
  // A new entry of this build; the name must not be in the directory yet.
  uint32_t AddChild(uint32_t parent, WideStringView name, uint32_t record);
  uint32_t LinkChild(uint32_t parent, WideStringView name, uint32_t record);
  void PlaceChild(uint32_t hash, uint32_t entry);
  void Rename(uint32_t entry, WideStringView name);
  void ChildrenChanged(uint32_t directory) {
    if (base_ != nullptr) base_->ChildrenChanged(directory);
  }

  // The directory reached last and the path to it: entries come parents
  // first, so the next path almost always starts with it.
  void RememberDirectory(size_t depth, WideStringView name, uint32_t record);

  BaseEvents* base_ = nullptr;
  std::deque<TreeRecord> records_;  // record 0 is the root
  std::deque<TreeRecordExtra> extras_;
  std::deque<TreeEntry> entries_;
  std::vector<WCHAR> names_;
  std::vector<uint32_t> childTable_;  // entry indices, kNone when free; a power of two long
  std::vector<uint8_t> childTags_;    // beside each slot, the top byte of its entry's hash
  std::vector<uint8_t> metadata_;
  std::deque<StreamSet> streamSets_;

  struct CachedLevel {
    uint32_t record = 0;
    size_t end = 0;  // of its upper-cased name in cachedNames_
  };
  std::vector<CachedLevel> cachedLevels_;
  std::vector<WCHAR> cachedNames_;
  std::vector<std::vector<uint8_t>> security_;
  std::unordered_map<Hash128, std::vector<uint32_t>, Hash128Hasher> securityByHash_;
  uint32_t lastSecurity_ = kNone;  // entries in a row mostly have the same one
  // Linux metadata, each distinct one once (most entries share theirs).
  std::vector<std::vector<uint8_t>> linux_;
  std::unordered_map<Hash128, std::vector<uint32_t>, Hash128Hasher> linuxByHash_;
  uint32_t lastLinux_ = kNone;
};

}  // namespace zarnfs
