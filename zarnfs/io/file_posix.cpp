// The store's table of calls on POSIX.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "platform/errno_codes.h"
#include "platform/linux_names.h"
#include "zarnfs/format/errors.h"
#include "zarnfs/io/file_calls.h"

namespace zarnfs::io {
namespace {

// Paths come with each Linux name in its Windows form (platform/
// linux_names.h), as the platform layer and the command give them.
bool NativePath(const WideString& path, std::string* out) { return os::LinuxPathFromWindows(path, out); }

// An empty folder path is the current folder.
bool NativeFolder(const WideString& path, std::string* out) {
  // The system calls refuse an empty path with ENOENT, so it is turned into a dot before the
  // conversion.
  return NativePath(path.empty() ? WideString(WIDE(".")) : path, out);
}

// Must run right after the call that failed, since any later system call may overwrite errno.
HRESULT FromErrno() { return codes::HresultFromErrno(errno); }

int Fd(NativeFile file) { return static_cast<int>(file); }

int OpenFlags(OpenFor how) {
  switch (how) {
    case OpenFor::kRead: return O_RDONLY;
    // O_EXCL makes the open fail with EEXIST when the name is taken, and the check and the
    // creation are one step, so two creators cannot both succeed.
    case OpenFor::kCreateNew: return O_RDWR | O_CREAT | O_EXCL;
    case OpenFor::kReadWrite: return O_RDWR;
    // There is no O_TRUNC, so a file that exists keeps its content.
    case OpenFor::kAlways: return O_RDWR | O_CREAT;
  }
  return O_RDONLY;
}

HRESULT Open(const WideString& path, OpenFor how, NativeFile* file) {
  std::string native;
  if (!NativePath(path, &native)) return kInvalidName;
  // O_CLOEXEC keeps the descriptor out of programs this process starts; an inherited copy would
  // also keep a flock lock alive after the close here. The mode 0644 is narrowed by the umask.
  const int fd = ::open(native.c_str(), OpenFlags(how) | O_CLOEXEC, 0644);
  if (fd < 0) return FromErrno();
  // A folder opens for reading here, where Windows refuses it.
  if (how == OpenFor::kRead) {
    struct stat st;
    HRESULT hr = S_OK;
    if (::fstat(fd, &st) != 0) {
      hr = FromErrno();
    } else if (S_ISDIR(st.st_mode)) {
      hr = kAccessDenied;
    }
    // The error was already turned into hr, so the close cannot disturb it. The caller's handle is
    // not set on this path.
    if (FAILED(hr)) {
      ::close(fd);
      return hr;
    }
    // Images and data files are read mostly front to back (a walk, tar
    // through the mount, extract): a larger read-ahead turns a cold read's
    // many small reads into few large ones. Only advice: a failure changes
    // nothing.
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  *file = fd;
  return S_OK;
}

void Close(NativeFile file) { ::close(Fd(file)); }

// pread leaves the file position alone, so reads on one handle do not disturb each other or Write.
// A short read goes on where it stopped: if 10 bytes are asked for and 6 arrive, the next call
// asks for 4 at offset + 6. If the file ends there, the result is kHandleEof with 6 bytes already
// in the buffer.
HRESULT ReadAt(NativeFile file, uint64_t offset, void* buffer, size_t size) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    const ssize_t n = ::pread(Fd(file), out, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return FromErrno();
    }
    if (n == 0) return kHandleEof;
    out += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return S_OK;
}

// Writes at the descriptor's current position, which each write moves on, and repeats after a
// short write. When it fails, part of the buffer may already be in the file.
HRESULT Write(NativeFile file, const void* buffer, size_t size) {
  const auto* in = static_cast<const uint8_t*>(buffer);
  while (size > 0) {
    const ssize_t n = ::write(Fd(file), in, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FromErrno();
    }
    in += n;
    size -= static_cast<size_t>(n);
  }
  return S_OK;
}

HRESULT Sync(NativeFile file) { return ::fsync(Fd(file)) == 0 ? S_OK : FromErrno(); }

void StartWriteback(NativeFile file, uint64_t offset, uint64_t size) {
#if defined(SYNC_FILE_RANGE_WRITE)
  ::sync_file_range(Fd(file), static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
#endif
}

void WaitWriteback(NativeFile file, uint64_t offset, uint64_t size) {
#if defined(SYNC_FILE_RANGE_WRITE)
  ::sync_file_range(Fd(file), static_cast<off_t>(offset), static_cast<off_t>(size),
                    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
#endif
}

HRESULT Size(NativeFile file, uint64_t* size) {
  struct stat st;
  if (::fstat(Fd(file), &st) != 0) return FromErrno();
  *size = static_cast<uint64_t>(st.st_size);
  return S_OK;
}

HRESULT ReleaseRange(NativeFile file, uint64_t offset, uint64_t size) {
#if defined(FALLOC_FL_PUNCH_HOLE)
  // KEEP_SIZE must go with PUNCH_HOLE and keeps the file's length, so offsets behind the range
  // stay valid.
  if (::fallocate(Fd(file), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(size)) == 0) {
    return S_OK;
  }
  // A file system without holes is not an error: S_FALSE tells the caller that the space is still
  // held.
  if (errno == EOPNOTSUPP) return S_FALSE;
  return FromErrno();
#else
  (void)file;
  (void)offset;
  (void)size;
  return S_FALSE;
#endif
}

// Walks the range from one stretch of data to the next and adds up their lengths. With data at 0
// to 4096 and 8192 to 12288, a query for 10000 bytes from 0 adds 4096, skips the hole, then adds
// 10000 - 8192 = 1808, giving 5904.
HRESULT AllocatedBytes(NativeFile file, uint64_t offset, uint64_t size, uint64_t* bytes) {
  *bytes = 0;
  const uint64_t end = offset + size;
  for (uint64_t at = offset; at < end;) {
    const off_t data = ::lseek(Fd(file), static_cast<off_t>(at), SEEK_DATA);
    if (data < 0 && errno == ENXIO) return S_OK;  // no data from here to the end
    if (data < 0) {
      if (errno != EINVAL) return FromErrno();
      *bytes = size;  // SEEK_DATA unknown here
      return S_OK;
    }
    // The next data begins behind the range, so the rest of the range is a hole.
    if (static_cast<uint64_t>(data) >= end) return S_OK;
    const off_t hole = ::lseek(Fd(file), data, SEEK_HOLE);
    if (hole < 0) return FromErrno();
    // The stretch may run on past the range; only the part inside counts.
    const uint64_t stop = std::min<uint64_t>(static_cast<uint64_t>(hole), end);
    *bytes += stop - static_cast<uint64_t>(data);
    at = stop;
  }
  return S_OK;
}

// flock ties a lock to the open file, not to the process, so two separate opens in one process
// conflict like two processes do.
HRESULT Lock(NativeFile file, bool exclusive, bool wait, bool* locked) {
  *locked = false;
  const int operation = (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
  while (::flock(Fd(file), operation) != 0) {
    // Without waiting, a lock held elsewhere is an answer rather than a failure: S_OK with *locked
    // still false. A signal that interrupts the call only leads to another try.
    if (errno == EWOULDBLOCK && !wait) return S_OK;
    if (errno != EINTR) return FromErrno();
  }
  *locked = true;
  return S_OK;
}

void Unlock(NativeFile file) { ::flock(Fd(file), LOCK_UN); }

HRESULT IsAt(NativeFile file, const WideString& path, bool* same) {
  *same = false;
  std::string native;
  if (!NativePath(path, &native)) return kInvalidName;
  struct stat mine, named;
  if (::fstat(Fd(file), &mine) != 0) return FromErrno();
  // A missing name, or a parent that is no folder, means that the path does not name this file, so
  // the answer is false with S_OK.
  if (::stat(native.c_str(), &named) != 0) return errno == ENOENT || errno == ENOTDIR ? S_OK : FromErrno();
  *same = mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
  return S_OK;
}

HRESULT Replace(const WideString& from, const WideString& to) {
  std::string a, b;
  if (!NativePath(from, &a) || !NativePath(to, &b)) return kInvalidName;
  return ::rename(a.c_str(), b.c_str()) == 0 ? S_OK : FromErrno();
}

HRESULT SyncDirectory(const WideString& directory) {
  std::string native;
  if (!NativeFolder(directory, &native)) return kInvalidName;
  const int fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FromErrno();
  // The result is taken before the close, which could change errno.
  const HRESULT hr = ::fsync(fd) == 0 ? S_OK : FromErrno();
  ::close(fd);
  return hr;
}

HRESULT Remove(const WideString& path) {
  std::string native;
  if (!NativePath(path, &native)) return kInvalidName;
  return ::unlink(native.c_str()) == 0 ? S_OK : FromErrno();
}

HRESULT MakeDirectory(const WideString& path, bool* created) {
  if (created != nullptr) *created = false;
  std::string native;
  if (!NativePath(path, &native)) return kInvalidName;
  if (::mkdir(native.c_str(), 0755) == 0) {
    if (created != nullptr) *created = true;
    return S_OK;
  }
  // A name already there counts as success, with *created left false so that the caller knows it
  // did not make it.
  return errno == EEXIST ? S_OK : FromErrno();
}

HRESULT RemoveEmptyDirectory(const WideString& path) {
  std::string native;
  if (!NativePath(path, &native)) return kInvalidName;
  return ::rmdir(native.c_str()) == 0 ? S_OK : FromErrno();
}

HRESULT PathExists(const WideString& path, bool* exists, bool* isDirectory) {
  std::string native;
  if (!NativeFolder(path, &native)) return kInvalidName;
  struct stat st;
  *exists = false;
  *isDirectory = false;
  if (::stat(native.c_str(), &st) != 0) {
    // ENOTDIR arises when a parent in the path is a file; nothing can exist below it, so it counts
    // as missing too.
    if (errno == ENOENT || errno == ENOTDIR) return S_OK;
    return FromErrno();
  }
  *exists = true;
  *isDirectory = S_ISDIR(st.st_mode);
  return S_OK;
}

HRESULT ListFiles(const WideString& directory, std::vector<WideString>* names) {
  names->clear();
  std::string native;
  if (!NativeFolder(directory, &native)) return kInvalidName;
  DIR* dir = ::opendir(native.c_str());
  if (dir == nullptr) return errno == ENOENT ? S_OK : FromErrno();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // Links are not followed, so a symbolic link is left out even when it leads to a regular file.
    // An entry removed since readdir returned it fails here and is skipped.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    names->push_back(os::WindowsNameFromLinux(name));
  }
  ::closedir(dir);
  // readdir promises no order; the sort compares the converted names, not the Linux ones.
  std::sort(names->begin(), names->end());
  return S_OK;
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

bool ProcessIsAlive(uint32_t processId) {
  // Signal 0 is not delivered, only checked for. EPERM means that the process exists but may not
  // be signalled by this one.
  return ::kill(static_cast<pid_t>(processId), 0) == 0 || errno == EPERM;
}

uint64_t ClockTicks() {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Nanoseconds since the epoch: 2 s and 5 ns give 2000000005.
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

void PauseBriefly() {
  const timespec pause{0, 1000000};
  ::nanosleep(&pause, nullptr);
}

}  // namespace

// The entries are matched by position, so their order must be that of the FileCalls members.
// constinit makes the compiler refuse an initializer that would have to run at start-up.
constinit FileCalls g_fileCalls = {
    Open, Close, ReadAt, Write, Sync, StartWriteback, WaitWriteback, Size, ReleaseRange, AllocatedBytes, Lock,
    Unlock, IsAt, Replace, SyncDirectory, Remove, MakeDirectory, RemoveEmptyDirectory, PathExists, ListFiles,
    CurrentProcessId, ProcessIsAlive, ClockTicks, PauseBriefly,
};

}  // namespace zarnfs::io
