// What the data thread owns: the chunk store, the extents of every stream
// and the table of streams.
//
// The data pipeline (zarnfs/write/data_pipeline.h) owns the data side from
// its construction on and hands it to the caller's thread only after Drain;
// before that, during Start, the writer fills it with what a base taken
// whole brings. Streams are named by number, in the order they begin, so
// that nothing the data thread writes is shared with the tree.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "zarnfs/format/format.h"
#include "zarnfs/write/chunk_store.h"
#include "zarnfs/write/chunker.h"
#include "zarnfs/write/data_pipeline.h"

namespace zarnfs {

struct Extent {
  uint64_t length = 0;
  uint32_t chunk = kNone;  // index into the chunk store; kNone: zeros
};

// A stream's extents lie back to back in the extent table (a stream is
// stored while no other is, so its extents are appended in one run).
struct StreamData {
  uint64_t size = 0;
  uint32_t firstExtent = 0;
  uint32_t extentCount = 0;
};

class DataSide final : public PieceSink, private ExtentSink {
 public:
  DataSide(const WideString& dataFolder, const BuildObserver* observer, const StoreSettings& settings = {})
      : chunks_(dataFolder, observer, settings), chunker_(this) {}

  // Hands the piece to the chunker of its stream, which cuts zero runs
  // (they cost no space) and chunks of the data between them by content;
  // each chunk is prepared (PrepareChunk) and stored. A stream's last chunk
  // is stored when the next stream begins, or at EndStreams.
  HRESULT StorePiece(uint32_t stream, const uint8_t* data, uint32_t length, bool first) override;
  // The stream open is complete, and every chunk stored has its place in
  // the build's data file: what the metadata needs.
  HRESULT EndStreams();

  // Before the pipeline takes the side: a stream of a base taken whole, with
  // its extents as they are.
  HRESULT AddStream(uint64_t size, const std::vector<Extent>& extents, uint32_t* stream);
  uint32_t StreamCount() const { return static_cast<uint32_t>(streams_.size()); }

  // Stream `stream`'s size and extents; kNone (a stream with no data) is empty.
  const StreamData& Stream(uint32_t stream) const;
  const Extent& ExtentAt(uint32_t index) const { return extents_[index]; }
  ChunkStore& chunks() { return chunks_; }
  const ChunkStore& chunks() const { return chunks_; }

 private:
  // What the chunker cuts.
  HRESULT Data(const uint8_t* data, uint32_t size) override { return StoreData(PrepareChunk(data, size)); }
  HRESULT Zeros(uint64_t length) override { return AppendZeros(length); }
  HRESULT StoreData(const PreparedChunk& chunk);
  HRESULT AppendZeros(uint64_t length);
  HRESULT AppendExtent(const Extent& extent);

  ChunkStore chunks_;
  std::vector<Extent> extents_;
  std::deque<StreamData> streams_;
  StreamData* open_ = nullptr;  // the stream whose pieces come now
  Chunker chunker_;             // of the open stream
};

}  // namespace zarnfs
