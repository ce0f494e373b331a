// Small owners for what entry capture takes from the platform and the image
// store: file handles, platform-allocated memory and image streams. Each one
// releases what it holds when it leaves scope, on every way out.
#pragma once

#include <utility>

#include "capture/store_calls.h"
#include "platform/seam.h"

namespace pelorin {

// A file handle; null and INVALID_HANDLE_VALUE mean none. Closed with
// CloseHandle.
class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) noexcept : handle_(handle) {}
  ~FileHandle() {
    if (IsValid()) os::CloseHandle(handle_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  bool IsValid() const noexcept { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const noexcept { return handle_; }

 private:
  HANDLE handle_;
};

// Memory that a platform call allocated for the caller (a security
// descriptor). Freed with LocalFree.
class LocalMemory {
 public:
  LocalMemory() noexcept = default;
  ~LocalMemory() {
    if (memory_ != nullptr) os::LocalFree(memory_);
  }
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;

  // For a call that hands out the memory; must be empty.
  PSECURITY_DESCRIPTOR* out() noexcept { return &memory_; }
  void* get() const noexcept { return memory_; }

 private:
  void* memory_ = nullptr;
};

// A stream into the image. Closed with ZarnCloseStream.
class ImageStream {
 public:
  explicit ImageStream(ZarnStreamHandle stream) noexcept : stream_(stream) {}
  ~ImageStream() {
    if (stream_ != nullptr) store::ZarnCloseStream(stream_);
  }
  ImageStream(const ImageStream&) = delete;
  ImageStream& operator=(const ImageStream&) = delete;

  ZarnStreamHandle get() const noexcept { return stream_; }

 private:
  ZarnStreamHandle stream_;
};

}  // namespace pelorin
