// The store's own file layer: the few file-system services it needs. Each
// goes through the store's table of calls (file_calls.h), which the POSIX
// (file_posix.cpp) or the Win32 (file_win32.cpp) implementation fills.
//
// Paths are the store's wide form: names joined by '\' or '/'; on Linux a path
// that starts with '\' starts at the root. Every failure is an HRESULT made
// from the system's own error code in one place per target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/wide.h"
#include "zarnfs/io/file_calls.h"

namespace zarnfs {

class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  static HRESULT OpenRead(const WideString& path, File* file);
  // Creates a new file that must not exist yet, for writing.
  static HRESULT CreateNew(const WideString& path, File* file);
  // Opens an existing file for reading and writing (for releasing space).
  static HRESULT OpenWrite(const WideString& path, File* file);
  // Opens the file for reading and writing, made empty when missing.
  static HRESULT OpenAlways(const WideString& path, File* file);

  bool IsOpen() const;
  // Positional read: safe from several threads at once. Reads exactly `size`
  // bytes or fails (kHandleEof at the end of the file).
  HRESULT ReadAt(uint64_t offset, void* buffer, size_t size) const;
  // Appends at the end of what was written so far.
  HRESULT Write(const void* buffer, size_t size);
  HRESULT Sync();
  // Starts writing a range written before to the disk without waiting for
  // it, so that a later Sync has less left to wait for. Only a hint.
  void StartWriteback(uint64_t offset, uint64_t size);
  // Waits until a range whose writing was started has reached the disk (its
  // data only: Sync still makes the file durable). Only a hint.
  void WaitWriteback(uint64_t offset, uint64_t size);
  HRESULT Size(uint64_t* size) const;
  // Releases the space of a range, which then reads as zeros. Where the file
  // system cannot, nothing happens and S_FALSE comes back.
  HRESULT ReleaseRange(uint64_t offset, uint64_t size);
  // The bytes of a range that hold space on the disk (a released range holds
  // none). Where the file system cannot tell, the whole range.
  HRESULT AllocatedBytes(uint64_t offset, uint64_t size, uint64_t* bytes) const;
  // Advisory locks held until the handle is closed; other handles of this
  // process conflict as those of other processes do. A shared lock waits for
  // an exclusive one to go; TryLockExclusive never waits and says in
  // `*locked` whether it got the lock (no other handle holds one).
  HRESULT LockShared();
  HRESULT TryLockExclusive(bool* locked);
  // The same locks, either kind, waiting for them or not (`*locked` says
  // whether it was got). A handle that holds one may take the other kind
  // only after Unlock.
  HRESULT Lock(bool exclusive, bool wait, bool* locked);
  void Unlock();
  // Whether `path` names the file this handle has open: false when the name
  // is gone or names another file now.
  HRESULT IsAt(const WideString& path, bool* same) const;
  void Close();

 private:
  io::NativeFile file_ = io::kNoFile;
};

WideString JoinPath(const WideString& directory, const WideString& name);
// Replaces `to` by `from` atomically and durably.
HRESULT ReplaceFile(const WideString& from, const WideString& to);
// Makes the names in a directory durable (no-op where the system does it).
HRESULT SyncDirectory(const WideString& directory);
HRESULT RemoveFile(const WideString& path);
// Creates a directory; an existing one is fine. `*created` (may be null) says
// whether this call made it.
HRESULT MakeDirectory(const WideString& path, bool* created = nullptr);
// Removes a directory that holds nothing; fails on one that holds something.
HRESULT RemoveEmptyDirectory(const WideString& path);
HRESULT PathExists(const WideString& path, bool* exists, bool* isDirectory);
// Names of the regular files in a directory, sorted. A missing directory has none.
HRESULT ListFiles(const WideString& directory, std::vector<WideString>* names);
uint32_t CurrentProcessId();
bool ProcessIsAlive(uint32_t processId);
// A clock that moves between calls (for temporary names only).
uint64_t ClockTicks();
// Gives up the processor for about a millisecond.
void PauseBriefly();

}  // namespace zarnfs
