// Linux stand-ins: the process heap.
#include "platform/linux/linux_calls.h"

namespace os::lnx {

HANDLE GetProcessHeap() {
  return nullptr;
}

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  (void)heap;
  (void)flags;
  (void)bytes;
  return nullptr;
}

BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID block) {
  (void)heap;
  (void)flags;
  (void)block;
  return FALSE;
}

}  // namespace os::lnx
