/*
 * Puts files on disk so that the target name shows either its old content or the complete new one.
 * A NewFile goes through Create, any number of Writes and one Commit; until the rename succeeds,
 * its destructor closes and unlinks the temporary. Failures carry the path and errno's text.
 */
#include "registry/local_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace pelorin::registry {
namespace {

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A rename changes the directory, so it is durable only once the directory itself is synced.
Status SyncDirectory(const std::string& directory) {
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Failure(kWriteFailed, ErrnoText(directory));
  const int rc = fsync(fd);
  close(fd);
  return rc == 0 ? Ok() : Failure(kWriteFailed, ErrnoText(directory));
}

}  // namespace

NewFile::~NewFile() {
  if (fd_ >= 0) close(fd_);
  if (!temporary_.empty()) unlink(temporary_.c_str());
}

Status NewFile::Create(const std::string& target) {
  std::random_device random;
  char tag[16];
  std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(random()));
  target_ = target;
  temporary_ = target + ".zarn-tmp-" + std::to_string(getpid()) + "-" + tag;
  fd_ = open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    const Status failed = Failure(kWriteFailed, ErrnoText(temporary_));
    // With O_EXCL an existing file of that name makes open fail; forgetting the name keeps the
    // destructor from unlinking a file this object did not create.
    temporary_.clear();
    return failed;
  }
  return Ok();
}

Status NewFile::Write(const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd_, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Failure(kWriteFailed, ErrnoText(temporary_));
    at += n;
    size -= static_cast<size_t>(n);
  }
  return Ok();
}

Status NewFile::Commit() {
  // Synced before the rename: the other order could leave the target name on an empty or partial
  // file after a crash.
  if (fsync(fd_) != 0) return Failure(kWriteFailed, ErrnoText(temporary_));
  close(fd_);
  fd_ = -1;
  if (rename(temporary_.c_str(), target_.c_str()) != 0) return Failure(kWriteFailed, ErrnoText(target_));
  temporary_.clear();
  // A failure here is returned with the target already replaced.
  return SyncDirectory(DirectoryOf(target_));
}

bool IsRegularFile(const std::string& path, uint64_t* size) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
  return true;
}

Status MakeDirectories(const std::string& path) {
  // Starts at 1 to skip the root: "/a/b" makes "/a", then, with no slash left, "/a/b".
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return Failure(kWriteFailed, ErrnoText(prefix));
    }
    if (slash == std::string::npos) return Ok();
  }
}

std::string NativePath(const std::string& storePath) {
  std::string path = storePath;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

}  // namespace pelorin::registry
