// An image being written: the tree of entries in memory, the data written so
// far in the build's own data file, and what the directory already stores.
//
// Used from one thread. Streams are handed out one at a time; the writer owns
// the open stream's state and takes the data through StreamWriter.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include <functional>

#include "zarnfs/data/build_guard.h"
#include "zarnfs/write/data_pipeline.h"
#include "zarnfs/write/data_side.h"
#include "zarnfs/format/format.h"
#include "zarnfs/format/hash.h"
#include "zarnfs/read/image_content.h"
#include "zarnfs/format/names.h"
#include "zarnfs/data/data_file.h"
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

// One name in a directory: its units in the writer's name table, as given
// (case kept). The names of one directory form a list through nextSibling.
struct TreeEntry {
  uint32_t nameOffset = 0;
  uint32_t nameLength = 0;
  uint32_t parent = 0;
  uint32_t record = 0;
  uint32_t nextSibling = kNone;
};

// The rarer parts of a node, in a table of their own.
struct TreeRecordExtra {
  uint64_t metadataOffset = 0;  // the reparse bytes, then the EA bytes, in the metadata table
  uint32_t reparseSize = 0;
  uint32_t eaSize = 0;
  uint32_t streams = kNone;  // index into the writer's stream sets
};

// One entry of the tree: kept small, a build holds one per entry. The time
// stamps are kept in halves so that nothing in it needs 8-byte alignment; the
// two flags share a field with the index of the node's extra parts.
struct TreeRecord {
  // kCreatedHere: made by this build, not taken from the base;
  // kImpliedHere: made by this build as a missing parent.
  enum : uint32_t { kCreatedHere = 1u << 31, kImpliedHere = 1u << 30 };
  static constexpr uint32_t kExtraMask = (1u << 30) - 1;
  static constexpr uint32_t kNoExtra = kExtraMask;

  uint32_t timeHalves[8] = {};  // creation, last write, change, last access
  uint32_t attributes = 0;
  uint32_t security = kNone;
  uint32_t linuxMetadata = kNone;  // index into the writer's Linux metadata, or kNone
  // A directory: its first link. A file: its unnamed stream in the writer's
  // file data table, kNone while it is empty.
  uint32_t contents = kNone;
  uint32_t extraAndFlags = kNoExtra;  // the flags, and the index into the writer's node extras

  bool IsDirectory() const { return (attributes & kDirectoryAttribute) != 0; }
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

// Extending a version 2 base in place, a node that stands for a base record:
// its children and streams are read from the base when first needed, and
// what changed decides what the commit writes again.
struct BaseRecord {
  uint32_t record = 0;
  int32_t linkDelta = 0;  // names added minus names taken away
  bool childrenLoaded = false;
  bool childrenChanged = false;
  bool streamsLoaded = false;
  bool dropped = false;  // replaced, with what was below it
};

class ImageWriter;

// The stream handed out by ZarnCreateFile / ZarnCreateAlternateStream.
struct StreamWriter {
  static constexpr uint64_t kMagic = 0x5A41524E5354524Dull;
  uint64_t magic = kMagic;
  ImageWriter* image = nullptr;
  uint32_t file = kNone;          // the file whose unnamed stream this is
  NamedStream* named = nullptr;   // the named stream this is; the tree keeps it while it is open
  uint32_t stream = kNone;        // its number, from its first byte on
  uint64_t accepted = 0;          // bytes taken so far
  uint64_t expectedSize = 0;      // the size it was created with: a hint
};

class ImageWriter {
 public:
  static constexpr uint64_t kMagic = 0x5A41524E494D4752ull;
  uint64_t magic = kMagic;

  ImageWriter() = default;
  ~ImageWriter();
  // `fresh`: start empty even when an image was committed under `newName`
  // since the caller looked (else that image becomes the base).
  HRESULT Start(const WideString& directory, const WCHAR* existingName, const WideString& newName,
                bool fresh = false);

  HRESULT CreateFile(const WCHAR* path, const ZarnFileMetadata& metadata, StreamWriter** stream);
  HRESULT CreateAlternateStream(const WCHAR* pathAndName, int64_t size, StreamWriter** stream);
  HRESULT CreateHardLink(const WCHAR* linkPath, const WCHAR* existingPath);
  HRESULT SetLinuxMetadata(const WCHAR* path, const uint8_t* data, uint32_t size);
  HRESULT Write(StreamWriter* stream, const void* buffer, uint32_t size);
  void CloseStream(StreamWriter* stream);
  HRESULT Commit();
  // For tests; set before the first entry is created.
  void Observe(std::function<void(BuildEvent)> observer) { observer_ = std::move(observer); }

 private:
  HRESULT StartFrom(const WideString& baseName, DataSide& data, std::vector<DataFileRef>* baseDataFiles);
  void Tell(BuildEvent event) const {
    if (observer_) observer_(event);
  }
  HRESULT LoadBase(ImageReader::Impl& base, DataSide& data);
  HRESULT StartOverBase(std::unique_ptr<ImageReader::Impl> base, ChunkStore& chunks);
  BaseRecord* BaseOf(uint32_t node);
  HRESULT TreeRecordOf(uint32_t record, uint32_t* node);
  HRESULT LoadChildren(uint32_t node);
  HRESULT LoadStreams(uint32_t node);
  HRESULT DropSubtree(uint32_t node);
  void ChildrenChanged(uint32_t parent);
  HRESULT LookupChild(uint32_t parent, WideStringView name, uint32_t* link);
  uint32_t AddSecurity(const uint8_t* data, size_t size);
  uint32_t FindOrAddSecurity(const uint8_t* data, size_t size);
  uint32_t AddLinux(const uint8_t* data, size_t size);
  HRESULT Resolve(const std::vector<WideStringView>& names, size_t count, uint32_t* node,
                  size_t* resolved);
  HRESULT FindEntry(const std::vector<WideStringView>& names, uint32_t* node);
  HRESULT MakeParents(const std::vector<WideStringView>& names, size_t from, size_t count,
                      uint32_t* node);
  uint32_t NewRecord(bool isDirectory);
  HRESULT OpenStream(NamedStream* named, uint32_t file, uint64_t expectedSize, StreamWriter** stream);
  void SetMetadataBlobs(TreeRecord* node, const ZarnFileMetadata& metadata);
  StreamSet& StreamsOf(uint32_t node);
  TreeRecordExtra& ExtraOf(TreeRecord* node);
  const TreeRecordExtra& ExtraOf(const TreeRecord& node) const;
  // The record's unnamed stream: kNone for a directory, and for a file without data.
  static uint32_t StreamOf(const TreeRecord& record);
  const StreamSet* StreamSetOf(const TreeRecord& node) const;


  // Names in directories: a hash table of links by parent and upper-cased name.
  WideStringView NameOf(const TreeEntry& link) const;
  uint32_t FindChild(uint32_t parent, WideStringView name) const;
  uint32_t AddChild(uint32_t parent, WideStringView name, uint32_t node);
  void PlaceChild(uint32_t hash, uint32_t link);
  void Rename(uint32_t link, WideStringView name);
  void GrowChildTable();
  void ReleaseChildTable();

  // The directory reached last and the path to it: entries come parents
  // first, so the next path almost always starts with it.
  void RememberDirectory(size_t depth, WideStringView name, uint32_t node);

  // Hands the totals to the progress callback; ERROR_CANCELLED, kept for
  // every later call, when it asks the build to stop.
  HRESULT ReportProgress();

  // A block of the image: one kept from the base as it is (its index into
  // the data file table is the base's), or one this build stored (a chunk of
  // the writer).
  struct PlannedBlock {
    ChunkRef kept = {};
    uint32_t chunk = kNone;
  };
  // What the image file lists: the sections' sizes and blocks, and the data
  // files the chunk section and kept blocks refer to, in their order.
  struct ImageFileParts {
    SectionBlocks sections[kSectionCount] = {};
    std::vector<PlannedBlock> blocks;
    std::vector<uint32_t> dataFiles;
    uint32_t flags = 0;
  };
  HRESULT WriteFreshMetadata(DataSide& data, ImageFileParts* parts);
  HRESULT WriteExtendedMetadata(DataSide& data, ImageFileParts* parts);
  // `patches`: elements of the base's part of the section replaced, by index.
  template <typename Element>
  HRESULT ExtendSection(ChunkStore& chunks, Section section, bool keepBase, const std::vector<uint8_t>& appended,
                        const std::map<uint64_t, Element>& patches, ImageFileParts* parts);
  HRESULT WriteImageFile(const ChunkStore& chunks, const ImageFileParts& parts);
  HRESULT WriteMetadataAndImage(DataSide& data);
  friend class ImageLayout;
  friend class BlockOutput;

  // The image's name and the lease on the data files this build may use.
  BuildGuard guard_;
  std::function<void(BuildEvent)> observer_;
  WideString folder_;
  WideString newName_;
  std::vector<WideString> lineage_;

  std::deque<TreeRecord> records_;  // node 0 is the root
  std::deque<TreeRecordExtra> extras_;
  std::deque<TreeEntry> entries_;
  std::vector<WCHAR> names_;
  std::vector<uint32_t> childTable_;  // link indices, kNone when free; a power of two long
  std::vector<uint8_t> childTags_;    // beside each slot, the top byte of its link's hash
  std::vector<uint8_t> metadata_;
  std::deque<StreamSet> streamSets_;

  struct CachedLevel {
    uint32_t record = 0;
    size_t end = 0;  // of its upper-cased name in cachedNames_
  };
  std::vector<CachedLevel> cachedLevels_;
  std::vector<WCHAR> cachedNames_;
  std::vector<WideStringView> pathNames_;  // scratch for splitting paths
  std::vector<std::vector<uint8_t>> security_;
  std::unordered_map<Hash128, std::vector<uint32_t>, Hash128Hasher> securityByHash_;
  uint32_t lastSecurity_ = kNone;  // entries in a row mostly have the same one
  // Linux metadata, each distinct one once (most entries share theirs).
  std::vector<std::vector<uint8_t>> linux_;
  std::unordered_map<Hash128, std::vector<uint32_t>, Hash128Hasher> linuxByHash_;
  uint32_t lastLinux_ = kNone;


  StreamWriter* openStream_ = nullptr;

  // Extending a version 2 base in place: the base, read as needed.
  std::unique_ptr<ImageReader::Impl> base_;
  std::unordered_map<uint32_t, BaseRecord> baseRecords_;       // by node
  std::unordered_map<uint32_t, uint32_t> treeRecordOf_;    // base record -> node
  std::vector<uint32_t> baseDataFiles_;                    // the base's data file table, as slots
  bool loading_ = false;  // taking a base directory's children: not a change

  HRESULT failure_ = S_OK;  // a failure no caller saw (a stream close), kept for Commit
  bool committed_ = false;
  uint64_t entriesWritten_ = 0;
  uint64_t bytesWritten_ = 0;
  uint64_t bytesReported_ = 0;

  // Last: it ends first, before what its thread uses. Made at the end of
  // Start; it owns the data side.
  std::unique_ptr<DataPipeline> pipeline_;
};

}  // namespace zarnfs
