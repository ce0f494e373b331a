#include "registry/remote_data.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace pelorin::registry {
namespace {

// The first misses of a data file fetch the chunk alone and need no index:
// a mount and the lookup and read of a few files cost their own chunks. The
// index (one entry per chunk: megabytes for a large tree) is fetched at the
// miss after these, when the reads look like more than a few files.
constexpr uint64_t kMissesAlone = 24;
// An index that could not be fetched is tried again at a later miss, this
// many times in all.
constexpr int kIndexTries = 3;
// The chunks fetched with a missing one from then on: those of the aligned
// window of the data file around it, twice as large with each miss, up to
// kMaxWindow.
constexpr uint64_t kFirstWindow = 256u << 10;
constexpr uint64_t kMaxWindow = 4u << 20;
// Once two neighbouring windows of that size were read (a scan), the next
// few are fetched in the background, several at once, so that the scan finds
// them in the cache's memory tier (which holds more than this).
constexpr uint64_t kWindowsAhead = 6;
constexpr size_t kReadAheadThreads = 4;
// Reads of the data file this size or smaller (its header and footer) are
// kept to answer the same read again; the index is not kept as it came.
constexpr size_t kKeptRead = 4096;

// A few threads that run posted tasks; the ones not started when it ends
// are dropped, the running ones finished.
class Workers {
 public:
  explicit Workers(size_t count) {
    for (size_t i = 0; i < count; ++i) threads_.emplace_back([this] { Run(); });
  }
  ~Workers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    posted_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  void Post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    posted_.notify_one();
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        posted_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
        if (stop_) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;  // guards what follows
  std::condition_variable posted_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

class RegistryDataFile : public zarnfs::DataFileBytes {
 public:
  RegistryDataFile(std::shared_ptr<RegistryClient> client, DataLayer layer, std::shared_ptr<ChunkCache> cache,
                   std::shared_ptr<FetchCounters> counters, const zarnfs::DataFileId& id)
      : client_(std::move(client)), layer_(std::move(layer)), cache_(std::move(cache)),
        counters_(std::move(counters)), id_(id) {}

  // Each stored frame is checked against its hash as it is fetched, and the
  // reader checks what it decompresses: the reader needs no index.
  bool ChecksEachChunk() const override { return true; }

  HRESULT Size(uint64_t* size) const override {
    *size = layer_.blob.size;
    return S_OK;
  }

  HRESULT ReadAt(uint64_t offset, void* buffer, size_t size) const override {
    if (offset > layer_.blob.size || layer_.blob.size - offset < size) return kDamaged;
    if (size > kKeptRead) {
      std::vector<uint8_t> bytes;
      const Status status = Fetch(offset, size, &bytes);
      if (!status.ok()) return Report("bytes at " + std::to_string(offset), status);
      std::memcpy(buffer, bytes.data(), size);
      return S_OK;
    }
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
    if (offset > chunk.length || chunk.length - offset < size) return kDamaged;
    ChunkBytes bytes = cache_->Get(chunk.hash, chunk.length, chunk.hashed);
    // A chunk that another thread is fetching is waited for, not fetched
    // twice: the kernel asks for the pieces of one chunk at once.
    while (bytes == nullptr && WaitForFetchOf(chunk)) bytes = cache_->Get(chunk.hash, chunk.length, chunk.hashed);
    if (bytes == nullptr) {
      const HRESULT hr = FetchChunk(chunk, &bytes);
      if (hr < 0) return hr;
    }
    std::memcpy(buffer, bytes->data() + offset, size);
    ReadAheadOf(chunk.offset);
    return S_OK;
  }

  // A frame the reader could not use leaves the cache, so that a read again
  // fetches it again: the registry may have sent other bytes once.
  void Refused(const zarnfs::ChunkPlace& frame) const override {
    if (!frame.hashed) cache_->Drop(frame.hash);
  }

 private:
  HRESULT Report(const std::string& what, const Status& status) const {
    ++counters_->failures;
    std::fprintf(stderr, "pelorin-registry: data file %s, %s: %s\n", layer_.id.c_str(), what.c_str(),
                 status.message.c_str());
    // The reader hands damage on as damage; anything else failed the read.
    return status.code == kDamaged ? kDamaged : kReadFailed;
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

  // The index entries [first, last) of the chunks that start in the window
  // [start, start + window).
  std::pair<size_t, size_t> WindowChunks(uint64_t start, uint64_t window) const {
    auto it = std::lower_bound(chunks_.begin(), chunks_.end(), start,
                               [](const zarnfs::ChunkPlace& c, uint64_t offset) { return c.offset < offset; });
    size_t last = static_cast<size_t>(it - chunks_.begin());
    const size_t first = last;
    while (last < chunks_.size() && chunks_[last].offset < start + window) ++last;
    return {first, last};
  }

  // Whether the index is there to place windows by: it is fetched and
  // checked against the data file's id once, by one thread (the others go
  // on fetching chunks alone meanwhile). An index that is not the data
  // file's own is not tried again: its chunks are then fetched alone, each
  // still checked. One that could not be fetched is tried at a later miss,
  // up to kIndexTries times.
  bool IndexLoaded() const {
    if (indexLoaded_.load(std::memory_order_acquire)) return true;
    std::unique_lock<std::mutex> lock(indexMutex_, std::try_to_lock);
    if (!lock.owns_lock() || indexRefused_) return false;
    if (indexLoaded_.load(std::memory_order_relaxed)) return true;
    const uint64_t failuresBefore = counters_->failures.load();
    std::vector<zarnfs::ChunkPlace> chunks;
    if (zarnfs::ListDataFileChunks(*this, &id_, &chunks) < 0) {
      // A fetch that failed has said so (and counted itself); what came
      // whole and was refused is damage.
      const bool damaged = counters_->failures.load() == failuresBefore;
      if (damaged || ++indexTries_ >= kIndexTries) {
        indexRefused_ = true;
        ++counters_->failures;
        std::fprintf(stderr, "pelorin-registry: data file %s, index: %s; its chunks are fetched one by one\n",
                     layer_.id.c_str(), damaged ? "damaged" : "not fetched");
      }
      return false;
    }
    std::sort(chunks.begin(), chunks.end(),
              [](const zarnfs::ChunkPlace& a, const zarnfs::ChunkPlace& b) { return a.offset < b.offset; });
    chunks_ = std::move(chunks);
    indexLoaded_.store(true, std::memory_order_release);
    return true;
  }

  // The index entries [first, last) to fetch for the missing `chunk`: the
  // chunk alone on the first misses, else the window around it.
  std::pair<size_t, size_t> ChunksToFetch(const zarnfs::ChunkPlace& chunk) const {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (++misses_ <= kMissesAlone) return {0, 0};
    }
    if (!IndexLoaded()) return {0, 0};
    auto it = std::lower_bound(chunks_.begin(), chunks_.end(), chunk.offset,
                               [](const zarnfs::ChunkPlace& c, uint64_t offset) { return c.offset < offset; });
    uint64_t window = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      window = nextWindow_;
      nextWindow_ = std::min(nextWindow_ * 2, kMaxWindow);
      if (window == kMaxWindow) windowsTaken_.insert(chunk.offset / window * window);
    }
    if (it == chunks_.end() || it->offset != chunk.offset || it->length != chunk.length) {
      return {0, 0};
    }
    // Every chunk that starts in the window: each chunk is in one window of a size.
    return WindowChunks(chunk.offset / window * window, window);
  }

  // After a read at `offset` in a window whose predecessor was read too: the
  // windows ahead that nobody took yet, to the workers.
  void ReadAheadOf(uint64_t offset) const {
    if (!indexLoaded_.load(std::memory_order_acquire)) return;
    const uint64_t at = offset / kMaxWindow * kMaxWindow;
    std::vector<std::pair<size_t, size_t>> posted;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (at < kMaxWindow || windowsTaken_.count(at) == 0 || windowsTaken_.count(at - kMaxWindow) == 0) return;
      for (uint64_t k = 1; k <= kWindowsAhead; ++k) {
        const uint64_t start = at + k * kMaxWindow;
        if (start >= layer_.blob.size) break;
        if (!windowsTaken_.insert(start).second) continue;
        const auto [first, last] = WindowChunks(start, kMaxWindow);
        if (first == last) continue;
        // Claimed now, so that a read of it waits rather than fetches it again.
        fetching_.emplace_back(chunks_[first].offset, chunks_[last - 1].offset + chunks_[last - 1].length);
        posted.emplace_back(first, last);
      }
      if (posted.empty()) return;
      if (workers_ == nullptr) workers_ = std::make_unique<Workers>(kReadAheadThreads);
    }
    for (const auto& [first, last] : posted) {
      workers_->Post([this, first = first, last = last] {
        ChunkBytes unused;
        FetchRange(first, last, nullptr, &unused);
        Release({chunks_[first].offset, chunks_[last - 1].offset + chunks_[last - 1].length});
      });
    }
  }

  void Release(std::pair<uint64_t, uint64_t> range) const {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = std::find(fetching_.begin(), fetching_.end(), range);
      if (it != fetching_.end()) fetching_.erase(it);
    }
    fetched_.notify_all();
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
    ~FetchClaim() { file_.Release(range_); }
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
    if (chunk.offset > size || size - chunk.offset < chunk.length) return kDamaged;
    const auto [first, last] = ChunksToFetch(chunk);
    if (first == last) {
      FetchClaim claim(*this, chunk.offset, chunk.offset + chunk.length);
      return FetchRange(chunk, &chunk, 1, &chunk, out);
    }
    FetchClaim claim(*this, chunks_[first].offset, chunks_[last - 1].offset + chunks_[last - 1].length);
    return FetchRange(first, last, &chunk, out);
  }

  HRESULT FetchRange(size_t first, size_t last, const zarnfs::ChunkPlace* asked, ChunkBytes* out) const {
    return FetchRange(chunks_[first], chunks_.data() + first, last - first, asked, out);
  }

  // One request for `count` neighbouring frames from `places`; each one that
  // matches its hash is cached, and each compressed one as it came (the
  // reader checks its chunks once decompressed, and refuses it damaged).
  // `asked` (when set) must match: it is `*out`.
  HRESULT FetchRange(const zarnfs::ChunkPlace& front, const zarnfs::ChunkPlace* places, size_t count,
                     const zarnfs::ChunkPlace* asked, ChunkBytes* out) const {
    const uint64_t start = front.offset;
    const uint64_t end = places[count - 1].offset + places[count - 1].length;
    std::vector<uint8_t> fetched;
    const std::string what = "chunk " + HexOf((asked != nullptr ? asked : &front)->hash, 16);
    const Status status = Fetch(start, end - start, &fetched);
    if (!status.ok()) return asked != nullptr ? Report(what, status) : kReadFailed;
    for (size_t i = 0; i < count; ++i) {
      const zarnfs::ChunkPlace& place = places[i];
      const bool isAsked = asked != nullptr && place.offset == asked->offset && place.length == asked->length;
      const uint8_t* at = fetched.data() + (place.offset - start);
      const zarnfs::ChunkPlace& named = isAsked ? *asked : place;
      if (named.hashed && !zarnfs::ChunkHashMatches(at, place.length, named.hash)) {
        if (!isAsked) continue;  // refused when it is asked for
        return Report(what, Failure(kDamaged, "the registry sent other bytes than the chunk's hash names"));
      }
      auto bytes = std::make_shared<std::vector<uint8_t>>(at, at + place.length);
      cache_->Put(place.hash, bytes);
      if (isAsked) *out = std::move(bytes);
    }
    return S_OK;
  }

  std::shared_ptr<RegistryClient> client_;
  DataLayer layer_;
  std::shared_ptr<ChunkCache> cache_;
  std::shared_ptr<FetchCounters> counters_;
  const zarnfs::DataFileId id_;
  mutable std::mutex indexMutex_;  // held by the thread that fetches the index
  mutable bool indexRefused_ = false;  // under indexMutex_
  mutable int indexTries_ = 0;  // failed fetches of the index, under indexMutex_
  // The index, by offset: set once, under indexMutex_, before indexLoaded_.
  mutable std::vector<zarnfs::ChunkPlace> chunks_;
  mutable std::atomic<bool> indexLoaded_{false};
  mutable std::mutex mutex_;  // guards what follows
  mutable std::map<std::pair<uint64_t, size_t>, std::vector<uint8_t>> readBefore_;  // header, footer
  mutable uint64_t misses_ = 0;
  mutable uint64_t nextWindow_ = kFirstWindow;
  mutable std::vector<std::pair<uint64_t, uint64_t>> fetching_;  // ranges under way
  mutable std::condition_variable fetched_;  // a range is no longer under way
  mutable std::set<uint64_t> windowsTaken_;  // starts of the largest windows fetched or posted
  // Last: it ends (finishing what it runs) before the rest of the file.
  mutable std::unique_ptr<Workers> workers_;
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
    // Nothing is fetched yet: the reader asks for the header and footer,
    // and the index waits until reads want windows.
    *file = std::make_unique<RegistryDataFile>(client_, layer, cache_, counters_, id);
    return S_OK;
  }
  return kNotFound;
}

}  // namespace pelorin::registry
