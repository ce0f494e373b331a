// Linux stand-ins: modules and system routines found by name.
#include "platform/linux/linux_calls.h"

namespace os::lnx {

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleNameOrAddress, HMODULE* module) {
  (void)flags;
  (void)moduleNameOrAddress;
  (void)module;
  return FALSE;
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
  (void)module;
  (void)fileName;
  (void)size;
  return 0;
}

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
  (void)moduleName;
  return nullptr;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  (void)module;
  (void)procName;
  return nullptr;
}

BOOL DisableThreadLibraryCalls(HMODULE module) {
  (void)module;
  return FALSE;
}

}  // namespace os::lnx
