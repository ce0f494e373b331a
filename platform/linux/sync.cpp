// Linux stand-ins: named mutexes and semaphores.
#include "platform/linux/linux_calls.h"

namespace os::lnx {

HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD access) {
  (void)attributes;
  (void)name;
  (void)flags;
  (void)access;
  return nullptr;
}

HANDLE CreateSemaphoreExW(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount, LPCWSTR name, DWORD flags, DWORD access) {
  (void)attributes;
  (void)initialCount;
  (void)maximumCount;
  (void)name;
  (void)flags;
  (void)access;
  return nullptr;
}

HANDLE OpenSemaphoreW(DWORD access, BOOL inherit, LPCWSTR name) {
  (void)access;
  (void)inherit;
  (void)name;
  return nullptr;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  (void)handle;
  (void)milliseconds;
  return 0;
}

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable) {
  (void)handle;
  (void)milliseconds;
  (void)alertable;
  return 0;
}

BOOL ReleaseMutex(HANDLE mutex) {
  (void)mutex;
  return FALSE;
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount) {
  (void)semaphore;
  (void)releaseCount;
  (void)previousCount;
  return FALSE;
}

}  // namespace os::lnx
