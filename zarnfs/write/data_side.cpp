/*
 * Turns the pieces of one stream at a time into extents. StorePiece opens a stream and feeds the
 * chunker, which calls back with data or zero runs; these append extents and grow the open
 * stream's size. EndStreams must follow the last piece, since the chunker may still hold data.
 */
#include "zarnfs/write/data_side.h"

#include <algorithm>
#include <cstring>

#include "zarnfs/format/errors.h"

namespace zarnfs {
// Any number past the table, kNone included, gets one shared empty stream.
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

HRESULT DataSide::StorePiece(uint32_t stream, const uint8_t* data, uint32_t length, bool first) {
  HRESULT hr;
  if (first) {
    // The chunker's remaining output belongs to the previous stream, so it must come out before
    // open_ moves.
    if (open_ != nullptr && FAILED(hr = chunker_.Finish())) return hr;
    if (extents_.size() >= kNone) return kArithmeticOverflow;
    // Numbers skipped over get empty streams.
    if (stream >= streams_.size()) streams_.resize(size_t{stream} + 1);
    open_ = &streams_[stream];
    *open_ = StreamData{0, static_cast<uint32_t>(extents_.size()), 0};
  }
  return chunker_.Add(data, length);
}

HRESULT DataSide::EndStreams() {
  HRESULT hr;
  if (open_ != nullptr && FAILED(hr = chunker_.Finish())) return hr;
  open_ = nullptr;
  return chunks_.Flush();
}

// The open stream's extents are the last ones of the table.
HRESULT DataSide::AppendExtent(const Extent& extent) {
  if (extents_.size() >= kNone) return kArithmeticOverflow;
  extents_.push_back(extent);
  ++open_->extentCount;
  return S_OK;
}

HRESULT DataSide::AppendZeros(uint64_t length) {
  // The count check keeps a run from lengthening the previous stream's last extent. Zeros of 4096
  // then 8192 become one extent of 12288.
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
