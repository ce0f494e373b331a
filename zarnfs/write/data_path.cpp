// The data path of a stream: the caller's bytes gather in pieces (up to each
// multiple of the chunk size in the stream, or its end), which the data
// thread cuts into zero runs, which cost no space, and data chunks, which are
// hashed and stored once per directory.
#include <algorithm>
#include <cstring>

#include "zarnfs/format/errors.h"
#include "zarnfs/write/image_writer.h"

namespace zarnfs {
namespace {

constexpr uint32_t kMaxWrite = 65536;
constexpr uint64_t kProgressStep = 1u << 20;
constexpr size_t kZeroUnitsPerChunk = kChunkSize / kZeroUnit;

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

HRESULT ImageWriter::Write(StreamWriter* stream, const void* buffer, uint32_t size) {
  if (stream != openStream_) return kInvalidHandle;
  if (size == 0 || size > kMaxWrite || buffer == nullptr) return kInvalidParameter;
  if (stream->target == nullptr && stream->file == kNone) return kInvalidParameter;
  if (FAILED(failure_)) return failure_;
  if (FAILED(failure_ = pipeline_.Failure())) return failure_;
  if (kMaxStreamSize - stream->accepted < size) return kArithmeticOverflow;
  if (!stream->begun) {
    if (stream->target == nullptr) {
      fileData_.emplace_back();
      records_[stream->file].contents = static_cast<uint32_t>(fileData_.size() - 1);
      stream->target = &fileData_.back();
    }
    pipeline_.BeginStream(stream->target);
    stream->begun = true;
  }
  const auto* in = static_cast<const uint8_t*>(buffer);
  uint32_t left = size;
  while (left > 0) {
    const uint32_t inPiece = static_cast<uint32_t>(stream->accepted % kChunkSize);
    const uint32_t n = std::min<uint32_t>(left, kChunkSize - inPiece);
    // A new piece is expected to reach the stream's size or the chunk's end.
    const uint64_t rest = stream->expectedSize > stream->accepted ? stream->expectedSize - stream->accepted : 0;
    const uint32_t expected = static_cast<uint32_t>(std::min<uint64_t>(kChunkSize, std::max<uint64_t>(rest, n)));
    pipeline_.Add(in, n, expected);
    stream->accepted += n;
    in += n;
    left -= n;
    if (stream->accepted % kChunkSize == 0) pipeline_.EndPiece();
  }
  bytesWritten_ += size;
  if (bytesWritten_ - bytesReported_ >= kProgressStep) return ReportProgress();
  return S_OK;
}

void ImageWriter::CloseStream(StreamWriter* stream) {
  if (stream != openStream_) return;
  pipeline_.EndPiece();
  openStream_ = nullptr;
  delete stream;
}

HRESULT ImageWriter::StorePiece(StreamData* target, const uint8_t* data, uint32_t length, bool first) {
  if (first) {
    if (extents_.size() >= kNone) return kArithmeticOverflow;
    target->firstExtent = static_cast<uint32_t>(extents_.size());
    target->extentCount = 0;
    target->size = 0;
  }
  pieceTarget_ = target;
  return CutPiece(data, length);
}

HRESULT ImageWriter::CutPiece(const uint8_t* data, size_t length) {
  bool zero[kZeroUnitsPerChunk];
  const size_t blocks = (length + kZeroUnit - 1) / kZeroUnit;
  for (size_t b = 0; b < blocks; ++b) {
    const size_t start = b * kZeroUnit;
    zero[b] = IsZero(data + start, std::min<size_t>(kZeroUnit, length - start));
  }
  size_t b = 0;
  while (b < blocks) {
    size_t end = b + 1;
    while (end < blocks && zero[end] == zero[b]) ++end;
    const size_t start = b * kZeroUnit;
    const size_t stop = std::min<size_t>(end * kZeroUnit, length);
    const HRESULT hr = zero[b] ? AppendZeros(stop - start)
                               : StoreData(data + start, static_cast<uint32_t>(stop - start));
    if (FAILED(hr)) return hr;
    b = end;
  }
  return S_OK;
}

// The open stream's extents are the last ones of the table.
HRESULT ImageWriter::AppendExtent(const Extent& extent) {
  if (extents_.size() >= kNone) return kArithmeticOverflow;
  extents_.push_back(extent);
  ++pieceTarget_->extentCount;
  return S_OK;
}

HRESULT ImageWriter::AppendZeros(uint64_t length) {
  StreamData& target = *pieceTarget_;
  if (target.extentCount != 0 && extents_.back().chunk == kNone) {
    extents_.back().length += length;
  } else {
    const HRESULT hr = AppendExtent({length, kNone});
    if (FAILED(hr)) return hr;
  }
  target.size += length;
  return S_OK;
}

HRESULT ImageWriter::StoreData(const uint8_t* data, uint32_t size) {
  uint32_t index = kNone;
  HRESULT hr = StoreChunk(data, size, &index);
  if (FAILED(hr) || FAILED(hr = AppendExtent({size, index}))) return hr;
  pieceTarget_->size += size;
  return S_OK;
}

// A chunk already stored with the same bytes is taken; else the bytes go to
// the build's data file. Metadata blocks (`share` false) are taken only from
// data files the image uses for its data anyway: a block shared with any
// other would keep that whole file alive.
HRESULT ImageWriter::StoreChunk(const uint8_t* data, uint32_t size, uint32_t* index, bool share) {
  const Hash128 hash = HashContent(data, size);
  HRESULT hr;
  uint32_t known = FindChunk(hash);
  if (!share && known != kNone &&
      (chunks_[known].dataFile >= blockDataFiles_.size() || blockDataFiles_[chunks_[known].dataFile] == 0)) {
    known = kNone;
  }
  if (known != kNone) {
    bool same = false;
    const ChunkInfo& chunk = chunks_[known];
    if (chunk.length == size && SUCCEEDED(SameBytes(chunk, data, &same)) && same) {
      *index = known;
      if (!dataFiles_[chunk.dataFile].isNew) Tell(BuildEvent::kChunkTaken);
      return S_OK;
    }
  }
  if (newDataFile_ == kNone) {
    if (FAILED(hr = newFile_.Create(dataFolder_))) return hr;
    dataFiles_.push_back(KnownDataFile{DataFileRef{}, true, nullptr, nullptr});
    newDataFile_ = static_cast<uint32_t>(dataFiles_.size() - 1);
  }
  ChunkInfo chunk;
  chunk.hash = hash;
  chunk.dataFile = newDataFile_;
  chunk.length = size;
  if (FAILED(hr = newFile_.Append(data, size, hash, &chunk.offset))) return hr;
  chunks_.push_back(chunk);
  *index = static_cast<uint32_t>(chunks_.size() - 1);
  if (share) PutChunk(hash, *index);  // a later match is looked for in the newest
  return S_OK;
}

// Identical hashes are not taken on trust: the stored bytes must match.
HRESULT ImageWriter::SameBytes(const ChunkInfo& chunk, const uint8_t* data, bool* same) {
  *same = false;
  if (compareBuffer_.size() < chunk.length) compareBuffer_.resize(chunk.length);
  KnownDataFile& slot = dataFiles_[chunk.dataFile];
  HRESULT hr;
  if (slot.isNew) {
    hr = newFile_.ReadAt(chunk.offset, compareBuffer_.data(), chunk.length);
  } else {
    if (slot.lent == nullptr && slot.reader == nullptr) {
      auto reader = std::make_unique<DataFileReader>();
      if (FAILED(hr = reader->Open(JoinPath(dataFolder_, DataFileName(slot.id)), &slot.id))) return hr;
      slot.reader = std::move(reader);
    }
    const DataFileReader& reader = slot.lent != nullptr ? *slot.lent : *slot.reader;
    if (chunk.offset > reader.dataEnd() || reader.dataEnd() - chunk.offset < chunk.length) {
      return kFileCorrupt;
    }
    hr = reader.ReadAt(chunk.offset, compareBuffer_.data(), chunk.length);
  }
  if (FAILED(hr)) return hr;
  *same = std::memcmp(compareBuffer_.data(), data, chunk.length) == 0;
  return S_OK;
}

}  // namespace zarnfs
