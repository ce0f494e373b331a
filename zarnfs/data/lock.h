// Locks between the commands that share an image folder (FORMAT.md, "Locks").
//
// Each lock is a file in the data folder's kLockFolder locked with the system's
// advisory locks (Linux: flock; Windows: LockFileEx on one byte at 2^62).
// They go with the process however it ends, and they hold between threads of
// one process as between processes: every FileLock opens the file anew, and
// those locks belong to the open file (an open file description, a handle).
// A lock file is there only while someone holds or waits for it: its last
// holder removes it while it still holds it, and one that finds the file it
// locked no longer at the name locks the new one.
//
// Order: an image lock is taken before the data lock, never while holding it;
// gc takes the data lock only. So no two commands wait for each other.
#pragma once

#include "zarnfs/io/file.h"

namespace zarnfs {

// The folder of the lock files, in the data folder.
inline constexpr char kLockFolder[] = "locks";
WideString LockFolderOf(const WideString& dataFolder);

// The data folder's lock: held shared by a build while it lists the data
// files it may take chunks from and while it names what it commits, by a pull
// while it writes and drops its lease, and by a reader while it opens; held
// exclusively by gc for its whole run.
inline constexpr WCHAR kDataLockName[] = WIDE("data.lock");

// The name of the lock a build of image `name` holds from before it reads its
// base until its commit: the XXH3-64 of the name upper-cased (the names a
// Windows volume takes for one are one image), in hex.
WideString ImageLockName(WideStringView name);
bool IsImageLockName(WideStringView file);

enum class LockMode { kShared, kExclusive };

class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { Release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Waits until lock `name` of `dataFolder` is held in `mode`, making the
  // folders on the way. `*waited` (may be null) tells whether another holder
  // made it wait.
  HRESULT Acquire(const WideString& dataFolder, WideStringView name, LockMode mode, bool* waited = nullptr);
  // Takes the lock only when nobody holds it; `*held` says whether.
  HRESULT TryAcquire(const WideString& dataFolder, WideStringView name, LockMode mode, bool* held);
  // For a process that may only read the folder: where the lock file cannot
  // be made, one already there is locked through a read-only handle; without
  // one (or without a data folder, which this never makes), nothing is held
  // and S_FALSE comes back.
  HRESULT AcquireToRead(const WideString& dataFolder, WideStringView name, LockMode mode);

  bool IsHeld() const { return file_.IsOpen(); }
  // Removes the lock file when no one else holds the lock, then lets go.
  void Release();

 private:
  HRESULT Take(const WideString& dataFolder, WideStringView name, LockMode mode, bool wait, bool toRead,
               bool* held, bool* waited);

  File file_;
  WideString path_;
  WideString folder_;
  LockMode mode_ = LockMode::kShared;
  bool readOnly_ = false;
};

}  // namespace zarnfs
