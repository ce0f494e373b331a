#include "result/failure_history.h"

#include <atomic>
#include <cstring>
#include <cwchar>

#include "platform/seam.h"
#include "platform/wide.h"
#include "result/module_identity.h"

namespace pelorin {
namespace {

// At most this many threads record at once; a further one skips recording.
constexpr uint32_t kMaxRecordingThreads = 3;

// The recording guard: the thread that is recording (0 for none; one value
// for the whole module, so a second recorder overwrites it) and the number of
// threads inside the recording step.
constinit std::atomic<uint32_t> g_recordingThread{0};
constinit std::atomic<uint32_t> g_recordingDepth{0};

size_t NarrowNeed(const char* text) { return text == nullptr ? 1 : std::strlen(text) + 1; }
size_t WideNeed(const WCHAR* text) {
  return text == nullptr ? sizeof(WCHAR) : sizeof(WCHAR) * (os::WideLength(text) + 1);
}

// Places `bytes` of text (terminator included) at *used when it fits; gives
// its copy or null.
void* Place(char* buffer, size_t capacity, size_t* used, const void* text, size_t bytes) {
  if (bytes > capacity - *used) return nullptr;
  char* copy = buffer + *used;
  std::memcpy(copy, text, bytes);
  *used += bytes;
  return copy;
}

ThreadFailureNode* ListHead(SharedFailureBlock& block, uint32_t threadId) {
  // Other modules link nodes while this thread walks.
  return std::atomic_ref<ThreadFailureNode*>(block.threadTable[threadId % kThreadTableSize])
      .load(std::memory_order_acquire);
}

}  // namespace

constinit SharedBlockAnchor ModuleSharedBlockAnchor = {kSharedBlockVersion, nullptr};
constinit SharedBlockAnchor* SharedBlockAnchorPointer = nullptr;

void OfferFailureToHistory(FailureRecord& info, char* contextText,
                           size_t contextCapacity) noexcept {
  if (contextText != nullptr && contextCapacity > 0) contextText[0] = 0;
  const uint32_t thread = os::GetCurrentThreadId();
  if (g_recordingThread.load(std::memory_order_relaxed) == thread) return;
  if (g_recordingDepth.fetch_add(1) + 1 <= kMaxRecordingThreads) {
    g_recordingThread.store(thread, std::memory_order_relaxed);
    if (ThreadFailureHistory* history = FindThreadHistory()) RecordFailure(*history, info);
    g_recordingThread.store(0, std::memory_order_relaxed);
  }
  g_recordingDepth.fetch_sub(1);
}

ThreadFailureHistory* FindThreadHistory() noexcept {
  SharedBlockAnchor* anchor = SharedBlockAnchorPointer;
  if (anchor == nullptr) return nullptr;
  std::atomic_ref<SharedFailureBlock*> anchored(anchor->block);
  SharedFailureBlock* block = anchored.load();
  if (block == nullptr) {
    SharedFailureBlock* acquired = nullptr;
    if (SUCCEEDED(AcquireSharedBlock(anchor->versionName, &acquired))) {
      SharedFailureBlock* expected = nullptr;
      // Another thread of this module got there first: its reference is the
      // module's, and this one goes back, or the block would never be freed.
      if (!anchored.compare_exchange_strong(expected, acquired)) ReleaseSharedBlock(acquired);
    }
    block = anchored.load();
    if (block == nullptr) return nullptr;
  }
  const uint32_t thread = os::GetCurrentThreadId();
  ThreadFailureNode* node = ListHead(*block, thread);
  while (node != nullptr && node->threadId != thread) node = node->next;
  if (node == nullptr) return nullptr;
  ThreadFailureHistory& history = node->history;
  if (history.sequenceCounter == nullptr) history.sequenceCounter = &block->sequenceCounter;
  return &history;
}

void RecordFailure(ThreadFailureHistory& history, const FailureRecord& info) noexcept {
  if (history.slots == nullptr) {
    // Nothing is recorded for a thread that nobody watches.
    if (history.watchMark == 0) return;
    auto* slots = static_cast<FailureSlot*>(
        FailureHeapAlloc(HEAP_ZERO_MEMORY, sizeof(FailureSlot) * kSlotsPerHistory));
    if (slots == nullptr) return;
    for (uint16_t i = 0; i < kSlotsPerHistory; ++i) slots[i].size = kFailureSlotSize;
    history.slots = slots;
    history.slotCount = kSlotsPerHistory;
    history.latestIndex = 0;
  }
  // An array made by another module with no slots has nowhere to record.
  if (history.slotCount == 0) return;
  if (history.watchMark != 0) {
    for (uint16_t i = 0; i < history.slotCount; ++i) {
      const FailureSlot& slot = history.slots[i];
      // Already recorded during this watch.
      if (slot.sequence > history.watchMark && slot.hr == info.hr) return;
    }
  }
  const auto index = static_cast<uint16_t>((history.latestIndex + 1) % history.slotCount);
  history.latestIndex = index;
  const uint32_t sequence = std::atomic_ref<uint32_t>(*history.sequenceCounter).fetch_add(1) + 1;
  FillFailureSlot(history.slots[index], info, sequence);
}

void FillFailureSlot(FailureSlot& slot, const FailureRecord& info, uint32_t sequence) noexcept {
  slot.sequence = sequence;
  slot.hr = info.hr;
  slot.line = static_cast<uint16_t>(info.line);
  slot.kind = static_cast<uint8_t>(static_cast<int32_t>(info.kind));
  slot.returnAddress = info.returnAddress;
  slot.callerAddress = info.callerAddress;
  slot.fileName = nullptr;
  slot.moduleName = nullptr;
  slot.message = nullptr;

  const size_t needed =
      NarrowNeed(info.fileName) + NarrowNeed(info.moduleName) + WideNeed(info.message);
  if (slot.textBuffer == nullptr || slot.textBufferSize < needed) {
    // On failure the old buffer stays and takes what fits.
    if (void* grown = FailureHeapAlloc(HEAP_ZERO_MEMORY, needed)) {
      if (slot.textBuffer != nullptr) os::HeapFree(os::GetProcessHeap(), 0, slot.textBuffer);
      slot.textBuffer = grown;
      slot.textBufferSize = needed;
    }
  }
  if (slot.textBuffer == nullptr) return;

  char* buffer = static_cast<char*>(slot.textBuffer);
  const auto capacity = static_cast<size_t>(slot.textBufferSize);
  size_t used = 0;
  if (info.fileName != nullptr && info.fileName[0] != 0) {
    slot.fileName = static_cast<const char*>(
        Place(buffer, capacity, &used, info.fileName, std::strlen(info.fileName) + 1));
  }
  if (info.moduleName != nullptr && info.moduleName[0] != 0) {
    slot.moduleName = static_cast<const char*>(
        Place(buffer, capacity, &used, info.moduleName, std::strlen(info.moduleName) + 1));
  }
  if (info.message != nullptr && info.message[0] != 0) {
    slot.message = static_cast<const WCHAR*>(
        Place(buffer, capacity, &used, info.message, WideNeed(info.message)));
  }
  std::memset(buffer + used, 0, capacity - used);
}

void ClearThreadHistory(ThreadFailureHistory& history) noexcept {
  for (uint16_t i = 0; history.slots != nullptr && i < history.slotCount; ++i) {
    FailureSlot& slot = history.slots[i];
    if (slot.textBuffer != nullptr) os::HeapFree(os::GetProcessHeap(), 0, slot.textBuffer);
    slot.textBuffer = nullptr;
    slot.textBufferSize = 0;
  }
  if (history.slots != nullptr) os::HeapFree(os::GetProcessHeap(), 0, history.slots);
  history.slots = nullptr;
  history.slotCount = 0;
  history.latestIndex = 0;
}

}  // namespace pelorin
