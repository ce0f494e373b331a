// POSIX implementation of the store's file layer.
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

#include "zarnfs/format/errors.h"
#include "zarnfs/io/file.h"
#include "platform/errno_codes.h"
#include "platform/linux_names.h"

namespace zarnfs {
namespace {

// Paths come with each Linux name in its Windows form (platform/
// linux_names.h), as the platform layer and the command give them.
bool NativePath(const WideString& path, std::string* out) { return os::LinuxPathFromWindows(path, out); }

}  // namespace

File::~File() { Close(); }
File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

static HRESULT OpenWith(const WideString& path, int flags, int* fdOut) {
  std::string native;
  if (!NativePath(path, &native)) return kInvalidName;
  const int fd = ::open(native.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return codes::HresultFromErrno(errno);
  *fdOut = fd;
  return S_OK;
}

HRESULT File::OpenRead(const WideString& path, File* file) {
  file->Close();
  HRESULT hr = OpenWith(path, O_RDONLY, &file->fd_);
  if (FAILED(hr)) return hr;
  struct stat st;
  if (::fstat(file->fd_, &st) != 0) return codes::HresultFromErrno(errno);
  if (S_ISDIR(st.st_mode)) {
    file->Close();
    return kAccessDenied;
  }
  return S_OK;
}

HRESULT File::CreateNew(const WideString& path, File* file) {
  file->Close();
  return OpenWith(path, O_RDWR | O_CREAT | O_EXCL, &file->fd_);
}

HRESULT File::OpenWrite(const WideString& path, File* file) {
  file->Close();
  return OpenWith(path, O_RDWR, &file->fd_);
}

HRESULT File::OpenAlways(const WideString& path, File* file) {
  file->Close();
  return OpenWith(path, O_RDWR | O_CREAT, &file->fd_);
}

bool File::IsOpen() const { return fd_ >= 0; }

HRESULT File::ReadAt(uint64_t offset, void* buffer, size_t size) const {
  auto* out = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    const ssize_t n = ::pread(fd_, out, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return codes::HresultFromErrno(errno);
    }
    if (n == 0) return kHandleEof;
    out += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return S_OK;
}

HRESULT File::Write(const void* buffer, size_t size) {
  const auto* in = static_cast<const uint8_t*>(buffer);
  while (size > 0) {
    const ssize_t n = ::write(fd_, in, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return codes::HresultFromErrno(errno);
    }
    in += n;
    size -= static_cast<size_t>(n);
  }
  return S_OK;
}

HRESULT File::Sync() { return ::fsync(fd_) == 0 ? S_OK : codes::HresultFromErrno(errno); }

void File::StartWriteback(uint64_t offset, uint64_t size) {
#if defined(SYNC_FILE_RANGE_WRITE)
  ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
#endif
}

void File::WaitWriteback(uint64_t offset, uint64_t size) {
#if defined(SYNC_FILE_RANGE_WRITE)
  ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(size),
                    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
#endif
}

HRESULT File::Size(uint64_t* size) const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return codes::HresultFromErrno(errno);
  *size = static_cast<uint64_t>(st.st_size);
  return S_OK;
}

HRESULT File::ReleaseRange(uint64_t offset, uint64_t size) {
#if defined(FALLOC_FL_PUNCH_HOLE)
  if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(size)) == 0) {
    return S_OK;
  }
  if (errno == EOPNOTSUPP) return S_FALSE;
  return codes::HresultFromErrno(errno);
#else
  (void)offset;
  (void)size;
  return S_FALSE;
#endif
}

HRESULT File::AllocatedBytes(uint64_t offset, uint64_t size, uint64_t* bytes) const {
  *bytes = 0;
  const uint64_t end = offset + size;
  for (uint64_t at = offset; at < end;) {
    const off_t data = ::lseek(fd_, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0 && errno == ENXIO) return S_OK;  // no data from here to the end
    if (data < 0) {
      if (errno != EINVAL) return codes::HresultFromErrno(errno);
      *bytes = size;  // SEEK_DATA unknown here
      return S_OK;
    }
    if (static_cast<uint64_t>(data) >= end) return S_OK;
    const off_t hole = ::lseek(fd_, data, SEEK_HOLE);
    if (hole < 0) return codes::HresultFromErrno(errno);
    const uint64_t stop = std::min<uint64_t>(static_cast<uint64_t>(hole), end);
    *bytes += stop - static_cast<uint64_t>(data);
    at = stop;
  }
  return S_OK;
}

HRESULT File::LockShared() {
  while (::flock(fd_, LOCK_SH) != 0) {
    if (errno != EINTR) return codes::HresultFromErrno(errno);
  }
  return S_OK;
}

HRESULT File::TryLockExclusive(bool* locked) {
  *locked = false;
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return S_OK;
    if (errno != EINTR) return codes::HresultFromErrno(errno);
  }
  *locked = true;
  return S_OK;
}

HRESULT File::Lock(bool exclusive, bool wait, bool* locked) {
  *locked = false;
  const int operation = (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
  while (::flock(fd_, operation) != 0) {
    if (errno == EWOULDBLOCK && !wait) return S_OK;
    if (errno != EINTR) return codes::HresultFromErrno(errno);
  }
  *locked = true;
  return S_OK;
}

void File::Unlock() { ::flock(fd_, LOCK_UN); }

HRESULT File::IsAt(const WideString& path, bool* same) const {
  *same = false;
  std::string native;
  if (!NativePath(path, &native)) return kInvalidName;
  struct stat mine, named;
  if (::fstat(fd_, &mine) != 0) return codes::HresultFromErrno(errno);
  if (::stat(native.c_str(), &named) != 0) return errno == ENOENT || errno == ENOTDIR ? S_OK : codes::HresultFromErrno(errno);
  *same = mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
  return S_OK;
}

void File::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

WideString JoinPath(const WideString& directory, const WideString& name) {
  if (directory.empty()) return name;
  const WCHAR last = directory.back();
  if (last == u'\\' || last == u'/') return directory + name;
  return directory + u'\\' + name;
}

HRESULT ReplaceFile(const WideString& from, const WideString& to) {
  std::string a, b;
  if (!NativePath(from, &a) || !NativePath(to, &b)) return kInvalidName;
  return ::rename(a.c_str(), b.c_str()) == 0 ? S_OK : codes::HresultFromErrno(errno);
}

HRESULT SyncDirectory(const WideString& directory) {
  std::string native;
  if (!NativePath(directory.empty() ? WideString(u".") : directory, &native)) return kInvalidName;
  const int fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return codes::HresultFromErrno(errno);
  const int rc = ::fsync(fd);
  const HRESULT hr = rc == 0 ? S_OK : codes::HresultFromErrno(errno);
  ::close(fd);
  return hr;
}

HRESULT RemoveFile(const WideString& path) {
  std::string native;
  if (!NativePath(path, &native)) return kInvalidName;
  return ::unlink(native.c_str()) == 0 ? S_OK : codes::HresultFromErrno(errno);
}

HRESULT MakeDirectory(const WideString& path, bool* created) {
  if (created != nullptr) *created = false;
  std::string native;
  if (!NativePath(path, &native)) return kInvalidName;
  if (::mkdir(native.c_str(), 0755) == 0) {
    if (created != nullptr) *created = true;
    return S_OK;
  }
  return errno == EEXIST ? S_OK : codes::HresultFromErrno(errno);
}

HRESULT RemoveEmptyDirectory(const WideString& path) {
  std::string native;
  if (!NativePath(path, &native)) return kInvalidName;
  return ::rmdir(native.c_str()) == 0 ? S_OK : codes::HresultFromErrno(errno);
}

HRESULT PathExists(const WideString& path, bool* exists, bool* isDirectory) {
  std::string native;
  if (!NativePath(path.empty() ? WideString(u".") : path, &native)) return kInvalidName;
  struct stat st;
  *exists = false;
  *isDirectory = false;
  if (::stat(native.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return S_OK;
    return codes::HresultFromErrno(errno);
  }
  *exists = true;
  *isDirectory = S_ISDIR(st.st_mode);
  return S_OK;
}

HRESULT ListFiles(const WideString& directory, std::vector<WideString>* names) {
  names->clear();
  std::string native;
  if (!NativePath(directory.empty() ? WideString(u".") : directory, &native)) return kInvalidName;
  DIR* dir = ::opendir(native.c_str());
  if (dir == nullptr) return errno == ENOENT ? S_OK : codes::HresultFromErrno(errno);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    names->push_back(os::WindowsNameFromLinux(name));
  }
  ::closedir(dir);
  std::sort(names->begin(), names->end());
  return S_OK;
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

bool ProcessIsAlive(uint32_t processId) {
  return ::kill(static_cast<pid_t>(processId), 0) == 0 || errno == EPERM;
}

uint64_t ClockTicks() {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

void PauseBriefly() {
  const timespec pause{0, 1000000};
  ::nanosleep(&pause, nullptr);
}

}  // namespace zarnfs
