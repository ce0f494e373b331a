// One level of the tree walk: a directory's relativePath and its open
// enumeration.
#pragma once

#include <utility>

#include "platform/seam.h"
#include "platform/wide.h"

namespace pelorin {

// Owns its enumeration handle. Moving leaves an empty path and no handle
// behind; closing keeps the thread's last error, which the walk may still
// have to report.
class DirectoryCursor {
 public:
  DirectoryCursor() = default;
  DirectoryCursor(WideString relativeDirectory, HANDLE findHandle)
      : relativeDirectory_(std::move(relativeDirectory)), findHandle_(findHandle) {}
  ~DirectoryCursor() { Close(); }

  DirectoryCursor(DirectoryCursor&& other) noexcept
      : relativeDirectory_(std::move(other.relativeDirectory_)),
        findHandle_(std::exchange(other.findHandle_, nullptr)) {
    other.relativeDirectory_.clear();
  }
  DirectoryCursor& operator=(DirectoryCursor&& other) noexcept {
    if (this != &other) {
      Close();
      relativeDirectory_ = std::move(other.relativeDirectory_);
      other.relativeDirectory_.clear();
      findHandle_ = std::exchange(other.findHandle_, nullptr);
    }
    return *this;
  }
  DirectoryCursor(const DirectoryCursor&) = delete;
  DirectoryCursor& operator=(const DirectoryCursor&) = delete;

  bool IsOpen() const { return findHandle_ != nullptr && findHandle_ != INVALID_HANDLE_VALUE; }
  HANDLE findHandle() const { return findHandle_; }
  const WideString& relativeDirectory() const { return relativeDirectory_; }

  void Close() {
    if (IsOpen()) {
      const DWORD lastError = os::GetLastError();
      os::FindClose(findHandle_);
      os::SetLastError(lastError);
    }
    findHandle_ = nullptr;
  }

 private:
  WideString relativeDirectory_;
  HANDLE findHandle_ = nullptr;
};

}  // namespace pelorin
