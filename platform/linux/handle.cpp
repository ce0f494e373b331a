/*
 * One process-wide table under a single mutex owns every registered object: registering adds an
 * entry, lookup lends a pointer, and closing takes the entry out.
 */
#include "platform/linux/handle.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/linux/linux_calls.h"

namespace os::lnx {
namespace {

struct HandleTable {
  std::mutex lock;
  std::unordered_map<HANDLE, std::unique_ptr<KernelObject>> objects;
};

// Never destroyed: handles may be closed from static destructors.
HandleTable& Table() {
  static HandleTable* table = new HandleTable;
  return *table;
}

}  // namespace

HANDLE RegisterHandle(KernelObject* object) {
  HandleTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  HANDLE handle = object;
  // Register an object only once: a second reset with the same pointer would delete it while the
  // table still holds it.
  table.objects[handle].reset(object);
  return handle;
}

KernelObject* LookUpHandle(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  HandleTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.objects.find(handle);
  // The lock ends here, so no other thread may close the handle while the caller uses the pointer.
  return it == table.objects.end() ? nullptr : it->second.get();
}

BOOL CloseHandle(HANDLE handle) {
  // Declared outside the block to outlive the guard: a destructor that closes another handle would
  // otherwise deadlock on the non-recursive mutex.
  std::unique_ptr<KernelObject> object;
  {
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.objects.find(handle);
    if (it == table.objects.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    object = std::move(it->second);
    table.objects.erase(it);
  }
  return TRUE;  // the object is destroyed outside the lock
}

}  // namespace os::lnx
