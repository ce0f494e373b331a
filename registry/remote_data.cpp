#include "registry/remote_data.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace pelorin::registry {
namespace {

constexpr HRESULT kReadFailed = static_cast<HRESULT>(0x8007001Eu);  // ERROR_READ_FAULT
constexpr HRESULT kCorrupt = static_cast<HRESULT>(0x80070570u);    // ERROR_FILE_CORRUPT
// Reads in order fetch ahead: twice as much each time, up to this.
constexpr uint64_t kFirstWindow = 1u << 20;
constexpr uint64_t kMaxWindow = 8u << 20;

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

  // The chunk from what was fetched ahead, or fetched now: alone, or with
  // what follows when the reads go through the file in order.
  HRESULT FetchChunk(const zarnfs::ChunkPlace& chunk, ChunkBytes* out) const {
    const uint64_t end = chunk.offset + chunk.length;
    if (chunk.offset > layer_.blob.size || layer_.blob.size - chunk.offset < chunk.length) return kCorrupt;
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    uint64_t window = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (chunk.offset >= aheadOffset_ && end <= aheadOffset_ + ahead_.size()) {
        const auto first = ahead_.begin() + static_cast<ptrdiff_t>(chunk.offset - aheadOffset_);
        bytes->assign(first, first + chunk.length);
      } else if (!ahead_.empty() && chunk.offset == aheadOffset_ + ahead_.size()) {
        window = nextWindow_;
        nextWindow_ = std::min(nextWindow_ * 2, kMaxWindow);
      } else {
        nextWindow_ = kFirstWindow;
      }
    }
    if (bytes->empty()) {
      const uint64_t length = std::min(std::max<uint64_t>(chunk.length, window), layer_.blob.size - chunk.offset);
      std::vector<uint8_t> fetched;
      const Status status = Fetch(chunk.offset, length, &fetched);
      if (!status.ok()) return Report("chunk " + HexOf(chunk.hash, 16), status);
      bytes->assign(fetched.begin(), fetched.begin() + chunk.length);
      std::lock_guard<std::mutex> lock(mutex_);
      aheadOffset_ = chunk.offset;
      ahead_ = std::move(fetched);
    }
    if (!zarnfs::ChunkHashMatches(bytes->data(), bytes->size(), chunk.hash)) {
      return Report("chunk " + HexOf(chunk.hash, 16), Failure(kDamaged, "the registry sent other bytes than the chunk's hash names"));
    }
    *out = std::move(bytes);
    return S_OK;
  }

  std::shared_ptr<RegistryClient> client_;
  DataLayer layer_;
  std::shared_ptr<ChunkCache> cache_;
  std::shared_ptr<FetchCounters> counters_;
  mutable std::mutex mutex_;  // guards what was fetched ahead
  mutable uint64_t aheadOffset_ = 0;
  mutable std::vector<uint8_t> ahead_;
  mutable uint64_t nextWindow_ = kFirstWindow;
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
