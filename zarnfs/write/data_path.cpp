// The data path of a stream: the caller's bytes gather in pieces (up to each
// multiple of the chunk size in the stream, or its end), which the data side
// stores on the data thread.
#include <algorithm>
#include <cstring>

#include "zarnfs/format/errors.h"
#include "zarnfs/write/image_writer.h"

namespace zarnfs {
namespace {

constexpr uint32_t kMaxWrite = 65536;
constexpr uint64_t kProgressStep = 1u << 20;

}  // namespace

HRESULT ImageWriter::Write(StreamWriter* stream, const void* buffer, uint32_t size) {
  if (stream != openStream_) return kInvalidHandle;
  if (size == 0 || size > kMaxWrite || buffer == nullptr) return kInvalidParameter;
  if (stream->named == nullptr && stream->file == kNone) return kInvalidParameter;
  if (FAILED(failure_)) return failure_;
  if (FAILED(failure_ = pipeline_->Failure())) return failure_;
  if (kMaxStreamSize - stream->accepted < size) return kArithmeticOverflow;
  if (stream->stream == kNone) {
    const uint32_t number = pipeline_->BeginStream();
    if (number == kNone) return kArithmeticOverflow;
    stream->stream = number;
    if (stream->named != nullptr) {
      stream->named->stream = number;
    } else {
      records_[stream->file].contents = number;
    }
  }
  const auto* in = static_cast<const uint8_t*>(buffer);
  uint32_t left = size;
  while (left > 0) {
    const uint32_t inPiece = static_cast<uint32_t>(stream->accepted % kChunkSize);
    const uint32_t n = std::min<uint32_t>(left, kChunkSize - inPiece);
    // A new piece is expected to reach the stream's size or the chunk's end.
    const uint64_t rest = stream->expectedSize > stream->accepted ? stream->expectedSize - stream->accepted : 0;
    const uint32_t expected = static_cast<uint32_t>(std::min<uint64_t>(kChunkSize, std::max<uint64_t>(rest, n)));
    pipeline_->Add(in, n, expected);
    stream->accepted += n;
    in += n;
    left -= n;
    if (stream->accepted % kChunkSize == 0) pipeline_->EndPiece();
  }
  bytesWritten_ += size;
  if (bytesWritten_ - bytesReported_ >= kProgressStep) return ReportProgress();
  return S_OK;
}

void ImageWriter::CloseStream(StreamWriter* stream) {
  if (stream != openStream_) return;
  pipeline_->EndPiece();
  openStream_ = nullptr;
  delete stream;
}

}  // namespace zarnfs
