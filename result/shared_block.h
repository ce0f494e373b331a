// The failure block shared by all modules of a process that carry this
// failure layer, and the named kernel objects through which it is found.
//
// The object names, the address encoding and every layout below are a
// contract between independently built modules: byte for byte, little-endian,
// pointers and handles 8 bytes.
//
// Names: the block mutex is "Local\SM0:<process id>:120:<version name>"; the
// low semaphore is that name followed by "_p0", the high one the low one's
// name followed by "h". The block's address A has its two low bits clear;
// V = A >> 2; the low semaphore's count is V & 0x7FFFFFFF, the high one's
// V >> 31; each semaphore's maximum is its count, or 1 when the count is 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

namespace pelorin {

// The version name of this layer's block, part of the mutex name.
inline constexpr char kSharedBlockVersion[] = "VuskError_03";
// Units of every kernel object name buffer, terminator included.
constexpr size_t kObjectNameCapacity = MAX_PATH;
constexpr uint32_t kSharedBlockSize = 120;
constexpr uint16_t kFailureAreaSize = 88;
constexpr size_t kThreadTableSize = 10;
constexpr uint16_t kFailureSlotSize = 80;
constexpr uint16_t kSlotsPerHistory = 5;

// One recorded failure of a thread.
struct FailureSlot {
  uint16_t size;             // 80, written when the array is allocated
  uint16_t reserved0;
  uint32_t sequence;         // from the block's sequence counter
  HRESULT hr;
  uint32_t reserved1;
  const char* fileName;      // inside textBuffer, or null
  uint16_t line;             // low 16 bits
  uint8_t kind;              // FailureKind, low 8 bits
  uint8_t reserved2[5];
  const char* moduleName;    // inside textBuffer, or null
  void* returnAddress;
  void* callerAddress;
  const WCHAR* message;      // inside textBuffer (not aligned), or null
  void* textBuffer;          // process heap, or null
  uint64_t textBufferSize;   // bytes
};
static_assert(offsetof(FailureSlot, size) == 0);
static_assert(offsetof(FailureSlot, reserved0) == 2);
static_assert(offsetof(FailureSlot, sequence) == 4);
static_assert(offsetof(FailureSlot, hr) == 8);
static_assert(offsetof(FailureSlot, reserved1) == 12);
static_assert(offsetof(FailureSlot, fileName) == 16);
static_assert(offsetof(FailureSlot, line) == 24);
static_assert(offsetof(FailureSlot, kind) == 26);
static_assert(offsetof(FailureSlot, reserved2) == 27);
static_assert(offsetof(FailureSlot, moduleName) == 32);
static_assert(offsetof(FailureSlot, returnAddress) == 40);
static_assert(offsetof(FailureSlot, callerAddress) == 48);
static_assert(offsetof(FailureSlot, message) == 56);
static_assert(offsetof(FailureSlot, textBuffer) == 64);
static_assert(offsetof(FailureSlot, textBufferSize) == 72);
static_assert(sizeof(FailureSlot) == kFailureSlotSize);

// A watched thread's ring of recent failures. Bytes not listed belong to the
// module that created the node.
struct ThreadFailureHistory {
  uint64_t header;             // the creating module's; not touched here
  uint32_t* sequenceCounter;   // the block's counter, filled by whoever finds it null
  uint32_t watchMark;          // 0: nobody watches; else slots above it are this watch's
  uint32_t reserved;
  FailureSlot* slots;          // process heap, or null
  uint16_t slotCount;
  uint16_t latestIndex;        // the most recently written slot
};
static_assert(offsetof(ThreadFailureHistory, header) == 0);
static_assert(offsetof(ThreadFailureHistory, sequenceCounter) == 8);
static_assert(offsetof(ThreadFailureHistory, watchMark) == 16);
static_assert(offsetof(ThreadFailureHistory, reserved) == 20);
static_assert(offsetof(ThreadFailureHistory, slots) == 24);
static_assert(offsetof(ThreadFailureHistory, slotCount) == 32);
static_assert(offsetof(ThreadFailureHistory, latestIndex) == 34);
static_assert(sizeof(ThreadFailureHistory) == 40);

// A watched thread's entry in the thread table, made and linked by other
// modules (never by this one) and never unlinked while the block lives.
struct ThreadFailureNode {
  uint32_t threadId;
  uint32_t reserved;
  ThreadFailureNode* next;     // same list, or null
  ThreadFailureHistory history;
};
static_assert(offsetof(ThreadFailureNode, threadId) == 0);
static_assert(offsetof(ThreadFailureNode, reserved) == 4);
static_assert(offsetof(ThreadFailureNode, next) == 8);
static_assert(offsetof(ThreadFailureNode, history) == 16);
static_assert(sizeof(ThreadFailureNode) == 56);

struct SharedFailureBlock {
  uint32_t referenceCount;     // changed only while the block mutex is held (or at shutdown)
  uint32_t reserved0;
  HANDLE mutex;                // the creating module's handle, owned by the block
  HANDLE lowSemaphore;         // owned by the block
  HANDLE highSemaphore;        // owned by the block
  uint16_t failureAreaSize;    // 88, never tested
  uint16_t reserved1;
  uint32_t sequenceCounter;    // changed only by atomic increment
  ThreadFailureNode* threadTable[kThreadTableSize];  // list of thread id mod 10
};
static_assert(offsetof(SharedFailureBlock, referenceCount) == 0);
static_assert(offsetof(SharedFailureBlock, reserved0) == 4);
static_assert(offsetof(SharedFailureBlock, mutex) == 8);
static_assert(offsetof(SharedFailureBlock, lowSemaphore) == 16);
static_assert(offsetof(SharedFailureBlock, highSemaphore) == 24);
static_assert(offsetof(SharedFailureBlock, failureAreaSize) == 32);
static_assert(offsetof(SharedFailureBlock, reserved1) == 34);
static_assert(offsetof(SharedFailureBlock, sequenceCounter) == 36);
static_assert(offsetof(SharedFailureBlock, threadTable) == 40);
static_assert(sizeof(SharedFailureBlock) == kSharedBlockSize);
static_assert(sizeof(SharedFailureBlock) - offsetof(SharedFailureBlock, failureAreaSize) ==
              kFailureAreaSize);

// Joins the process's block, or creates it when none exists; on success the
// caller holds one counted reference and *block is set, on failure it is null.
// Takes the block mutex; may end the process (fail-fast) on a failing wait,
// release or close.
HRESULT AcquireSharedBlock(const char* versionName, SharedFailureBlock** block) noexcept;

// Gives one reference back. The last one, outside process shutdown, closes
// the block's semaphores and mutex and frees the block with every node, slot
// array and text buffer. During shutdown it only subtracts.
void ReleaseSharedBlock(SharedFailureBlock* block) noexcept;

// The value V that the two semaphores of the block named by mutexName hold; 0
// when no low semaphore exists. Only while the block mutex is held.
HRESULT ReadBlockAddress(const WCHAR* mutexName, uint64_t* value) noexcept;

// A semaphore's current count, which must equal its maximum; the count is
// left as it was.
HRESULT ReadSemaphoreCount(HANDLE semaphore, int32_t* count) noexcept;

// Allocates and publishes a new block; on success the block takes over the
// mutex handle and `mutex` becomes null. Only while the block mutex is held.
HRESULT CreateSharedBlock(const WCHAR* mutexName, HANDLE& mutex,
                          SharedFailureBlock** block) noexcept;

// Creates (or opens, unchanged) the named semaphore into holder, closing the
// handle it had. A failure is returned, not reported, and leaves holder as it
// was.
HRESULT CreateNamedSemaphore(HANDLE& holder, int32_t initial, int32_t maximum,
                             const WCHAR* name) noexcept;

// CloseHandle or ReleaseMutex; when the call fails the process ends through a
// fail-fast report of the last error.
void CloseHandleOrFailFast(HANDLE handle) noexcept;
void ReleaseMutexOrFailFast(HANDLE mutex) noexcept;

// Appends tail to a buffer of kObjectNameCapacity units, cutting what does
// not fit; the buffer stays terminated.
void AppendBounded(WCHAR* buffer, const WCHAR* tail) noexcept;

// The block mutex name for this process and version, cut to 259 units.
void FormatBlockMutexName(WCHAR* buffer, const char* versionName) noexcept;

}  // namespace pelorin
