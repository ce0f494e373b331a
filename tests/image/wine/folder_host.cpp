// A host in a folder of its own that loads PELORIN.DLL, and through it
// ZARNFS.dll, from another folder, in one of the ways that pelorin.h gives,
// and builds an image through the three exports. Linked statically, so its
// folder holds nothing else. Run by wine_host_test.cpp:
//   folder_host WAY LIBRARY IMAGE SOURCE
// WAY is how LIBRARY (a full path) is loaded:
//   plain                LoadLibraryW, which leaves the loader to look for
//                        ZARNFS.dll beside this program
//   dll-load-dir         LoadLibraryExW with LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR
//                        | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS
//   altered-search-path  LoadLibraryExW with LOAD_WITH_ALTERED_SEARCH_PATH
// Prints one line per check. The exit code is the loader's error when the
// library does not load, else the number of failed checks.
#include "pelorin.h"

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

int g_failures = 0;

void Check(bool ok, const char* what, unsigned long value = 0) {
  std::printf("%s %s (0x%lX)\n", ok ? "ok" : "FAILED", what, value);
  if (!ok) ++g_failures;
}

template <class Fn>
Fn Export(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

std::wstring FolderOf(const std::wstring& path) { return path.substr(0, path.rfind(L'\\')); }

std::wstring ModulePath(HMODULE module) {
  wchar_t buffer[32768];
  const DWORD length = GetModuleFileNameW(module, buffer, DWORD(sizeof(buffer) / sizeof(*buffer)));
  return std::wstring(buffer, length);
}

HMODULE Load(const std::wstring& way, const std::wstring& library) {
  if (way == L"plain") return LoadLibraryW(library.c_str());
  if (way == L"dll-load-dir") {
    return LoadLibraryExW(library.c_str(), nullptr,
                          LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  }
  if (way == L"altered-search-path") {
    return LoadLibraryExW(library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: folder_host WAY LIBRARY IMAGE SOURCE\n");
    return ERROR_BAD_ARGUMENTS;
  }
  const std::wstring way = argv[1];
  const std::wstring library = argv[2];
  std::printf("loading %ls (%ls)\n", library.c_str(), way.c_str());
  HMODULE pelorin = Load(way, library);
  if (pelorin == nullptr) {
    const DWORD error = GetLastError();
    std::printf("the library did not load (%lu)\n", error);
    return int(error);
  }
  const HMODULE store = GetModuleHandleW(L"ZARNFS.dll");
  Check(store != nullptr, "ZARNFS.dll came in with the library");
  if (store != nullptr) {
    Check(_wcsicmp(FolderOf(ModulePath(store)).c_str(), FolderOf(library).c_str()) == 0,
          "ZARNFS.dll is the one beside the library");
  }

  const auto create = Export<decltype(&CreateAndAddToZARNFile)>(pelorin, "CreateAndAddToZARNFile");
  const auto mount = Export<decltype(&MountZARN)>(pelorin, "MountZARN");
  const auto unmount = Export<decltype(&UnmountZARN)>(pelorin, "UnmountZARN");
  Check(create && mount && unmount, "the three exports found");
  if (!create || !mount || !unmount) return g_failures;

  const std::wstring image = argv[3];
  const HRESULT built = create(image, argv[4], L"");
  Check(built == S_OK, "CreateAndAddToZARNFile", static_cast<unsigned long>(built));

  // Windows has no mount yet: both mounting exports say so with one code.
  const GUID volume = {0x3f7c2a91, 0x5d04, 0x4e1b,
                       {0x8a, 0x63, 0x2c, 0x9e, 0x41, 0x07, 0xd5, 0x18}};
  const HRESULT notSupported = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  const HRESULT mounted = mount(image, &volume);
  Check(mounted == notSupported, "MountZARN answers not supported",
        static_cast<unsigned long>(mounted));
  const HRESULT unmounted = unmount(&volume);
  Check(unmounted == notSupported, "UnmountZARN answers not supported",
        static_cast<unsigned long>(unmounted));

  FreeLibrary(pelorin);
  return g_failures;
}
