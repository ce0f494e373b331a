// Linux stand-ins: the process heap, served by the C library's allocator.
//
// The allocator aligns every block to 16 bytes, as the Windows heap does, so
// the low bits of a block's address are always clear.
#include <cstdlib>

#include "platform/linux/linux_calls.h"

namespace os::lnx {
namespace {

// The process heap's handle: an address that no other handle can have.
char g_processHeap;

HANDLE ProcessHeapHandle() { return &g_processHeap; }

}  // namespace

HANDLE GetProcessHeap() { return ProcessHeapHandle(); }

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  if (heap != ProcessHeapHandle()) return nullptr;
  // A request for 0 bytes still gives a block of its own.
  const SIZE_T size = bytes == 0 ? 1 : bytes;
  if ((flags & HEAP_ZERO_MEMORY) != 0) return std::calloc(1, size);
  return std::malloc(size);
}

BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID block) {
  (void)flags;
  if (heap != ProcessHeapHandle()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::free(block);
  return TRUE;
}

}  // namespace os::lnx
