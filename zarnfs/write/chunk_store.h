// The chunks a build may refer to: those the data files of the folder hold
// already, found by their hash, and those the build appends to a data file
// of its own, each stored once.
//
// Owned by the data side (zarnfs/write/data_side.h): the caller's thread uses
// it during Start, before the data thread exists, and at the commit, after
// the data thread has stored everything; the data thread in between.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "zarnfs/data/data_file.h"
#include "zarnfs/format/format.h"
#include "zarnfs/format/hash.h"
#include "zarnfs/read/image_content.h"

namespace zarnfs {

// What a build tells an observer, for tests: kChunkTaken on the data thread
// when a chunk that another data file of the folder holds compared equal and
// is taken; kDataFileNamed in the commit, once the build's data file has its
// name and before the image has its own.
enum class BuildEvent { kChunkTaken, kDataFileNamed };
using BuildObserver = std::function<void(BuildEvent)>;

// Where a chunk's bytes are: a data file of the folder, by its data file
// number, at an offset.
struct ChunkInfo {
  Hash128 hash;
  uint32_t dataFile = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
};

// A chunk's bytes as the store takes them: with their content hash made
// before the store looks them up, so that it can be made elsewhere.
struct PreparedChunk {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  Hash128 hash;
};
PreparedChunk PrepareChunk(const uint8_t* data, uint32_t size);

class ChunkStore {
 public:
  // `observer` is read on the data thread; it is set before that starts.
  ChunkStore(const WideString& dataFolder, const BuildObserver* observer);
  // An unfinished data file of the build is removed.
  ~ChunkStore();
  ChunkStore(const ChunkStore&) = delete;
  ChunkStore& operator=(const ChunkStore&) = delete;

  // The number of data file `id` in the build's list of the folder's data
  // files, listed on first sight.
  uint32_t DataFileNumber(const DataFileRef& id);
  // A chunk of a base taken whole: it is found first for its hash.
  uint32_t AddKnown(const ChunkInfo& chunk);
  // Makes the chunks of the folder's data files `dataFiles` (their names,
  // leased for the build) known by their hash; the indexes of those the
  // extended `base` has opened are taken from it, which must outlive the
  // store. A damaged data file is passed over: its chunks are not shared.
  HRESULT Open(const std::vector<WideString>& dataFiles, const ImageReader::Impl* base);

  // Where a chunk may be taken from: any data file (a stream's data), or
  // only those that the image uses for its data anyway (a metadata block,
  // which shared with any other would keep that whole file alive).
  enum class Share { kAny, kImageDataFilesOnly };
  // The chunk of those bytes: one stored already with the same bytes, else
  // one appended to the build's data file.
  HRESULT Store(const PreparedChunk& chunk, Share share, uint32_t* index);
  // The data files that metadata blocks may be taken from, by number.
  void SetImageDataFiles(const std::vector<uint32_t>& dataFiles);

  const ChunkInfo& Chunk(uint32_t index) const { return chunks_[index]; }
  size_t ChunkCount() const { return chunks_.size(); }
  // The identity of data file `dataFile`; the build's own has it once Finish did.
  const DataFileRef& IdOf(uint32_t dataFile) const { return dataFiles_[dataFile].id; }
  size_t DataFileCount() const { return dataFiles_.size(); }
  // Whether the build appended a chunk to a data file of its own.
  bool StoredNewChunks() const { return newDataFile_ != kNone; }

  // Completes the build's data file and gives it its name (none when the
  // build stored no chunk).
  HRESULT Finish();

 private:
  struct KnownDataFile {
    DataFileRef id = {};
    bool isNew = false;
    std::unique_ptr<DataFileReader> reader;  // opened when a match must be confirmed
    const DataFileReader* lent = nullptr;    // the base's, open already
  };
  // The data files' indexes behind the known positions, by their first
  // position: the base's own (lent) or read here.
  struct KnownRun {
    const DataFileIndex* index;
    uint32_t dataFile;
    uint32_t first;
  };

  void Tell(BuildEvent event) const {
    if (observer_ != nullptr && *observer_) (*observer_)(event);
  }
  // The chunk of `hash` (an index into chunks_), else kNone.
  uint32_t FindChunk(const Hash128& hash);
  // Makes `index` the chunk that `hash` finds.
  void PutChunk(const Hash128& hash, uint32_t index) { PlaceChunk(hash, index, true); }
  void PlaceChunk(const Hash128& hash, uint32_t ref, bool replace);
  size_t ChunkPosition(const Hash128& hash) const;
  Hash128 HashOfChunkRef(uint32_t ref) const;
  ChunkInfo KnownChunk(uint32_t position) const;
  void ReserveChunks(size_t count);
  HRESULT SameBytes(const ChunkInfo& chunk, const uint8_t* data, bool* same);

  WideString dataFolder_;
  const BuildObserver* observer_;
  std::vector<KnownDataFile> dataFiles_;
  std::unordered_map<Hash128, uint32_t, Hash128Hasher> numberById_;
  std::vector<ChunkInfo> chunks_;
  // Chunks by hash, a power of two long: each slot holds the top 32 bits of
  // the hash's first word over a reference, an index into chunks_ or, with
  // kKnownChunk, the position of an entry of a data file's index that no
  // lookup has asked for yet; kFreeChunkSlot when free.
  static constexpr uint32_t kKnownChunk = 1u << 31;
  static constexpr uint64_t kFreeChunkSlot = ~uint64_t{0};
  std::vector<uint64_t> chunkTable_;
  size_t chunkHashes_ = 0;  // slots in use
  std::vector<KnownRun> knownRuns_;
  std::deque<DataFileIndex> readIndexes_;
  size_t knownChunks_ = 0;
  std::vector<uint8_t> imageDataFiles_;  // by data file number: metadata blocks may be taken from it
  DataFileWriter newFile_;
  uint32_t newDataFile_ = kNone;
  std::vector<uint8_t> compareBuffer_;
};

}  // namespace zarnfs
