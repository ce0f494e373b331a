// Where the commit puts a section's bytes: an Output; BlockOutput cuts them
// into the blocks of an image (kBlockSize, whole elements) and stores each
// as a chunk of the build.
#pragma once

#include <cstdint>
#include <vector>

#include "zarnfs/format/format.h"
#include "zarnfs/write/chunk_store.h"

namespace zarnfs {

class Output {
 public:
  virtual ~Output() = default;
  virtual void Put(const void* data, size_t size) = 0;
  template <typename T>
  void PutItem(const T& item) {
    Put(&item, sizeof item);
  }
};

// A block of the image: one kept from the base as it is (its index into
// the data file table is the base's), or one this build stored (a chunk of
// the chunk store).
struct PlannedBlock {
  ChunkRef kept = {};
  uint32_t chunk = kNone;
};

// Cuts a section into blocks of `blockBytes` and stores each, taking a
// chunk only from the data files the image uses for its data; the first
// failure is kept.
class BlockOutput final : public Output {
 public:
  BlockOutput(ChunkStore* chunks, uint32_t blockBytes, std::vector<PlannedBlock>* blocks)
      : chunks_(chunks), buffer_(blockBytes), blocks_(blocks) {}
  void Put(const void* data, size_t size) override;
  // Stores the last block, and returns the first failure.
  HRESULT Finish();

 private:
  void Flush();

  ChunkStore* chunks_;
  std::vector<uint8_t> buffer_;
  size_t fill_ = 0;
  std::vector<PlannedBlock>* blocks_;
  HRESULT status_ = S_OK;
};

// Stores `size` bytes of a section as one block.
HRESULT StoreBlock(ChunkStore* chunks, const uint8_t* data, size_t size, PlannedBlock* block);

}  // namespace zarnfs
