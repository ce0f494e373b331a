#include "image/left_out.h"

#include "platform/seam.h"
#include "zarnfs/zarnfs.h"

namespace pelorin {
namespace {

constexpr WCHAR kBackslash = WCHAR('\\');
// Open to ask what it is: no access to the data, every sharing allowed, a
// directory as well as a file, and a link as itself.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kOpenItself = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

WideString JoinPath(const WideString& directory, const WideString& name) {
  if (directory.empty()) {
    return name;
  }
  const WCHAR last = directory.back();
  return last == kBackslash || last == WCHAR('/') ? directory + name : directory + kBackslash + name;
}

WCHAR AsciiUpper(WCHAR c) { return c >= WCHAR('a') && c <= WCHAR('z') ? WCHAR(c - 'a' + 'A') : c; }

}  // namespace

bool IdentityOf(const WideString& path, FileIdentity* identity, uint64_t* size) {
  const HANDLE file = os::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, kOpenItself, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = os::GetFileInformationByHandle(file, &info) != FALSE;
  os::CloseHandle(file);
  if (!known) {
    return false;
  }
  identity->volume = info.dwVolumeSerialNumber;
  identity->index = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  *size = static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  return true;
}

LeftOut LeftOutOf(const WideString& directory, const WideString& fileName) {
  LeftOut leftOut;
  FileIdentity identity;
  uint64_t size = 0;
  if (IdentityOf(JoinPath(directory, fileName), &identity, &size)) {
    leftOut.image = identity;
    leftOut.imageSize = size;
  }
  const char* folder = ZARNFS_DATA_FOLDER;
  if (IdentityOf(JoinPath(directory, WideString(folder, folder + sizeof(ZARNFS_DATA_FOLDER) - 1)), &identity,
                 &size)) {
    leftOut.dataFolder = identity;
  }
  return leftOut;
}

bool MayBeDataFolder(const WCHAR* name) {
  // The store makes it under this name; a file system that ignores case
  // may show it in another.
  const char* folder = ZARNFS_DATA_FOLDER;
  for (; *folder != 0; ++folder, ++name) {
    if (AsciiUpper(*name) != AsciiUpper(static_cast<WCHAR>(*folder))) {
      return false;
    }
  }
  return *name == 0;
}

}  // namespace pelorin
