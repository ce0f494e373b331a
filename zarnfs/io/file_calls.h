// Every call the store makes to the file system, in one table. File and the
// folder operations of file.h only forward to it; file_posix.cpp and
// file_win32.cpp fill it with the system's calls, and a test replaces one
// entry for a scope to fail a write, a sync or a rename at the Nth call
// (platform/testing/scoped_override.h), as the OS seam's tests do.
//
// The entries keep the contracts of file.h; each failure is an HRESULT made
// from the system's own code in the one place per target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/wide.h"

namespace zarnfs::io {

// An open file: a descriptor on Linux, a HANDLE on Windows.
using NativeFile = intptr_t;
// No file (-1 is also INVALID_HANDLE_VALUE, which no successful open gives).
inline constexpr NativeFile kNoFile = -1;

enum class OpenFor {
  kRead,       // an existing file, not a folder, for reading
  kCreateNew,  // a file that must not exist yet, for reading and writing
  kReadWrite,  // an existing file, for reading and writing
  kAlways,     // for reading and writing, made empty when missing
};

struct FileCalls {
  // Files, by the handle Open gave.
  HRESULT (*Open)(const WideString& path, OpenFor how, NativeFile* file);
  void (*Close)(NativeFile file);
  HRESULT (*ReadAt)(NativeFile file, uint64_t offset, void* buffer, size_t size);
  HRESULT (*Write)(NativeFile file, const void* buffer, size_t size);
  HRESULT (*Sync)(NativeFile file);
  void (*StartWriteback)(NativeFile file, uint64_t offset, uint64_t size);
  void (*WaitWriteback)(NativeFile file, uint64_t offset, uint64_t size);
  HRESULT (*Size)(NativeFile file, uint64_t* size);
  HRESULT (*ReleaseRange)(NativeFile file, uint64_t offset, uint64_t size);
  HRESULT (*AllocatedBytes)(NativeFile file, uint64_t offset, uint64_t size, uint64_t* bytes);
  HRESULT (*Lock)(NativeFile file, bool exclusive, bool wait, bool* locked);
  void (*Unlock)(NativeFile file);
  HRESULT (*IsAt)(NativeFile file, const WideString& path, bool* same);

  // Names and folders.
  HRESULT (*Replace)(const WideString& from, const WideString& to);
  HRESULT (*SyncDirectory)(const WideString& directory);
  HRESULT (*Remove)(const WideString& path);
  HRESULT (*MakeDirectory)(const WideString& path, bool* created);  // `created` may be null
  HRESULT (*RemoveEmptyDirectory)(const WideString& path);
  HRESULT (*PathExists)(const WideString& path, bool* exists, bool* isDirectory);
  HRESULT (*ListFiles)(const WideString& directory, std::vector<WideString>* names);

  // The process and the clock.
  uint32_t (*CurrentProcessId)();
  bool (*ProcessIsAlive)(uint32_t processId);
  uint64_t (*ClockTicks)();
  void (*PauseBriefly)();
};

// Holds the system's calls from before any code runs (constant-initialized),
// so that a reader opened from a static constructor finds it filled. Tests
// replace entries only while no other thread of the store runs.
extern FileCalls g_fileCalls;

}  // namespace zarnfs::io
