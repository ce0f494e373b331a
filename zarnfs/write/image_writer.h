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
#include "zarnfs/format/format.h"
#include "zarnfs/format/hash.h"
#include "zarnfs/read/image_content.h"
#include "zarnfs/format/names.h"
#include "zarnfs/data/data_file.h"
#include "zarnfs/zarnfs.h"

namespace zarnfs {

// Where a chunk's bytes are: a data file of the directory (by slot) at an offset.
struct ChunkInfo {
  Hash128 hash;
  uint32_t dataFile = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
};

struct Extent {
  uint64_t length = 0;
  uint32_t chunk = kNone;  // index into the writer's chunk table; kNone: zeros
};

// A stream's extents lie back to back in the writer's extent table (a stream
// is written while no other is open, so its extents are appended in one run).
struct StreamData {
  uint64_t size = 0;
  uint32_t firstExtent = 0;
  uint32_t extentCount = 0;
};

struct NamedStream {
  WideString name;
  bool createdHere = false;
  bool inBase = false;  // extending in place: `data` names the base's extents
  StreamData data;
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

// What a build tells an observer, for tests: kChunkTaken on the data thread
// when a chunk that another data file of the folder holds compared equal and
// is taken; kDataFileNamed in the commit, once the build's data file has its
// name and before the image has its own.
enum class BuildEvent { kChunkTaken, kDataFileNamed };

// The stream handed out by ZarnCreateFile / ZarnCreateAlternateStream.
struct StreamWriter {
  static constexpr uint64_t kMagic = 0x5A41524E5354524Dull;
  uint64_t magic = kMagic;
  ImageWriter* image = nullptr;
  StreamData* target = nullptr;  // null for a directory, and for a file until its first byte
  uint32_t file = kNone;          // the file whose unnamed stream this is
  bool begun = false;             // the data thread was told of the stream
  uint64_t accepted = 0;          // bytes taken so far
  uint64_t expectedSize = 0;      // the size it was created with: a hint
};

class ImageWriter : private PieceSink {
 public:
  static constexpr uint64_t kMagic = 0x5A41524E494D4752ull;
  uint64_t magic = kMagic;

  ImageWriter() : pipeline_(this) {}
  ~ImageWriter() override;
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
  HRESULT StartFrom(const WideString& baseName, std::vector<DataFileRef>* baseDataFiles);
  void Tell(BuildEvent event) const {
    if (observer_) observer_(event);
  }
  HRESULT LoadBase(ImageReader::Impl& base);
  HRESULT StartOverBase(std::unique_ptr<ImageReader::Impl> base);
  BaseRecord* BaseOf(uint32_t node);
  HRESULT TreeRecordOf(uint32_t record, uint32_t* node);
  HRESULT LoadChildren(uint32_t node);
  HRESULT LoadStreams(uint32_t node);
  HRESULT DropSubtree(uint32_t node);
  void ChildrenChanged(uint32_t parent);
  HRESULT LookupChild(uint32_t parent, WideStringView name, uint32_t* link);
  HRESULT LoadDirectoryData(const std::vector<WideString>& files);
  uint32_t DataFileNumber(const DataFileRef& id);
  void AddKnownChunk(const ChunkInfo& chunk);
  // The table slot of a hash: the one that holds it, else the free one where it goes.
  // The chunk of `hash` (an index into chunks_), else kNone.
  uint32_t FindChunk(const Hash128& hash);
  // Makes `index` the chunk that `hash` finds.
  void PutChunk(const Hash128& hash, uint32_t index);
  void PlaceChunk(const Hash128& hash, uint32_t ref, bool replace);
  size_t ChunkPosition(const Hash128& hash) const;
  Hash128 HashOfChunkRef(uint32_t ref) const;
  ChunkInfo KnownChunk(uint32_t position) const;
  void ReserveChunks(size_t count);
  uint32_t AddSecurity(const uint8_t* data, size_t size);
  uint32_t FindOrAddSecurity(const uint8_t* data, size_t size);
  uint32_t AddLinux(const uint8_t* data, size_t size);
  HRESULT Resolve(const std::vector<WideStringView>& names, size_t count, uint32_t* node,
                  size_t* resolved);
  HRESULT FindEntry(const std::vector<WideStringView>& names, uint32_t* node);
  HRESULT MakeParents(const std::vector<WideStringView>& names, size_t from, size_t count,
                      uint32_t* node);
  uint32_t NewRecord(bool isDirectory);
  HRESULT OpenStream(StreamData* target, uint32_t file, uint64_t expectedSize, StreamWriter** stream);
  void SetMetadataBlobs(TreeRecord* node, const ZarnFileMetadata& metadata);
  StreamSet& StreamsOf(uint32_t node);
  TreeRecordExtra& ExtraOf(TreeRecord* node);
  const TreeRecordExtra& ExtraOf(const TreeRecord& node) const;
  const StreamData& DataOf(const TreeRecord& node) const;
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

  // The data path, on the data thread: each piece of a stream is cut at zero
  // runs into extents.
  HRESULT StorePiece(StreamData* target, const uint8_t* data, uint32_t length, bool first) override;
  HRESULT CutPiece(const uint8_t* data, size_t length);
  HRESULT StoreData(const uint8_t* data, uint32_t size);
  // Also the store of metadata blocks at commit (`share` false).
  HRESULT StoreChunk(const uint8_t* data, uint32_t size, uint32_t* index, bool share = true);
  HRESULT SameBytes(const ChunkInfo& chunk, const uint8_t* data, bool* same);
  HRESULT AppendZeros(uint64_t length);
  HRESULT AppendExtent(const Extent& extent);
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
  HRESULT WriteFreshMetadata(ImageFileParts* parts);
  HRESULT WriteExtendedMetadata(ImageFileParts* parts);
  // `patches`: elements of the base's part of the section replaced, by index.
  template <typename Element>
  HRESULT ExtendSection(Section section, bool keepBase, const std::vector<uint8_t>& appended,
                        const std::map<uint64_t, Element>& patches, ImageFileParts* parts);
  HRESULT WriteImageFile(const ImageFileParts& parts);
  HRESULT WriteMetadataAndImage();
  friend class ImageLayout;
  friend class BlockOutput;

  // The image's name and the lease on the data files this build may use.
  BuildGuard guard_;
  std::function<void(BuildEvent)> observer_;
  WideString folder_;
  WideString dataFolder_;
  WideString newName_;
  std::vector<WideString> lineage_;

  std::deque<TreeRecord> records_;  // node 0 is the root
  std::deque<TreeRecordExtra> extras_;
  std::deque<StreamData> fileData_;  // a deque keeps StreamWriter targets in place
  std::deque<TreeEntry> entries_;
  std::vector<WCHAR> names_;
  std::vector<uint32_t> childTable_;  // link indices, kNone when free; a power of two long
  std::vector<uint8_t> childTags_;    // beside each slot, the top byte of its link's hash
  std::vector<uint8_t> metadata_;
  std::deque<StreamSet> streamSets_;
  std::vector<Extent> extents_;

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

  struct KnownDataFile {
    DataFileRef id = {};
    bool isNew = false;
    std::unique_ptr<DataFileReader> reader;  // opened when a match must be confirmed
    const DataFileReader* lent = nullptr;    // the base's, open already
  };
  std::vector<KnownDataFile> dataFiles_;
  std::unordered_map<Hash128, uint32_t, Hash128Hasher> numberById_;  // data files already there
  std::vector<ChunkInfo> chunks_;
  // Chunks by hash, a power of two long: each slot holds the top 32 bits of
  // the hash's first word over a reference, an index into chunks_ or, with
  // kKnownChunk, the position of an entry of a data file's index that no
  // lookup has asked for yet; kFreeChunkSlot when free.
  static constexpr uint32_t kKnownChunk = 1u << 31;
  static constexpr uint64_t kFreeChunkSlot = ~uint64_t{0};
  std::vector<uint64_t> chunkTable_;
  size_t chunkHashes_ = 0;  // slots in use
  // The data files' indexes behind the known positions, by their first
  // position: the base's own (lent) or read here.
  struct KnownRun {
    const DataFileIndex* index;
    uint32_t slot;
    uint32_t first;
  };
  std::vector<KnownRun> knownRuns_;
  std::deque<DataFileIndex> readIndexes_;
  size_t knownChunks_ = 0;
  DataFileWriter newFile_;
  uint32_t newDataFile_ = kNone;

  StreamWriter* openStream_ = nullptr;
  StreamData* pieceTarget_ = nullptr;  // the data thread's stream
  std::vector<uint8_t> compareBuffer_;

  // Extending a version 2 base in place: the base, read as needed.
  std::unique_ptr<ImageReader::Impl> base_;
  std::unordered_map<uint32_t, BaseRecord> baseRecords_;       // by node
  std::unordered_map<uint32_t, uint32_t> treeRecordOf_;    // base record -> node
  std::vector<uint32_t> baseDataFiles_;                    // the base's data file table, as slots
  bool loading_ = false;
  std::vector<uint8_t> blockDataFiles_;  // by data file number: metadata blocks may be taken from it

  HRESULT failure_ = S_OK;  // a failure no caller saw (a stream close), kept for Commit
  bool committed_ = false;
  uint64_t entriesWritten_ = 0;
  uint64_t bytesWritten_ = 0;
  uint64_t bytesReported_ = 0;

  // Last: it ends first, before what its thread uses. From Start on, the
  // chunk, data file and extent tables belong to its thread until Drain.
  DataPipeline pipeline_;
};

}  // namespace zarnfs
