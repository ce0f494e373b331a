#include "zarnfs/write/data_side.h"

#include <algorithm>
#include <cstring>

#include "zarnfs/format/errors.h"

namespace zarnfs {
namespace {

bool IsZero(const uint8_t* p, size_t n) {
  if (n == 0) return true;
  if (p[0] != 0 || p[n - 1] != 0) return false;
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    uint64_t w[8];
    std::memcpy(w, p + i, sizeof w);
    if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) != 0) return false;
  }
  for (; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

}  // namespace

const StreamData& DataSide::Stream(uint32_t stream) const {
  static const StreamData kEmpty;
  return stream < streams_.size() ? streams_[stream] : kEmpty;
}

HRESULT DataSide::AddStream(uint64_t size, const std::vector<Extent>& extents, uint32_t* stream) {
  if (extents_.size() + extents.size() >= kNone || streams_.size() >= kNone) return kArithmeticOverflow;
  streams_.push_back(StreamData{size, static_cast<uint32_t>(extents_.size()), static_cast<uint32_t>(extents.size())});
  extents_.insert(extents_.end(), extents.begin(), extents.end());
  *stream = static_cast<uint32_t>(streams_.size() - 1);
  return S_OK;
}

// Zero runs are found in aligned units of kZeroUnit: a piece ends at a
// multiple of kChunkSize in its stream, so the units of a stream's pieces
// line up with its own.
void DataSide::Cut(const uint8_t* data, uint32_t length, std::vector<Run>* runs) {
  runs->clear();
  for (uint32_t at = 0; at < length; at += kZeroUnit) {
    const uint32_t n = std::min<uint32_t>(kZeroUnit, length - at);
    const bool zeros = IsZero(data + at, n);
    if (!runs->empty() && runs->back().zeros == zeros) {
      runs->back().length += n;
    } else {
      runs->push_back(Run{at, n, zeros});
    }
  }
}

HRESULT DataSide::StorePiece(uint32_t stream, const uint8_t* data, uint32_t length, bool first) {
  if (first) {
    if (extents_.size() >= kNone) return kArithmeticOverflow;
    if (stream >= streams_.size()) streams_.resize(size_t{stream} + 1);
    open_ = &streams_[stream];
    *open_ = StreamData{0, static_cast<uint32_t>(extents_.size()), 0};
  }
  Cut(data, length, &runs_);
  for (const Run& run : runs_) {
    const HRESULT hr = run.zeros ? AppendZeros(run.length) : StoreData(PrepareChunk(data + run.offset, run.length));
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// The open stream's extents are the last ones of the table.
HRESULT DataSide::AppendExtent(const Extent& extent) {
  if (extents_.size() >= kNone) return kArithmeticOverflow;
  extents_.push_back(extent);
  ++open_->extentCount;
  return S_OK;
}

HRESULT DataSide::AppendZeros(uint64_t length) {
  if (open_->extentCount != 0 && extents_.back().chunk == kNone) {
    extents_.back().length += length;
  } else {
    const HRESULT hr = AppendExtent({length, kNone});
    if (FAILED(hr)) return hr;
  }
  open_->size += length;
  return S_OK;
}

HRESULT DataSide::StoreData(const PreparedChunk& chunk) {
  uint32_t index = kNone;
  HRESULT hr = chunks_.Store(chunk, ChunkStore::Share::kAny, &index);
  if (FAILED(hr) || FAILED(hr = AppendExtent({chunk.size, index}))) return hr;
  open_->size += chunk.size;
  return S_OK;
}

}  // namespace zarnfs
