// Linux stand-ins: modules and system routines found by name.
//
// A module handle is the address at which the shared object (or the
// executable) is mapped, as an HMODULE is the image base on Windows.
// "ntdll.dll" and "kernelbase.dll" are pseudo modules whose routines are this
// library's stand-ins (system_routines.h). Module reference counts are not
// kept: a handle obtained from an address never raises one, with or without
// GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT.
#include <dlfcn.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/linux/linux_calls.h"
#include "platform/linux/system_routines.h"

namespace os::lnx {
namespace {

char g_ntdll;
char g_kernelbase;

HMODULE NtdllModule() { return reinterpret_cast<HMODULE>(&g_ntdll); }
HMODULE KernelbaseModule() { return reinterpret_cast<HMODULE>(&g_kernelbase); }

// ASCII comparison without regard to case, as module names compare.
bool SameName(LPCWSTR name, const char* expected) {
  for (; *name != 0 && *expected != 0; ++name, ++expected) {
    WCHAR c = *name;
    if (c >= u'A' && c <= u'Z') c = static_cast<WCHAR>(c - u'A' + u'a');
    if (c != static_cast<WCHAR>(*expected)) return false;
  }
  return *name == 0 && *expected == 0;
}

HMODULE ImageContaining(const void* address) {
  Dl_info info;
  if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fbase == nullptr) {
    return nullptr;
  }
  return static_cast<HMODULE>(info.dli_fbase);
}

// The executable's image: the one that holds its program headers.
HMODULE ExecutableImage() {
  return ImageContaining(reinterpret_cast<const void*>(::getauxval(AT_PHDR)));
}

std::string ExecutablePath() {
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof path) return std::string();
  return std::string(path, static_cast<size_t>(length));
}

// The full path of a module's file, or empty when the handle is no module.
std::string ModulePath(HMODULE module) {
  if (module == nullptr || module == ExecutableImage()) return ExecutablePath();
  if (module == NtdllModule()) return "ntdll.dll";
  if (module == KernelbaseModule()) return "kernelbase.dll";
  Dl_info info;
  if (::dladdr(module, &info) == 0 || info.dli_fbase != module || info.dli_fname == nullptr ||
      info.dli_fname[0] == 0) {
    return std::string();
  }
  if (info.dli_fname[0] == '/') return info.dli_fname;
  char resolved[PATH_MAX];
  if (::realpath(info.dli_fname, resolved) == nullptr) return info.dli_fname;
  return resolved;
}

// Data and code addresses share one representation on both targets.
FARPROC AsProc(void* address) { return reinterpret_cast<FARPROC>(address); }

FARPROC SystemRoutine(HMODULE module, LPCSTR name) {
  if (module == NtdllModule()) {
    if (std::strcmp(name, "RtlNtStatusToDosErrorNoTeb") == 0) {
      return AsProc(reinterpret_cast<void*>(&RtlNtStatusToDosErrorNoTeb));
    }
    if (std::strcmp(name, "RtlDllShutdownInProgress") == 0) {
      return AsProc(reinterpret_cast<void*>(&RtlDllShutdownInProgress));
    }
  } else if (std::strcmp(name, "RaiseFailFastException") == 0) {
    return AsProc(reinterpret_cast<void*>(&RaiseFailFastException));
  }
  return nullptr;
}

// A symbol of a real module, looked up without loading anything.
FARPROC ModuleSymbol(HMODULE module, LPCSTR name) {
  const bool executable = module == ExecutableImage();
  const std::string path = executable ? std::string() : ModulePath(module);
  if (!executable && path.empty()) return nullptr;
  void* handle = ::dlopen(executable ? nullptr : path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  void* symbol = ::dlsym(handle, name);
  ::dlclose(handle);
  return AsProc(symbol);
}

}  // namespace

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleNameOrAddress, HMODULE* module) {
  constexpr DWORD kKnownFlags = GET_MODULE_HANDLE_EX_FLAG_PIN |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                                GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
  constexpr DWORD kPinAndUnchanged =
      GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  if (module == nullptr || (flags & ~kKnownFlags) != 0 ||
      (flags & kPinAndUnchanged) == kPinAndUnchanged) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *module = (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) != 0
                ? ImageContaining(moduleNameOrAddress)
                : GetModuleHandleW(moduleNameOrAddress);
  if (*module == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}

// Windows semantics: a path that does not fit is cut to size - 1 characters
// and terminated; the result is then `size` with ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
  const std::string path = ModulePath(module);
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  if (size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (path.size() < size) {
    std::memcpy(fileName, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
  }
  std::memcpy(fileName, path.data(), size - 1);
  fileName[size - 1] = 0;
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
  if (moduleName == nullptr) return ExecutableImage();
  if (SameName(moduleName, "ntdll.dll") || SameName(moduleName, "ntdll")) return NtdllModule();
  if (SameName(moduleName, "kernelbase.dll") || SameName(moduleName, "kernelbase")) {
    return KernelbaseModule();
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  // Names below 0x10000 are ordinals, which shared objects do not have.
  if (reinterpret_cast<uintptr_t>(procName) < 0x10000) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  const bool system = module == NtdllModule() || module == KernelbaseModule();
  FARPROC routine = system ? SystemRoutine(module, procName) : ModuleSymbol(module, procName);
  if (routine == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
  return routine;
}

// Shared objects get no thread notifications to switch off. The call is the
// module's announcement that it has loaded, which is when it gets its place
// in the exit order behind the shutdown flag.
BOOL DisableThreadLibraryCalls(HMODULE module) {
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  WatchExitOfLoadedModule();
  return TRUE;
}

}  // namespace os::lnx
