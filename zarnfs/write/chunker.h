// Cuts a stream into zero runs and data chunks, the data by its content: a
// cut falls where the last 64 bytes hash to a mark (a gear hash, as FastCDC
// has it, with normalized chunking), so that bytes inserted into or removed
// from a stream change only the chunks around them and the rest are found
// again by their hash.
//
// Zeros are found in aligned units of kZeroUnit bytes of the stream, as the
// writer has always found them: a unit of zeros (and the stream's last,
// shorter unit when it is zeros) is a zero run, which takes no space, and the
// data between zero runs is cut by content. The cuts depend on the stream's
// bytes alone, never on how they were handed over: the same stream in one
// piece, in 64 KiB writes or a byte at a time gives the same extents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/types.h"

namespace zarnfs {

// The sizes a data chunk is cut to. No cut falls before `minimum` bytes of a
// chunk; up to `average` bytes a mark is rare, after it common, so chunks
// gather near `average`; at `maximum` a chunk is cut whatever its content.
// The last chunk before a zero run or the stream's end may be shorter.
struct ChunkLimits {
  uint32_t minimum;
  uint32_t average;  // a power of two
  uint32_t maximum;  // at most kChunkSize
};
// The store's limits, chosen by measurement (bench/compression_choice.sh).
// Changing them changes where every stream is cut, so that new images share
// no chunk of a large file with images cut before.
inline constexpr ChunkLimits kChunkLimits = {64u << 10, 256u << 10, 1u << 20};
// 64 <= minimum < average < maximum <= kChunkSize, average a power of two.
bool IsValidChunkLimits(const ChunkLimits& limits);

// Where a chunker puts what it cuts, in stream order; a failure stops the
// chunker's call and is returned by it.
class ExtentSink {
 public:
  virtual ~ExtentSink() = default;
  // The next `size` bytes of the stream (1 .. limits.maximum), valid during
  // the call only.
  virtual HRESULT Data(const uint8_t* data, uint32_t size) = 0;
  // The next `length` bytes of the stream are zeros: whole units, or the
  // units and the stream's last, shorter one. Consecutive units come in one
  // call.
  virtual HRESULT Zeros(uint64_t length) = 0;
};

// One stream at a time, on one thread: Add its bytes in order, in pieces of
// any size, then Finish; the chunker is then ready for the next stream. It
// holds at most limits.maximum bytes of a chunk and one zero unit between
// calls. After a failure the stream is lost: the caller stops.
class Chunker {
 public:
  // `limits` must be valid (IsValidChunkLimits).
  explicit Chunker(ExtentSink* sink, const ChunkLimits& limits = kChunkLimits);
  Chunker(const Chunker&) = delete;
  Chunker& operator=(const Chunker&) = delete;

  HRESULT Add(const uint8_t* data, size_t size);
  // Hands over the rest of the stream.
  HRESULT Finish();

 private:
  HRESULT Units(const uint8_t* data, size_t size);
  HRESULT ScanData(const uint8_t* data, size_t size);
  size_t FindCut(const uint8_t* data, size_t size);
  HRESULT EmitChunk(const uint8_t* data, size_t size);
  HRESULT CutPending();
  HRESULT FlushZeros();

  ExtentSink* sink_;
  ChunkLimits limits_;
  uint64_t strictMask_;  // the mark before `average` bytes
  uint64_t easyMask_;    // and after
  // The chunk being cut: its bytes so far, and the hash of their last 64.
  std::vector<uint8_t> pending_;
  uint64_t hash_ = 0;
  // A zero unit being gathered from pieces that split it.
  std::vector<uint8_t> unit_;
  size_t unitFill_ = 0;
  // Zeros found and not yet handed over.
  uint64_t zeros_ = 0;
};

}  // namespace zarnfs
