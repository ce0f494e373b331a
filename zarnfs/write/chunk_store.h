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

#include "zarnfs/codec/codec.h"
#include "zarnfs/data/data_file.h"
#include "zarnfs/format/format.h"
#include "zarnfs/format/hash.h"
#include "zarnfs/read/image_content.h"
#include "zarnfs/write/ordered_pool.h"

namespace zarnfs {

// What a build tells an observer, for tests: kChunkTaken on the data thread
// when a chunk that another data file of the folder holds compared equal and
// is taken; kDataFileNamed in the commit, once the build's data file has its
// name and before the image has its own.
enum class BuildEvent { kChunkTaken, kDataFileNamed };
using BuildObserver = std::function<void(BuildEvent)>;

// Where a chunk's bytes are: a data file of the folder, by its data file
// number, the frame that holds them there (at `offset`, `storedLength`
// bytes stored by `codec` for `frameLength` bytes) and their place in it.
// A chunk of the build's own data file whose frame is not written yet has
// `pendingFrame` set and no offset.
struct ChunkInfo {
  Hash128 hash;
  uint32_t dataFile = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
  uint32_t storedLength = 0;
  uint32_t frameOffset = 0;
  uint32_t frameLength = 0;
  uint8_t codec = 0;
  uint64_t pendingFrame = kNoFrame;
  static constexpr uint64_t kNoFrame = ~uint64_t{0};
};

// How the build's data file is written: the level frames are compressed at
// (kLevelNone stores them as they are) and by how many of the store's own
// threads.
struct StoreSettings {
  int level = kLevelDefault;
  unsigned workers = 1;
};

// Chunks below kSmallChunk bytes (small files, the tails of large ones)
// share frames of up to kSharedFrame bytes, so that they compress together;
// a larger chunk is a frame of its own.
inline constexpr uint32_t kSmallChunk = 64u << 10;
inline constexpr uint32_t kSharedFrame = 256u << 10;
// The uncompressed bytes of the frames handed to the workers and not yet
// written, at most: what bounds the memory of compression. 8 MiB keeps 8
// workers busy with frames of 1 MiB and a best-level build of /usr/share
// under 128 MiB (16 MiB took it to 143 MiB, no faster).
inline constexpr size_t kFramesInFlight = 8u << 20;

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
  ChunkStore(const WideString& dataFolder, const BuildObserver* observer, const StoreSettings& settings = {});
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

  // Writes every frame gathered or in the workers' hands, so that every
  // chunk stored so far has its place (the data of a build before its
  // metadata is laid out).
  HRESULT Flush();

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
  HRESULT ReadFrame(const ChunkInfo& chunk, const uint8_t** bytes);

  // A frame of the build's data file being gathered, compressed or waiting
  // to be written, in the order made.
  struct Frame {
    uint64_t number = 0;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> chunks;  // into chunks_
    std::vector<uint8_t> compressed;
    Codec codec = Codec::kStored;
  };
  using FramePtr = std::shared_ptr<Frame>;
  HRESULT NewChunk(const PreparedChunk& chunk, uint32_t* index);
  FramePtr MakeFrame();
  HRESULT SubmitFrame(FramePtr frame);
  HRESULT WriteFrame(const Frame& frame);
  HRESULT WriteStored(const uint8_t* stored, uint32_t storedLength, uint32_t frameLength, Codec codec,
                      const uint32_t* chunks, size_t count);
  HRESULT WriteDone(bool wait);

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
  std::vector<uint8_t> frameBuffer_;
  FrameCodec codec_;  // the data thread's, to read frames back

  StoreSettings settings_;
  FramePtr open_;  // the shared frame being gathered
  uint64_t nextFrame_ = 0;
  std::unordered_map<uint64_t, FramePtr> pending_;  // by number: not written yet
  std::vector<std::unique_ptr<FrameCodec>> codecs_;  // one per worker
  // Last: its workers end before what they use.
  OrderedPool<FramePtr> pool_;
};

}  // namespace zarnfs
