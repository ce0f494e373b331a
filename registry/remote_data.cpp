#include "registry/remote_data.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace pelorin::registry {
namespace {

constexpr HRESULT kReadFailed = static_cast<HRESULT>(0x8007001Eu);  // ERROR_READ_FAULT
constexpr HRESULT kCorrupt = static_cast<HRESULT>(0x80070570u);    // ERROR_FILE_CORRUPT
// The chunks fetched with a missing one: those of the aligned window of the
// data file around it, twice as large with each miss, up to kMaxWindow. The
// first miss fetches the chunk alone, so reading one file costs its chunks.
constexpr uint64_t kFirstWindow = 256u << 10;
constexpr uint64_t kMaxWindow = 4u << 20;

class RegistryDataFile : public zarnfs::DataFileBytes {
 public:
  RegistryDataFile(std::shared_ptr<RegistryClient> client, DataLayer layer, std::shared_ptr<ChunkCache> cache,
                   std::shared_ptr<FetchCounters> counters)
      : client_(std::move(client)), layer_(std::move(layer)), cache_(std::move(cache)),
        counters_(std::move(counters)) {}

  // Reads the data file's index, checked by the store against `id`; the
  // reader's own reads of it are then answered from what was fetched.
  HRESULT LoadIndex(const zarnfs::DataFileId& id) {
    const HRESULT hr = zarnfs::ListDataFileChunks(*this, &id, &chunks_);
    std::sort(chunks_.begin(), chunks_.end(),
              [](const zarnfs::ChunkPlace& a, const zarnfs::ChunkPlace& b) { return a.offset < b.offset; });
    return hr;
  }

  HRESULT Size(uint64_t* size) const override {
    *size = layer_.blob.size;
    return S_OK;
  }

  HRESULT ReadAt(uint64_t offset, void* buffer, size_t size) const override {
    if (offset > layer_.blob.size || layer_.blob.size - offset < size) return kCorrupt;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto known = readBefore_.find({offset, size});
      if (known != readBefore_.end()) {
        std::memcpy(buffer, known->second.data(), size);
        return S_OK;
      }
    }
    std::vector<uint8_t> bytes;
    const Status status = Fetch(offset, size, &bytes);
    if (!status.ok()) return Report("bytes at " + std::to_string(offset), status);
    std::memcpy(buffer, bytes.data(), size);
    std::lock_guard<std::mutex> lock(mutex_);
    readBefore_[{offset, size}] = std::move(bytes);
    return S_OK;
  }

  HRESULT ReadChunk(const zarnfs::ChunkPlace& chunk, uint64_t offset, void* buffer,
                    size_t size) const override {
    if (offset > chunk.length || chunk.length - offset < size) return kCorrupt;
    ChunkBytes bytes = cache_->Get(chunk.hash, chunk.length);
    // A chunk that another thread is fetching is waited for, not fetched
    // twice: the kernel asks for the pieces of one chunk at once.
    while (bytes == nullptr && WaitForFetchOf(chunk)) bytes = cache_->Get(chunk.hash, chunk.length);
    if (bytes == nullptr) {
      const HRESULT hr = FetchChunk(chunk, &bytes);
      if (hr < 0) return hr;
    }
    std::memcpy(buffer, bytes->data() + offset, size);
    return S_OK;
  }

 private:
  HRESULT Report(const std::string& what, const Status& status) const {
    ++counters_->failures;
    std::fprintf(stderr, "pelorin-registry: data file %s, %s: %s\n", layer_.id.c_str(), what.c_str(),
                 status.message.c_str());
    return status.code == kDamaged ? kCorrupt : kReadFailed;
  }

  Status Fetch(uint64_t offset, uint64_t length, std::vector<uint8_t>* out) const {
    out->clear();
    out->reserve(length);
    ++counters_->requests;
    Status status = client_->GetBlob(layer_.blob.digest, offset, length, [&](const char* data, size_t size) {
      if (out->size() + size > length) return false;
      out->insert(out->end(), data, data + size);
      return true;
    });
    counters_->bytes += out->size();
    if (!status.ok()) return status;
    if (out->size() != length) {
      return Failure(kDamaged, "the registry sent " + std::to_string(out->size()) + " of " +
                                   std::to_string(length) + " bytes");
    }
    return Ok();
  }

  // The index entries [first, last) to fetch for the missing `chunk`: the
  // chunk alone on the first miss, else the window around it.
  std::pair<size_t, size_t> ChunksToFetch(const zarnfs::ChunkPlace& chunk) const {
    auto it = std::lower_bound(chunks_.begin(), chunks_.end(), chunk.offset,
                               [](const zarnfs::ChunkPlace& c, uint64_t offset) { return c.offset < offset; });
    uint64_t window = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      window = nextWindow_;
      nextWindow_ = nextWindow_ == 0 ? kFirstWindow : std::min(nextWindow_ * 2, kMaxWindow);
    }
    if (it == chunks_.end() || it->offset != chunk.offset || it->length != chunk.length || window == 0) {
      return {0, 0};
    }
    const size_t at = static_cast<size_t>(it - chunks_.begin());
    const uint64_t start = chunk.offset / window * window;
    size_t first = at;
    while (first > 0 && chunks_[first - 1].offset >= start) --first;
    size_t last = at + 1;
    // Every chunk that starts in the window: each chunk is in one window of a size.
    while (last < chunks_.size() && chunks_[last].offset < start + window) ++last;
    return {first, last};
  }

  // Whether a fetch under way covers the chunk; it has ended on return.
  bool WaitForFetchOf(const zarnfs::ChunkPlace& chunk) const {
    std::unique_lock<std::mutex> lock(mutex_);
    auto covers = [&] {
      for (const auto& [start, end] : fetching_) {
        if (chunk.offset >= start && chunk.offset + chunk.length <= end) return true;
      }
      return false;
    };
    if (!covers()) return false;
    fetched_.wait(lock, [&] { return !covers(); });
    return true;
  }

  // Marks a range as being fetched for as long as it lives.
  class FetchClaim {
   public:
    FetchClaim(const RegistryDataFile& file, uint64_t start, uint64_t end) : file_(file), range_(start, end) {
      std::lock_guard<std::mutex> lock(file_.mutex_);
      file_.fetching_.push_back(range_);
    }
    ~FetchClaim() {
      {
        std::lock_guard<std::mutex> lock(file_.mutex_);
        auto it = std::find(file_.fetching_.begin(), file_.fetching_.end(), range_);
        if (it != file_.fetching_.end()) file_.fetching_.erase(it);
      }
      file_.fetched_.notify_all();
    }
    FetchClaim(const FetchClaim&) = delete;
    FetchClaim& operator=(const FetchClaim&) = delete;

   private:
    const RegistryDataFile& file_;
    std::pair<uint64_t, uint64_t> range_;
  };

  // Fetches the chunk (and the window around it), checks every chunk
  // against its hash and keeps it in the cache.
  HRESULT FetchChunk(const zarnfs::ChunkPlace& chunk, ChunkBytes* out) const {
    const uint64_t size = layer_.blob.size;
    if (chunk.offset > size || size - chunk.offset < chunk.length) return kCorrupt;
    auto [first, last] = ChunksToFetch(chunk);
    std::vector<zarnfs::ChunkPlace> wanted;
    if (first == last) {
      wanted.push_back(chunk);
    } else {
      wanted.assign(chunks_.begin() + static_cast<ptrdiff_t>(first), chunks_.begin() + static_cast<ptrdiff_t>(last));
    }
    const uint64_t start = wanted.front().offset;
    const uint64_t end = wanted.back().offset + wanted.back().length;
    FetchClaim claim(*this, start, end);
    std::vector<uint8_t> fetched;
    const Status status = Fetch(start, end - start, &fetched);
    if (!status.ok()) return Report("chunk " + HexOf(chunk.hash, 16), status);
    for (const zarnfs::ChunkPlace& place : wanted) {
      const bool asked = place.offset == chunk.offset && place.length == chunk.length;
      const uint8_t* at = fetched.data() + (place.offset - start);
      if (!zarnfs::ChunkHashMatches(at, place.length, asked ? chunk.hash : place.hash)) {
        if (!asked) continue;  // refused when it is asked for
        return Report("chunk " + HexOf(chunk.hash, 16),
                      Failure(kDamaged, "the registry sent other bytes than the chunk's hash names"));
      }
      auto bytes = std::make_shared<std::vector<uint8_t>>(at, at + place.length);
      cache_->Put(place.hash, bytes);
      if (asked) *out = std::move(bytes);
    }
    return S_OK;
  }

  std::shared_ptr<RegistryClient> client_;
  DataLayer layer_;
  std::shared_ptr<ChunkCache> cache_;
  std::shared_ptr<FetchCounters> counters_;
  std::vector<zarnfs::ChunkPlace> chunks_;  // the index, by offset; set before any read
  mutable std::mutex mutex_;  // guards what follows
  mutable std::map<std::pair<uint64_t, size_t>, std::vector<uint8_t>> readBefore_;  // header, footer, index
  mutable uint64_t nextWindow_ = 0;
  mutable std::vector<std::pair<uint64_t, uint64_t>> fetching_;  // ranges under way
  mutable std::condition_variable fetched_;  // a range is no longer under way
};

}  // namespace

RegistryDataFiles::RegistryDataFiles(std::shared_ptr<RegistryClient> client, std::vector<DataLayer> layers,
                                     std::shared_ptr<ChunkCache> cache)
    : client_(std::move(client)), layers_(std::move(layers)), cache_(std::move(cache)),
      counters_(std::make_shared<FetchCounters>()) {}

HRESULT RegistryDataFiles::Open(const zarnfs::DataFileId& id, std::unique_ptr<zarnfs::DataFileBytes>* file) const {
  const std::string hex = HexOf(id.bytes, sizeof id.bytes);
  for (const DataLayer& layer : layers_) {
    if (layer.id != hex) continue;
    auto opened = std::make_unique<RegistryDataFile>(client_, layer, cache_, counters_);
    const HRESULT hr = opened->LoadIndex(id);
    if (hr < 0) return hr;
    *file = std::move(opened);
    return S_OK;
  }
  return kNotFound;
}

}  // namespace pelorin::registry
