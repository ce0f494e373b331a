// SharedTextBlock: a reference-counted block of bytes on the process heap.
#include <atomic>
#include <cstdint>
#include <new>

#include "platform/seam.h"
#include "result/result_exception.h"

namespace pelorin {
namespace {

// The block starts with its reference count; the data follows.
struct BlockHeader {
  std::atomic<uint32_t> referenceCount;
};
static_assert(sizeof(BlockHeader) == 4, "the count is one 32-bit word");
static_assert(offsetof(BlockHeader, referenceCount) == 0);

BlockHeader* HeaderOf(void* block) { return static_cast<BlockHeader*>(block); }

}  // namespace

SharedTextBlock SharedTextBlock::Allocate(size_t dataBytes) noexcept {
  SharedTextBlock reference;
  // The header's 4 bytes are added to dataBytes below; near SIZE_MAX the sum would wrap to a tiny
  // allocation. An empty reference stands for both this case and a failed HeapAlloc.
  if (dataBytes > SIZE_MAX - sizeof(BlockHeader)) return reference;
  void* block = os::HeapAlloc(os::GetProcessHeap(), 0, sizeof(BlockHeader) + dataBytes);
  if (block == nullptr) return reference;
  // The count starts at 1 for the reference returned here.
  new (block) BlockHeader{1};
  reference.block_ = block;
  reference.size_ = dataBytes;
  return reference;
}

SharedTextBlock::SharedTextBlock(const SharedTextBlock& other) noexcept
    : block_(other.block_), size_(other.size_) {
  // Relaxed order is enough, since other already holds a count that keeps the block alive.
  if (block_ != nullptr) HeaderOf(block_)->referenceCount.fetch_add(1, std::memory_order_relaxed);
}

SharedTextBlock& SharedTextBlock::operator=(const SharedTextBlock& other) noexcept {
  if (this == &other || block_ == other.block_) return *this;
  // The copy takes its count before Release drops the old block; clearing shared afterwards passes
  // that count to this object, so its destructor gives nothing back.
  SharedTextBlock shared(other);
  Release();
  block_ = shared.block_;
  size_ = shared.size_;
  shared.block_ = nullptr;
  shared.size_ = 0;
  return *this;
}

SharedTextBlock::~SharedTextBlock() { Release(); }

void SharedTextBlock::Release() noexcept {
  if (block_ == nullptr) return;
  // fetch_sub gives the count before the subtraction, so 1 marks the last holder. Acquire-release
  // order makes the other holders' writes visible before the block is freed.
  if (HeaderOf(block_)->referenceCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    HeaderOf(block_)->~BlockHeader();
    os::HeapFree(os::GetProcessHeap(), 0, block_);
  }
  block_ = nullptr;
  size_ = 0;
}

char* SharedTextBlock::data() const noexcept {
  return block_ == nullptr ? nullptr : static_cast<char*>(block_) + sizeof(BlockHeader);
}

uint32_t SharedTextBlock::referenceCount() const noexcept {
  return block_ == nullptr ? 0 : HeaderOf(block_)->referenceCount.load(std::memory_order_relaxed);
}

}  // namespace pelorin
