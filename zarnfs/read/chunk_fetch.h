// The one place an image's chunk bytes come from, metadata blocks and data
// alike: a chunk is read whole from its data file and its content hash
// checked before any of its bytes is used; a chunk checked before is read in
// place. So what a chunk holds, and how it is stored, is known here only.
//
// Every const member may be called from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "zarnfs/data/data_file.h"
#include "zarnfs/format/errors.h"
#include "zarnfs/format/format.h"

namespace zarnfs {

// The frames decompressed last, so that the many small reads a mount makes
// of one frame decompress it once: least recently used first out, at most
// `capacity` bytes held (a frame larger than that is not kept).
class FrameCache {
 public:
  using Frame = std::shared_ptr<const std::vector<uint8_t>>;
  explicit FrameCache(size_t capacity) : capacity_(capacity) {}
  Frame Get(uint32_t dataFile, uint64_t offset);
  void Put(uint32_t dataFile, uint64_t offset, Frame frame);
  void Drop(uint32_t dataFile, uint64_t offset);

 private:
  struct Key {
    uint32_t dataFile;
    uint64_t offset;
    bool operator==(const Key& other) const { return dataFile == other.dataFile && offset == other.offset; }
  };
  struct KeyHasher {
    size_t operator()(const Key& key) const { return std::hash<uint64_t>()(key.offset * 31 + key.dataFile); }
  };
  using Order = std::list<std::pair<Key, Frame>>;

  const size_t capacity_;
  std::mutex lock_;  // guards what follows
  size_t held_ = 0;
  Order order_;  // most recent first
  std::unordered_map<Key, Order::iterator, KeyHasher> where_;
};

// The bytes of decompressed frames a reader keeps.
inline constexpr size_t kFrameCacheBytes = 32u << 20;

class ChunkFetch {
 public:
  // The image's data files by data file table index, null for one not
  // opened. Set once, at open, before any chunk is fetched.
  void SetDataFiles(std::vector<std::unique_ptr<DataFileReader>> dataFiles) { dataFiles_ = std::move(dataFiles); }
  const DataFileReader* DataFile(size_t index) const {
    return index < dataFiles_.size() ? dataFiles_[index].get() : nullptr;
  }
  // Whether `chunk` lies in the chunk area of its data file, which is open,
  // with sound frame fields.
  bool Holds(const ChunkRef& chunk) const;

  // Reads `chunk` whole into `whole` (chunk.length bytes), decompressing its
  // frame, and checks it against its content hash. kFileCorrupt when its data
  // file is not open, its frame cannot be read or decompressed, or its bytes
  // do not match; `*fault`, when given, then says which, in the words of the
  // damage log.
  HRESULT Fetch(const ChunkRef& chunk, uint8_t* whole, const char** fault = nullptr) const;
  // `n` bytes at `at` of a chunk that Fetch has found whole (its data file
  // open, `at + n` inside it).
  HRESULT ReadChecked(const ChunkRef& chunk, uint64_t at, uint8_t* out, size_t n) const;

 private:
  // The decompressed frame of `chunk` (from the cache, else read and
  // decompressed, and kept).
  HRESULT Frame(const ChunkRef& chunk, FrameCache::Frame* frame, const char** fault) const;

  std::vector<std::unique_ptr<DataFileReader>> dataFiles_;
  mutable FrameCache frames_{kFrameCacheBytes};
};

}  // namespace zarnfs
