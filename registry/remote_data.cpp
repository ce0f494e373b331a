#include "registry/remote_data.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>

namespace pelorin::registry {
namespace {

constexpr HRESULT kReadFailed = static_cast<HRESULT>(0x8007001Eu);  // ERROR_READ_FAULT
constexpr HRESULT kCorrupt = static_cast<HRESULT>(0x80070570u);    // ERROR_FILE_CORRUPT
// Windows of a data file fetched around a missing chunk: twice as large
// with each miss, up to kMaxWindow, and kWindowBytes of them kept.
constexpr uint64_t kFirstWindow = 256u << 10;
constexpr uint64_t kMaxWindow = 4u << 20;
constexpr uint64_t kWindowBytes = 256u << 20;

struct Window {
  uint64_t offset = 0;
  std::vector<uint8_t> bytes;
};

class RegistryDataFile : public zarnfs::DataFileBytes {
 public:
  RegistryDataFile(std::shared_ptr<RegistryClient> client, DataLayer layer, std::shared_ptr<ChunkCache> cache,
                   std::shared_ptr<FetchCounters> counters)
      : client_(std::move(client)), layer_(std::move(layer)), cache_(std::move(cache)),
        counters_(std::move(counters)) {}

  HRESULT Size(uint64_t* size) const override {
    *size = layer_.blob.size;
    return S_OK;
  }

  HRESULT ReadAt(uint64_t offset, void* buffer, size_t size) const override {
    if (offset > layer_.blob.size || layer_.blob.size - offset < size) return kCorrupt;
    std::vector<uint8_t> bytes;
    const Status status = Fetch(offset, size, &bytes);
    if (!status.ok()) return Report("bytes " + std::to_string(offset), status);
    std::memcpy(buffer, bytes.data(), size);
    return S_OK;
  }

  HRESULT ReadChunk(const zarnfs::ChunkPlace& chunk, uint64_t offset, void* buffer,
                    size_t size) const override {
    if (offset > chunk.length || chunk.length - offset < size) return kCorrupt;
    ChunkBytes bytes = cache_->Get(chunk.hash, chunk.length);
    if (bytes == nullptr) {
      const HRESULT hr = FetchChunk(chunk, &bytes);
      if (hr < 0) return hr;
      cache_->Put(chunk.hash, bytes);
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
    if (out->size() != length) return Failure(kDamaged, "the registry sent " + std::to_string(out->size()) + " of " + std::to_string(length) + " bytes");
    return Ok();
  }

  // The chunk from a window fetched before, or fetched now: the first miss
  // of a data file fetches the chunk alone (one file read costs that file's
  // chunks), later ones a window around it, larger as misses go on (a scan
  // of the tree costs few requests).
  HRESULT FetchChunk(const zarnfs::ChunkPlace& chunk, ChunkBytes* out) const {
    const uint64_t size = layer_.blob.size;
    if (chunk.offset > size || size - chunk.offset < chunk.length) return kCorrupt;
    const uint64_t end = chunk.offset + chunk.length;
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    uint64_t window = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = windows_.begin(); it != windows_.end(); ++it) {
        if (chunk.offset >= it->offset && end <= it->offset + it->bytes.size()) {
          const auto first = it->bytes.begin() + static_cast<ptrdiff_t>(chunk.offset - it->offset);
          bytes->assign(first, first + chunk.length);
          windows_.splice(windows_.begin(), windows_, it);
          break;
        }
      }
      if (bytes->empty()) {
        window = nextWindow_;
        nextWindow_ = nextWindow_ == 0 ? kFirstWindow : std::min(nextWindow_ * 2, kMaxWindow);
      }
    }
    if (bytes->empty()) {
      // Windows are aligned to their size, so they do not overlap.
      uint64_t first = chunk.offset;
      uint64_t last = end;
      if (window != 0) {
        first = chunk.offset / window * window;
        last = std::min(size, std::max(end, first + window));
      }
      Window fetched{first, {}};
      const Status status = Fetch(first, last - first, &fetched.bytes);
      if (!status.ok()) return Report("chunk " + HexOf(chunk.hash, 16), status);
      const auto at = fetched.bytes.begin() + static_cast<ptrdiff_t>(chunk.offset - first);
      bytes->assign(at, at + chunk.length);
      if (window != 0) Keep(std::move(fetched));
    }
    if (!zarnfs::ChunkHashMatches(bytes->data(), bytes->size(), chunk.hash)) {
      return Report("chunk " + HexOf(chunk.hash, 16),
                    Failure(kDamaged, "the registry sent other bytes than the chunk's hash names"));
    }
    *out = std::move(bytes);
    return S_OK;
  }

  void Keep(Window window) const {
    std::lock_guard<std::mutex> lock(mutex_);
    windowBytes_ += window.bytes.size();
    windows_.push_front(std::move(window));
    while (windowBytes_ > kWindowBytes && windows_.size() > 1) {
      windowBytes_ -= windows_.back().bytes.size();
      windows_.pop_back();
    }
  }

  std::shared_ptr<RegistryClient> client_;
  DataLayer layer_;
  std::shared_ptr<ChunkCache> cache_;
  std::shared_ptr<FetchCounters> counters_;
  mutable std::mutex mutex_;  // guards the windows
  mutable std::list<Window> windows_;  // most recently used first
  mutable uint64_t windowBytes_ = 0;
  mutable uint64_t nextWindow_ = 0;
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
    *file = std::make_unique<RegistryDataFile>(client_, layer, cache_, counters_);
    return S_OK;
  }
  return kNotFound;
}

}  // namespace pelorin::registry
