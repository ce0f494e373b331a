#include "result/module_identity.h"

#include <cstring>

#include "platform/seam.h"
#include "result/hooks.h"

namespace pelorin {
namespace {

constinit char g_moduleName[kModuleNameCapacity] = {};

constexpr DWORD kModuleFromAddress =
    GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;

bool IsPathSeparator(char c) {
#if defined(_WIN32)
  return c == '\\';
#else
  // The Linux loader's paths use slashes.
  return c == '\\' || c == '/';
#endif
}

}  // namespace

bool ModuleFileNameFromAddress(const void* address, char* buffer, size_t capacity) noexcept {
  HMODULE module = nullptr;
  if (!os::GetModuleHandleExW(kModuleFromAddress, static_cast<LPCWSTR>(address), &module)) {
    return false;
  }
  char path[MAX_PATH];
  const DWORD length = os::GetModuleFileNameA(module, path, MAX_PATH);
  if (length == 0) return false;
  // A path that filled the buffer may come back without its terminator.
  const size_t pathLength = length < MAX_PATH ? length : MAX_PATH - 1;
  path[pathLength] = 0;
  size_t start = pathLength;
  while (start > 0 && !IsPathSeparator(path[start - 1])) --start;
  size_t copied = pathLength - start;
  if (copied > capacity - 1) copied = capacity - 1;
  std::memcpy(buffer, path + start, copied);
  buffer[copied] = 0;
  return true;
}

const char* CurrentModuleName() noexcept {
  // The one-time initialisation of a local static: no thread reads the name
  // while another writes it.
  static const bool computed = [] {
    ModuleFileNameFromAddress(reinterpret_cast<const void*>(&CurrentModuleName), g_moduleName,
                              kModuleNameCapacity);
    return true;
  }();
  (void)computed;
  return g_moduleName;
}

void* FailureHeapAlloc(DWORD flags, size_t bytes) noexcept {
  void* block = os::HeapAlloc(os::GetProcessHeap(), flags, bytes);
  if (DisownAllocationHook != nullptr) DisownAllocationHook(os::GetProcessHeap(), block);
  return block;
}

}  // namespace pelorin
