/*
 * Gives a new entry a provisional name in its directory, then renames it to its final one.
 * TemporaryNames::Make finds a free name and hands it, with a duplicated directory descriptor, to
 * a Temporary, which holds the entry until Place has renamed it and calls Placed. Before that,
 * Remove, or a Take or move assignment over it, unlinks the entry.
 */
#include "zarnfs/extract/temporary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/errno_codes.h"
#include "zarnfs/format/errors.h"

namespace zarnfs::extract {
namespace {

// Names tried in one directory before giving up: only another extract of
// the same process id (one run's leftovers) takes them.
constexpr unsigned kTemporaryTries = 1000;

}  // namespace

// std::exchange leaves the source's name empty, which a plain string move does not promise, so a
// later Remove on the source unlinks nothing.
Temporary::Temporary(Temporary&& other) noexcept
    : directory_(std::move(other.directory_)), name_(std::exchange(other.name_, std::string())) {}

Temporary& Temporary::operator=(Temporary&& other) noexcept {
  if (this != &other) {
    Remove();
    directory_ = std::move(other.directory_);
    name_ = std::exchange(other.name_, std::string());
  }
  return *this;
}

void Temporary::Take(os::UniqueFd directory, std::string name) {
  Remove();
  directory_ = std::move(directory);
  name_ = std::move(name);
}

void Temporary::Placed() {
  name_.clear();
  directory_.reset();
}

void Temporary::Remove() {
  if (!name_.empty() && directory_.valid()) ::unlinkat(directory_.get(), name_.c_str(), 0);
  Placed();
}

HRESULT TemporaryNames::Make(int at, Temporary* temporary,
                             const std::function<HRESULT(const std::string& name)>& create) {
  // With a descriptor of its own, the Temporary can still unlink the entry after the caller closes
  // `at`.
  os::UniqueFd directory(::fcntl(at, F_DUPFD_CLOEXEC, 0));
  if (!directory.valid()) return codes::HresultFromErrno(errno);
  for (unsigned tries = 0; tries < kTemporaryTries; ++tries) {
    // The counter runs on between calls: with tried_ at 4 in process 70 the name ends in 70-5,
    // then 70-6 if that is taken.
    std::string name = kTemporaryPrefix + std::to_string(::getpid()) + "-" + std::to_string(++tried_);
    const HRESULT hr = create(name);
    if (SUCCEEDED(hr)) {
      temporary->Take(std::move(directory), std::move(name));
      return S_OK;
    }
    if (hr != kFileExists) return hr;
  }
  return kFileExists;
}

HRESULT Place(Temporary* temporary, const std::string& name, bool replace) {
  const int at = temporary->directory();
  const char* from = temporary->name().c_str();
  if (!replace) {
    if (::renameat2(at, from, at, name.c_str(), RENAME_NOREPLACE) == 0) {
      temporary->Placed();
      return S_OK;
    }
    if (errno == EEXIST) return kFileExists;
    // A file system that cannot rename without replacing (a FUSE one may
    // not): nothing else writes here, so looking first is enough.
    if (errno != EINVAL && errno != ENOSYS) return codes::HresultFromErrno(errno);
    struct stat st{};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return kFileExists;
  }
  if (::renameat(at, from, at, name.c_str()) != 0) {
    if (!replace || (errno != EISDIR && errno != ENOTDIR && errno != EEXIST)) return codes::HresultFromErrno(errno);
    // Only an empty directory gives way; otherwise unlinkat fails and the temporary keeps its
    // entry.
    if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) != 0 || ::renameat(at, from, at, name.c_str()) != 0) {
      return codes::HresultFromErrno(errno);
    }
  }
  temporary->Placed();
  return S_OK;
}

}  // namespace zarnfs::extract
