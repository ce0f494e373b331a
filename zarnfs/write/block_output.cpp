/*
 * Cuts a run of bytes into blocks and stores each as it fills; Put returns nothing, so a failed
 * store shows only in the result of Finish.
 */
#include "zarnfs/write/block_output.h"

#include <algorithm>
#include <cstring>

namespace zarnfs {

HRESULT StoreBlock(ChunkStore* chunks, const uint8_t* data, size_t size, PlannedBlock* block) {
  return chunks->Store(PrepareChunk(data, static_cast<uint32_t>(size)), ChunkStore::Share::kImageDataFilesOnly,
                       &block->chunk);
}

void BlockOutput::Put(const void* data, size_t size) {
  const auto* in = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // With a 4096-byte buffer, 10000 bytes make two full blocks and leave 1808 for Finish.
    const size_t n = std::min(size, buffer_.size() - fill_);
    std::memcpy(buffer_.data() + fill_, in, n);
    fill_ += n;
    in += n;
    size -= n;
    if (fill_ == buffer_.size()) Flush();
  }
}

HRESULT BlockOutput::Finish() {
  if (fill_ > 0) Flush();
  return status_;
}

void BlockOutput::Flush() {
  PlannedBlock block;
  // After a failure nothing more is stored.
  if (SUCCEEDED(status_)) status_ = StoreBlock(chunks_, buffer_.data(), fill_, &block);
  blocks_->push_back(block);
  fill_ = 0;
}

}  // namespace zarnfs
