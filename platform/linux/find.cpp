// Linux stand-ins: directory enumeration and the names of a file.
#include "platform/linux/linux_calls.h"

namespace os::lnx {

HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData) {
  (void)fileName;
  (void)findData;
  return INVALID_HANDLE_VALUE;
}

BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW findData) {
  (void)find;
  (void)findData;
  return FALSE;
}

BOOL FindClose(HANDLE find) {
  (void)find;
  return FALSE;
}

HANDLE FindFirstFileNameW(LPCWSTR fileName, DWORD flags, LPDWORD stringLength, PWSTR linkName) {
  (void)fileName;
  (void)flags;
  (void)stringLength;
  (void)linkName;
  return INVALID_HANDLE_VALUE;
}

BOOL FindNextFileNameW(HANDLE find, LPDWORD stringLength, PWSTR linkName) {
  (void)find;
  (void)stringLength;
  (void)linkName;
  return FALSE;
}

DWORD GetFileAttributesW(LPCWSTR fileName) {
  (void)fileName;
  return INVALID_FILE_ATTRIBUTES;
}

}  // namespace os::lnx
