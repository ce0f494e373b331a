// Linux stand-ins: file handles: open, read, size, basic information, reparse data.
#include "platform/linux/linux_calls.h"

namespace os::lnx {

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
  (void)fileName;
  (void)desiredAccess;
  (void)shareMode;
  (void)securityAttributes;
  (void)creationDisposition;
  (void)flagsAndAttributes;
  (void)templateFile;
  return INVALID_HANDLE_VALUE;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
  (void)file;
  (void)buffer;
  (void)bytesToRead;
  (void)bytesRead;
  (void)overlapped;
  return FALSE;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  (void)file;
  (void)size;
  return FALSE;
}

BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info, DWORD bufferSize) {
  (void)file;
  (void)infoClass;
  (void)info;
  (void)bufferSize;
  return FALSE;
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
  (void)device;
  (void)ioControlCode;
  (void)inBuffer;
  (void)inBufferSize;
  (void)outBuffer;
  (void)outBufferSize;
  (void)bytesReturned;
  (void)overlapped;
  return FALSE;
}


}  // namespace os::lnx
