// Kernel handles of the Linux stand-ins.
//
// A HANDLE is the address of a KernelObject that the handle owns. Every live
// handle is registered, so a call given a stale or made-up handle fails with
// ERROR_INVALID_HANDLE instead of touching freed memory. CloseHandle deletes
// the object; objects shared by several handles (named mutexes and
// semaphores) hold a shared_ptr to the shared state.
#pragma once

#include "platform/types.h"

namespace os::lnx {

class KernelObject {
 public:
  virtual ~KernelObject() = default;
};

// Registers `object` (owned from now on) and returns its handle.
HANDLE RegisterHandle(KernelObject* object);

// The live object behind `handle`, or null (null, INVALID_HANDLE_VALUE, closed
// or unknown handles). The caller must not keep it past a CloseHandle.
KernelObject* LookUpHandle(HANDLE handle);

template <class T>
T* HandleAs(HANDLE handle) {
  return dynamic_cast<T*>(LookUpHandle(handle));
}

}  // namespace os::lnx
