// A host that ships nothing but PELORIN.DLL and ZARNFS.dll beside itself (run
// by self_contained_test.cmake in an otherwise empty folder). It loads the
// library, reads both version resources, drives the exports and writes an
// image through the store that the library brought in. Linked statically
// itself, so the folder holds exactly the three files. Prints one line per
// check; the exit code is the number of failed checks.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/types.h"
#include "zarnfs/zarnfs.h"

namespace {

using CreateFn = HRESULT (*)(const std::wstring&, const std::wstring&, const std::wstring&);
using MountFn = HRESULT (*)(const std::wstring&, const GUID*);
using UnmountFn = HRESULT (*)(const GUID*);

int g_failures = 0;

void Check(bool ok, const char* what, unsigned long long value = 0) {
  std::printf("%s %s (0x%llX)\n", ok ? "ok" : "FAILED", what, value);
  if (!ok) ++g_failures;
}

template <class Fn>
Fn Export(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

std::wstring Folder() {
  wchar_t buffer[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  std::wstring path(buffer, length);
  return path.substr(0, path.rfind(L'\\'));
}

std::wstring StringValue(const void* block, const wchar_t* name) {
  std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block, query.c_str(), &value, &length) || length == 0) return L"";
  return std::wstring(static_cast<const wchar_t*>(value));
}

// The version resource carries the project's version in both forms, its
// names, and the file's own name.
void CheckVersion(const std::wstring& path, const wchar_t* fileName) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  Check(size != 0, "version resource present", size != 0 ? 0 : GetLastError());
  if (size == 0) return;
  std::string block(size, '\0');
  Check(GetFileVersionInfoW(path.c_str(), 0, size, block.data()) != 0, "version resource read");
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  const bool hasFixed =
      VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) &&
      length >= sizeof(VS_FIXEDFILEINFO);
  Check(hasFixed, "fixed file information present");
  if (!hasFixed) return;
  const DWORD expectedMs = (PELORIN_VERSION_MAJOR << 16) | PELORIN_VERSION_MINOR;
  const DWORD expectedLs = PELORIN_VERSION_PATCH << 16;
  Check(fixed->dwFileVersionMS == expectedMs && fixed->dwFileVersionLS == expectedLs,
        "file version is the project's",
        (0ull + fixed->dwFileVersionMS) << 32 | fixed->dwFileVersionLS);
  Check(fixed->dwProductVersionMS == expectedMs && fixed->dwProductVersionLS == expectedLs,
        "product version is the project's");
  Check(fixed->dwFileType == VFT_DLL, "file type is a DLL", fixed->dwFileType);
  Check(StringValue(block.data(), L"ProductVersion") == PELORIN_VERSION_TEXT,
        "ProductVersion text is the project's");
  Check(_wcsicmp(StringValue(block.data(), L"OriginalFilename").c_str(), fileName) == 0,
        "OriginalFilename names the file");
  const struct {
    const wchar_t* name;
    const wchar_t* expected;
    const char* what;
  } texts[] = {
      {L"ProductName", PELORIN_PRODUCT_NAME, "ProductName is the project's"},
      {L"CompanyName", PELORIN_COMPANY_NAME, "CompanyName is the project's"},
      {L"LegalCopyright", PELORIN_LEGAL_COPYRIGHT, "LegalCopyright is the project's"},
  };
  for (const auto& text : texts) {
    Check(StringValue(block.data(), text.name) == text.expected, text.what);
  }
}

// Writes a root and one file through the store's own exports.
void WriteImageThroughStore(HMODULE store, const std::wstring& folder) {
  const auto createImage = Export<decltype(&ZarnCreateImage)>(store, "ZarnCreateImage");
  const auto createFile = Export<decltype(&ZarnCreateFile)>(store, "ZarnCreateFile");
  const auto writeStream = Export<decltype(&ZarnWriteStream)>(store, "ZarnWriteStream");
  const auto closeStream = Export<decltype(&ZarnCloseStream)>(store, "ZarnCloseStream");
  const auto commit = Export<decltype(&ZarnCommitImage)>(store, "ZarnCommitImage");
  const auto closeImage = Export<decltype(&ZarnCloseImage)>(store, "ZarnCloseImage");
  Check(createImage && createFile && writeStream && closeStream && commit && closeImage,
        "the store's exports found");
  if (!createImage || !createFile || !writeStream || !closeStream || !commit || !closeImage) return;

  ZarnImageHandle image = nullptr;
  HRESULT hr = createImage(folder.c_str(), nullptr, L"store.img", &image);
  Check(SUCCEEDED(hr), "ZarnCreateImage", static_cast<uint32_t>(hr));
  if (FAILED(hr)) return;
  ZarnFileMetadata directory{};
  directory.Attributes = FILE_ATTRIBUTE_DIRECTORY;
  ZarnStreamHandle stream = nullptr;
  hr = createFile(image, L"", &directory, &stream);
  Check(SUCCEEDED(hr), "ZarnCreateFile of the root", static_cast<uint32_t>(hr));
  if (SUCCEEDED(hr)) closeStream(stream);
  const char text[] = "carried in a fresh folder\n";
  ZarnFileMetadata file{};
  file.Attributes = FILE_ATTRIBUTE_ARCHIVE;
  file.FileSize = sizeof(text) - 1;
  hr = createFile(image, L"note.txt", &file, &stream);
  Check(SUCCEEDED(hr), "ZarnCreateFile of a file", static_cast<uint32_t>(hr));
  if (SUCCEEDED(hr)) {
    hr = writeStream(stream, text, sizeof(text) - 1);
    Check(SUCCEEDED(hr), "ZarnWriteStream", static_cast<uint32_t>(hr));
    closeStream(stream);
  }
  hr = commit(image);
  Check(SUCCEEDED(hr), "ZarnCommitImage", static_cast<uint32_t>(hr));
  closeImage(image);
  const std::wstring imagePath = folder + L"\\store.img";
  Check(GetFileAttributesW(imagePath.c_str()) != INVALID_FILE_ATTRIBUTES, "image file stored");
}

}  // namespace

int main() {
  const std::wstring folder = Folder();
  const std::wstring library = folder + L"\\PELORIN.DLL";
  HMODULE pelorin = LoadLibraryW(library.c_str());
  Check(pelorin != nullptr, "PELORIN.DLL loads from the folder alone",
        pelorin != nullptr ? 0 : GetLastError());
  if (pelorin == nullptr) return g_failures;
  HMODULE store = GetModuleHandleW(L"ZARNFS.dll");
  Check(store != nullptr, "ZARNFS.dll came in with it");

  CheckVersion(library, L"PELORIN.dll");
  CheckVersion(folder + L"\\ZARNFS.dll", L"ZARNFS.dll");

  const auto create = Export<CreateFn>(pelorin, "CreateAndAddToZARNFile");
  const auto mount = Export<MountFn>(pelorin, "MountZARN");
  const auto unmount = Export<UnmountFn>(pelorin, "UnmountZARN");
  Check(create && mount && unmount, "the three exports found");
  if (!create || !mount || !unmount) return g_failures;

  // The privilege routine is looked up when the build first needs it. This
  // ntdll may lack it (Wine does): then the build fails cleanly at its first
  // step instead of the library failing to load or crashing.
  const bool hasPrivilegeRoutine =
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlAcquirePrivilege") != nullptr;
  const std::wstring tree = folder + L"\\tree";
  CreateDirectoryW(tree.c_str(), nullptr);
  const HRESULT built = create(folder + L"\\built.img", tree, L"");
  if (hasPrivilegeRoutine) {
    Check(built == S_OK, "a build of an empty tree", static_cast<uint32_t>(built));
  } else {
    Check(built == HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND),
          "without RtlAcquirePrivilege the build fails at its first step",
          static_cast<uint32_t>(built));
  }

  // An empty path leaves MountZARN as an exception, through the library's and
  // the host's own copies of the run-time.
  const GUID volume = {0x6d1b1c8e, 0x2f0a, 0x4c55,
                       {0x9a, 0x41, 0x1f, 0x3e, 0x7b, 0x20, 0x5c, 0x11}};
  bool thrown = false;
  try {
    mount(L"", &volume);
  } catch (...) {
    thrown = true;
  }
  Check(thrown, "an exception leaves MountZARN for the host");
  const HRESULT unmounted = unmount(&volume);
  Check(FAILED(unmounted), "UnmountZARN of a volume never mounted fails",
        static_cast<uint32_t>(unmounted));

  WriteImageThroughStore(store, folder);
  FreeLibrary(pelorin);
  return g_failures;
}
