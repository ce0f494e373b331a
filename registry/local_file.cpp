/*
 * Wraps POSIX file calls for new files, resumable downloads and read-only data files. NewFile
 * writes under a temporary name and removes it unless committed, while PartialFile keeps its bytes
 * for a later run unless discarded. Both commit in the same order: sync the data, rename, then
 * sync the folder, so a crash does not leave the final name on unfinished content. Create or Open
 * must succeed before the other calls of an object are used.
 */
#include "registry/local_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

namespace pelorin::registry {
namespace {

constexpr size_t kReadBuffer = 1u << 20;

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// A rename lasts through a crash only once the folder holding the name is synced as well.
Status SyncDirectory(const std::string& directory) {
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Failure(kWriteFailed, ErrnoText(directory));
  const int rc = fsync(fd);
  close(fd);
  return rc == 0 ? Ok() : Failure(kWriteFailed, ErrnoText(directory));
}

// write may take fewer bytes than asked: of 100 it may take 60, and the loop goes on with the
// other 40. A signal that interrupts it is no failure.
Status WriteAll(int fd, const void* data, size_t size, const std::string& path) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Failure(kWriteFailed, ErrnoText(path));
    at += n;
    size -= static_cast<size_t>(n);
  }
  return Ok();
}

// pread leaves the file position alone, so reading held bytes does not move where Append writes.
// Reaching the end of the file before size bytes is a failure.
bool ReadAll(int fd, uint64_t offset, void* buffer, size_t size) {
  char* at = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = pread(fd, at, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

NewFile::~NewFile() {
  if (fd_ >= 0) close(fd_);
  // A name still set here means the file was not committed.
  if (!temporary_.empty()) unlink(temporary_.c_str());
}

Status NewFile::Create(const std::string& target, mode_t mode) {
  std::random_device random;
  char tag[16];
  std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(random()));
  target_ = target;
  // The temporary file sits beside its target, because rename works only within one file system.
  temporary_ = target + kTemporaryInfix + std::to_string(getpid()) + "-" + tag;
  fd_ = open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd_ < 0) {
    const Status failed = Failure(kWriteFailed, ErrnoText(temporary_));
    // Cleared so that the destructor does not unlink a file this object did not create.
    temporary_.clear();
    return failed;
  }
  return Ok();
}

Status NewFile::Write(const void* data, size_t size) { return WriteAll(fd_, data, size, temporary_); }

Status NewFile::Commit() {
  if (fsync(fd_) != 0) return Failure(kWriteFailed, ErrnoText(temporary_));
  close(fd_);
  fd_ = -1;
  if (rename(temporary_.c_str(), target_.c_str()) != 0) return Failure(kWriteFailed, ErrnoText(target_));
  temporary_.clear();
  return SyncDirectory(DirectoryOf(target_));
}

PartialFile::~PartialFile() {
  // The file itself stays for the next run; closing it gives up the lock.
  if (fd_ >= 0) close(fd_);
}

Status PartialFile::Open(const std::string& target, mode_t mode) {
  target_ = target;
  path_ = target + kPartialSuffix;
  // Neither O_TRUNC nor O_EXCL: bytes from an earlier run are wanted here.
  fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd_ < 0) return Failure(kWriteFailed, ErrnoText(path_));
  // The lock does not wait, so a second pull into the same target fails at once with kBusy.
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    close(fd_);
    fd_ = -1;
    return Failure(kBusy, path_ + ": another pull is writing it");
  }
  struct stat st{};
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return Failure(kWriteFailed, path_ + ": not a regular file");
  size_ = static_cast<uint64_t>(st.st_size);
  // Append writes at the file position, which has to start behind the held bytes.
  if (lseek(fd_, 0, SEEK_END) < 0) return Failure(kWriteFailed, ErrnoText(path_));
  return Ok();
}

// Hands out the held bytes in order, at most 1 MiB at a time: 2.5 MiB comes as 1, 1 and 0.5.
Status PartialFile::ReadHeld(const std::function<void(const char*, size_t)>& sink) const {
  std::vector<char> buffer(kReadBuffer);
  for (uint64_t at = 0; at < size_;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size_ - at));
    if (!ReadAll(fd_, at, buffer.data(), n)) return Failure(kReadFailed, ErrnoText(path_));
    sink(buffer.data(), n);
    at += n;
  }
  return Ok();
}

Status PartialFile::Truncate() {
  // ftruncate does not move the position. Without the seek the next write would land at the old
  // offset and leave zeros before it.
  if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) < 0) return Failure(kWriteFailed, ErrnoText(path_));
  size_ = 0;
  return Ok();
}

Status PartialFile::Append(const void* data, size_t size) {
  Status status = WriteAll(fd_, data, size, path_);
  if (status.ok()) size_ += size;
  return status;
}

Status PartialFile::Sync() { return fdatasync(fd_) == 0 ? Ok() : Failure(kWriteFailed, ErrnoText(path_)); }

Status PartialFile::Commit() {
  if (fsync(fd_) != 0) return Failure(kWriteFailed, ErrnoText(path_));
  // The rename comes before the close because closing drops the lock, and another pull could then
  // open the partial file.
  if (rename(path_.c_str(), target_.c_str()) != 0) return Failure(kWriteFailed, ErrnoText(target_));
  close(fd_);
  fd_ = -1;
  return SyncDirectory(DirectoryOf(target_));
}

// Unlinks while the lock is still held. A second call finds no descriptor and does nothing.
void PartialFile::Discard() {
  if (fd_ < 0) return;
  unlink(path_.c_str());
  close(fd_);
  fd_ = -1;
}

LocalDataFile::~LocalDataFile() {
  if (fd_ >= 0) close(fd_);
}

Status LocalDataFile::Open(const std::string& path) {
  path_ = path;
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return Failure(errno == ENOENT ? kNotFound : kReadFailed, ErrnoText(path));
  struct stat st{};
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return Failure(kReadFailed, path + ": not a regular file");
  size_ = static_cast<uint64_t>(st.st_size);
  return Ok();
}

HRESULT LocalDataFile::Size(uint64_t* size) const {
  *size = size_;
  return S_OK;
}

HRESULT LocalDataFile::ReadAt(uint64_t offset, void* buffer, size_t size) const {
  // Subtracting avoids a sum that could overflow, and the first test keeps the subtraction from
  // wrapping. With size 100, offset 90 and 20 bytes asked, 10 is less than 20 and the read is
  // refused.
  if (offset > size_ || size_ - offset < size) return kDamaged;
  return ReadAll(fd_, offset, buffer, size) ? S_OK : kReadFailed;
}

bool LocalDataFile::ReadsAsZeros(uint64_t offset, size_t size) const {
  std::vector<uint8_t> bytes(size);
  // A range that cannot be read is not reported as zeros.
  if (ReadAt(offset, bytes.data(), size) < 0) return false;
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

bool IsRegularFile(const std::string& path, uint64_t* size) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
  return true;
}

// For "/a/b/c" this makes "/a", "/a/b" and "/a/b/c" in turn. EEXIST is accepted whatever is there,
// so MakePrivateFolder checks the type of the last one itself.
Status MakeDirectories(const std::string& path, mode_t mode) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return Failure(kWriteFailed, ErrnoText(prefix));
    }
    if (slash == std::string::npos) return Ok();
  }
}

Status MakePrivateFolder(const std::string& path) {
  Status status = MakeDirectories(path, kPrivateFolderMode);
  if (!status.ok()) return status;
  struct stat st{};
  // lstat looks at the name itself, so a link to a folder is turned down as well.
  if (lstat(path.c_str(), &st) != 0) return Failure(kWriteFailed, ErrnoText(path));
  if (!S_ISDIR(st.st_mode)) return Failure(kAccessDenied, path + ": not a folder (a link or a file is in its place)");
  if (st.st_uid != geteuid()) {
    return Failure(kAccessDenied, path + ": the folder belongs to user " + std::to_string(st.st_uid) +
                                      ", not to this one: the cache must be the user's own");
  }
  // mkdir leaves the mode of an existing folder as it was, so it is corrected here, after the
  // owner check.
  if ((st.st_mode & 07777) != kPrivateFolderMode && chmod(path.c_str(), kPrivateFolderMode) != 0) {
    return Failure(kWriteFailed, ErrnoText(path));
  }
  return Ok();
}

std::string NativePath(const std::string& storePath) {
  std::string path = storePath;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

}  // namespace pelorin::registry
