// A platform handle closed when the test leaves its scope.
#pragma once

#include "platform/seam.h"
#include "platform/wide.h"

namespace files_test {

class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  ~FileHandle() {
    if (valid()) os::CloseHandle(handle_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }

 private:
  HANDLE handle_;
};

// Opens as the entry writer does: backup semantics, the link itself.
inline HANDLE OpenEntry(const WideString& path) {
  return os::CreateFileW(path.c_str(), GENERIC_READ | ACCESS_SYSTEM_SECURITY, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Opens a named stream as the entry writer does.
inline HANDLE OpenStream(const WideString& path) {
  return os::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace files_test
