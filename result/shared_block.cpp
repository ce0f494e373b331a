// Joining, creating and releasing the process-wide failure block.
#include "result/shared_block.h"

#include <cstdio>

#include "platform/seam.h"
#include "platform/wide.h"
#include "result/failure_history.h"
#include "result/hooks.h"
#include "result/fail_fast.h"
#include "result/module_identity.h"
#include "result/report.h"

namespace pelorin {
namespace {

// The source name that every report of these routines carries.
constexpr char kVusk[] = "vusk";

// The suffixes stack: the low name gains "_p0", and "h" is then appended to that same buffer, so
// the high name ends in "_p0h". They are part of the contract with other modules, so changing one
// hides the block from them.
constexpr WCHAR kLowSuffix[] = WIDE("_p0");
constexpr WCHAR kHighSuffix[] = WIDE("h");
// The low 31 bits, the largest value that fits a semaphore's signed 32-bit count.
constexpr int32_t kLowBitsMask = 0x7FFFFFFF;

// Keeps the thread's last error across a step that may change it.
class SavedLastError {
 public:
  // Reads the error on construction and writes it back at the end of the scope, so the guard must
  // be declared before the step it shields.
  SavedLastError() : error_(os::GetLastError()) {}
  ~SavedLastError() { os::SetLastError(error_); }
  SavedLastError(const SavedLastError&) = delete;
  SavedLastError& operator=(const SavedLastError&) = delete;

 private:
  DWORD error_;
};

// A handle of this call, closed (or the process ends) on every way out.
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() {
    if (handle_ != nullptr) CloseHandleOrFailFast(handle_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  // A reference, so CreateNamedSemaphore can store a new handle straight into the guard.
  HANDLE& get() { return handle_; }
  // Gives the handle away; the null left behind keeps the destructor from closing what the block
  // now owns.
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// A heap block of this call, freed unless it is handed out.
class ScopedHeapBlock {
 public:
  explicit ScopedHeapBlock(void* block) : block_(block) {}
  ~ScopedHeapBlock() {
    if (block_ != nullptr) os::HeapFree(os::GetProcessHeap(), 0, block_);
  }
  ScopedHeapBlock(const ScopedHeapBlock&) = delete;
  ScopedHeapBlock& operator=(const ScopedHeapBlock&) = delete;
  // After this the caller must free the block, as the destructor sees null.
  void* release() {
    void* block = block_;
    block_ = nullptr;
    return block;
  }

 private:
  void* block_;
};

void CopyName(WCHAR* buffer, const WCHAR* name) {
  // AppendBounded looks for the terminator first, so an uninitialised buffer has to be made empty
  // before it.
  buffer[0] = 0;
  AppendBounded(buffer, name);
}

// An infinite wait that gives anything but "held" (or the time-out it cannot
// give) ends the process.
void WaitForBlockMutex(HANDLE mutex) {
  // WAIT_ABANDONED also means the mutex is held: its former owner thread ended without releasing
  // it.
  const DWORD result = os::WaitForSingleObjectEx(mutex, INFINITE, FALSE);
  if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED || result == WAIT_TIMEOUT) return;
  AbortUnexpected(PELORIN_CALLER, __LINE__, PELORIN_FILE);
}

// Unit by unit, as the text is ASCII.
void FormatBlockMutexNameInto(WCHAR* buffer, const char* versionName) {
  char narrow[kObjectNameCapacity];
  // The process id keeps processes of one session apart, which matters because the published
  // address means something in one process only. Process 1234 with version "X" gives
  // "Local\SM0:1234:120:X".
  std::snprintf(narrow, sizeof narrow, "Local\\SM0:%d:%d:%s",
                static_cast<int>(os::GetCurrentProcessId()), static_cast<int>(kSharedBlockSize),
                versionName);
  size_t i = 0;
  // The step through unsigned char keeps a byte above 0x7F from being sign-extended into a wrong
  // unit.
  for (; narrow[i] != 0; ++i) buffer[i] = static_cast<WCHAR>(static_cast<unsigned char>(narrow[i]));
  buffer[i] = 0;
}

void FreeThreadTable(SharedFailureBlock& block) {
  for (ThreadFailureNode*& head : block.threadTable) {
    ThreadFailureNode* node = head;
    // The list is detached before its nodes are freed, so the table holds no dangling head.
    head = nullptr;
    while (node != nullptr) {
      // The link is read first because the node is gone after HeapFree; the history inside it is
      // cleared before that too.
      ThreadFailureNode* next = node->next;
      ClearThreadHistory(node->history);
      os::HeapFree(os::GetProcessHeap(), 0, node);
      node = next;
    }
  }
}

}  // namespace

void AppendBounded(WCHAR* buffer, const WCHAR* tail) noexcept {
  // The scan for the end stops at unit 259, so even a full buffer leaves room for the terminator;
  // a tail that does not fit is cut without notice.
  size_t length = 0;
  while (length < kObjectNameCapacity - 1 && buffer[length] != 0) ++length;
  while (length < kObjectNameCapacity - 1 && *tail != 0) buffer[length++] = *tail++;
  buffer[length] = 0;
}

void FormatBlockMutexName(WCHAR* buffer, const char* versionName) noexcept {
  FormatBlockMutexNameInto(buffer, versionName);
}

void CloseHandleOrFailFast(HANDLE handle) noexcept {
  if (!os::CloseHandle(handle)) AbortLastError(PELORIN_CALLER, __LINE__, PELORIN_FILE);
}

void ReleaseMutexOrFailFast(HANDLE mutex) noexcept {
  if (!os::ReleaseMutex(mutex)) AbortLastError(PELORIN_CALLER, __LINE__, PELORIN_FILE);
}

// Finds the count by taking and posting units, so the value changes for a moment. The block mutex
// must be held, or another reader could see the count in between. With a count and maximum of 5,
// the wait leaves 4, the first post reports previous 4, the second is refused, and the result is
// 5.
HRESULT ReadSemaphoreCount(HANDLE semaphore, int32_t* count) noexcept {
  *count = 0;
  // A zero time-out makes this a test: it returns at once whether or not a unit is there.
  const DWORD taken = os::WaitForSingleObject(semaphore, 0);
  if (taken == WAIT_OBJECT_0) {
    // The count was at least 1: give the unit back, then a second post must
    // overflow, showing that the count is at its maximum.
    LONG previous = 0;
    if (!os::ReleaseSemaphore(semaphore, 1, &previous)) {
      return ReturnLastError(PELORIN_CALLER, __LINE__, kVusk);
    }
    // The last error is read only when the post was refused, so it belongs to that post. A post
    // that succeeds shows a maximum above the count, which breaks the encoding.
    if (os::ReleaseSemaphore(semaphore, 1, nullptr) ||
        os::GetLastError() != static_cast<DWORD>(ERROR_TOO_MANY_POSTS)) {
      ReturnCode(PELORIN_CALLER, __LINE__, kVusk, E_UNEXPECTED);
      return E_UNEXPECTED;
    }
    *count = previous + 1;
    return S_OK;
  }
  if (taken == WAIT_TIMEOUT) {
    // The count is 0: one post must be taken and a second refused, showing a
    // maximum of 1; a wait then brings the count back to 0.
    LONG previous = -1;
    if (!os::ReleaseSemaphore(semaphore, 1, &previous)) {
      return ReturnLastError(PELORIN_CALLER, __LINE__, kVusk);
    }
    // A previous count other than 0 means someone else posted since the wait timed out.
    if (previous != 0) {
      ReturnCode(PELORIN_CALLER, __LINE__, kVusk, E_UNEXPECTED);
      return E_UNEXPECTED;
    }
    if (os::ReleaseSemaphore(semaphore, 1, nullptr) ||
        os::GetLastError() != static_cast<DWORD>(ERROR_TOO_MANY_POSTS)) {
      ReturnCode(PELORIN_CALLER, __LINE__, kVusk, E_UNEXPECTED);
      return E_UNEXPECTED;
    }
    const DWORD back = os::WaitForSingleObject(semaphore, 0);
    if (back == WAIT_FAILED) return ReturnLastError(PELORIN_CALLER, __LINE__, kVusk);
    if (back != WAIT_OBJECT_0) {
      ReturnCode(PELORIN_CALLER, __LINE__, kVusk, E_UNEXPECTED);
      return E_UNEXPECTED;
    }
    return S_OK;
  }
  if (taken == WAIT_FAILED) return ReturnLastError(PELORIN_CALLER, __LINE__, kVusk);
  ReturnCode(PELORIN_CALLER, __LINE__, kVusk, E_UNEXPECTED);
  return E_UNEXPECTED;
}

// Joins the two counts back into V. A high count of 1 and a low count of 0x048D159C give
// 0x848D159C, which the caller shifts left by 2 to get address 0x212345670.
HRESULT ReadBlockAddress(const WCHAR* mutexName, uint64_t* value) noexcept {
  *value = 0;
  WCHAR name[kObjectNameCapacity];
  CopyName(name, mutexName);
  AppendBounded(name, kLowSuffix);
  ScopedHandle low(os::OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, name));
  if (low.get() == nullptr) {
    // No low semaphore means that no block has been published yet: this is success with value 0,
    // and AcquireSharedBlock then creates one.
    if (os::GetLastError() == static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) return S_OK;
    return ReturnLastError(PELORIN_CALLER, __LINE__, kVusk);
  }
  int32_t lowPart = 0;
  HRESULT hr = ReadSemaphoreCount(low.get(), &lowPart);
  if (FAILED(hr)) {
    ReturnCode(PELORIN_CALLER, __LINE__, kVusk, hr);
    return hr;
  }
  AppendBounded(name, kHighSuffix);
  // The low semaphore exists, so a missing high one is a failure too.
  ScopedHandle high(os::OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, name));
  if (high.get() == nullptr) return ReturnLastError(PELORIN_CALLER, __LINE__, kVusk);
  int32_t highPart = 0;
  hr = ReadSemaphoreCount(high.get(), &highPart);
  if (FAILED(hr)) {
    ReturnCode(PELORIN_CALLER, __LINE__, kVusk, hr);
    return hr;
  }
  *value = (static_cast<uint64_t>(static_cast<uint32_t>(highPart)) << 31) |
           static_cast<uint64_t>(static_cast<uint32_t>(lowPart));
  return S_OK;
}

HRESULT CreateNamedSemaphore(HANDLE& holder, int32_t initial, int32_t maximum,
                             const WCHAR* name) noexcept {
  HANDLE semaphore =
      os::CreateSemaphoreExW(nullptr, initial, maximum, name, 0, SEMAPHORE_ALL_ACCESS);
  if (semaphore == nullptr) return LastErrorAsResult();
  if (holder != nullptr) {
    // The new handle is already made, so closing the old one must not disturb the last error the
    // caller sees.
    SavedLastError saved;
    CloseHandleOrFailFast(holder);
  }
  holder = semaphore;
  return S_OK;
}

HRESULT CreateSharedBlock(const WCHAR* mutexName, HANDLE& mutex,
                          SharedFailureBlock** block) noexcept {
  *block = nullptr;
  // Zeroed memory gives the thread table its empty lists and the reserved fields their zeros.
  void* address = FailureHeapAlloc(HEAP_ZERO_MEMORY, kSharedBlockSize);
  if (address == nullptr) {
    ReturnCode(PELORIN_CALLER, __LINE__, kVusk, E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  // Until release() below, each failing return frees the block through this guard.
  ScopedHeapBlock owned(address);
  const uint64_t location = reinterpret_cast<uintptr_t>(address);
  // The encoding drops the two low bits: an address that has them cannot be
  // published.
  if ((location & 3) != 0) FastFailNow();
  const uint64_t value = location >> 2;
  // Address 0x212345670 gives V = 0x848D159C, so the low part is 0x048D159C and the high part is
  // 1. V has at most 62 bits, so both parts fit a non-negative int32_t.
  const auto lowPart = static_cast<int32_t>(value & kLowBitsMask);
  const auto highPart = static_cast<int32_t>(value >> 31);

  WCHAR name[kObjectNameCapacity];
  CopyName(name, mutexName);
  AppendBounded(name, kLowSuffix);
  ScopedHandle low;
  // A semaphore cannot have a maximum of 0, so a zero part gets 1, the case ReadSemaphoreCount
  // checks after a time-out.
  HRESULT hr = CreateNamedSemaphore(low.get(), lowPart, lowPart != 0 ? lowPart : 1, name);
  if (FAILED(hr)) {
    ReturnCode(PELORIN_CALLER, __LINE__, kVusk, hr);
    ReturnCode(PELORIN_CALLER, __LINE__, kVusk, hr);
    return hr;
  }
  AppendBounded(name, kHighSuffix);
  // If the high semaphore fails, the guard closes the low one on return, so no half-published
  // address stays behind from this call.
  ScopedHandle high;
  hr = CreateNamedSemaphore(high.get(), highPart, highPart != 0 ? highPart : 1, name);
  if (FAILED(hr)) {
    ReturnCode(PELORIN_CALLER, __LINE__, kVusk, hr);
    ReturnCode(PELORIN_CALLER, __LINE__, kVusk, hr);
    return hr;
  }

  // Nothing from here on can fail, so ownership moves from the guards to the block in one go.
  auto* shared = static_cast<SharedFailureBlock*>(owned.release());
  shared->referenceCount = 1;
  shared->mutex = mutex;
  // The null tells AcquireSharedBlock that the handle is no longer its own to close.
  mutex = nullptr;
  // The block keeps both handles open because a named semaphore disappears with its last handle.
  shared->lowSemaphore = low.release();
  shared->highSemaphore = high.release();
  shared->failureAreaSize = kFailureAreaSize;
  shared->sequenceCounter = 1;
  *block = shared;
  return S_OK;
}

// Looking up and creating happen under one hold of the mutex, so two modules starting together
// cannot both create a block.
HRESULT AcquireSharedBlock(const char* versionName, SharedFailureBlock** block) noexcept {
  *block = nullptr;
  WCHAR name[kObjectNameCapacity];
  FormatBlockMutexNameInto(name, versionName);
  // Opens the mutex if the name exists. It is not requested as owned, so the wait below is what
  // takes it.
  HANDLE mutex = os::CreateMutexExW(nullptr, name, 0, MUTEX_ALL_ACCESS);
  if (mutex == nullptr) return LastErrorAsResult();
  // A second copy of the handle, because CreateSharedBlock may null mutex while the release below
  // still needs it.
  const HANDLE held = mutex;
  WaitForBlockMutex(held);

  uint64_t value = 0;
  HRESULT hr = ReadBlockAddress(name, &value);
  if (FAILED(hr)) {
    ReturnCode(PELORIN_CALLER, __LINE__, kVusk, hr);  // reading the value
    ReturnCode(PELORIN_CALLER, __LINE__, kVusk, hr);  // reading the address
    ReturnCode(PELORIN_CALLER, __LINE__, kVusk, hr);  // acquiring the block
  } else if ((value << 2) != 0) {
    auto* existing = reinterpret_cast<SharedFailureBlock*>(static_cast<uintptr_t>(value << 2));
    // A plain addition is enough because other joiners wait for the same mutex.
    existing->referenceCount += 1;
    *block = existing;
  } else {
    hr = CreateSharedBlock(name, mutex, block);
    if (FAILED(hr)) ReturnCode(PELORIN_CALLER, __LINE__, kVusk, hr);
  }

  // Released before the close, on success and failure alike; the handle must still be open here.
  ReleaseMutexOrFailFast(held);
  // Null when the new block took the handle over.
  if (mutex != nullptr) CloseHandleOrFailFast(mutex);
  return hr;
}

void ReleaseSharedBlock(SharedFailureBlock* block) noexcept {
  // An unset hook counts as no shutdown, and the normal path follows.
  if (DllShutdownQueryHook != nullptr && DllShutdownQueryHook()) {
    // Other threads are gone or frozen and may hold the mutex: only count.
    block->referenceCount -= 1;
    return;
  }
  // Copied out because the handle is used until just before the block is freed.
  const HANDLE mutex = block->mutex;
  WaitForBlockMutex(mutex);
  block->referenceCount -= 1;
  if (block->referenceCount != 0) {
    ReleaseMutexOrFailFast(mutex);
    return;
  }
  {
    // The semaphores go while the mutex is still held. The next module to get the mutex then finds
    // no low semaphore and makes a new block instead of joining this dying one.
    SavedLastError saved;
    CloseHandleOrFailFast(block->lowSemaphore);
    block->lowSemaphore = nullptr;
  }
  {
    SavedLastError saved;
    CloseHandleOrFailFast(block->highSemaphore);
    block->highSemaphore = nullptr;
  }
  {
    SavedLastError saved;
    ReleaseMutexOrFailFast(mutex);
  }
  // Needs no mutex: the count is 0 and the address is no longer published, so no new joiner can
  // reach the table.
  FreeThreadTable(*block);
  CloseHandleOrFailFast(mutex);
  os::HeapFree(os::GetProcessHeap(), 0, block);
}

}  // namespace pelorin
