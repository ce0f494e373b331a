#include "platform/linux/ntfs_xattrs.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/layout/bytes.h"
#include "platform/layout/reparse.h"
#include "platform/linux/enumeration_state.h"

namespace os::lnx {
namespace {

// The largest value the kernel passes (XATTR_SIZE_MAX) and list it returns
// (XATTR_LIST_MAX).
constexpr size_t kMaxValue = 64u << 10;
constexpr size_t kMaxList = 64u << 10;
// A value that keeps growing between the size and the read is given up on.
constexpr int kReadAttempts = 4;

size_t LimitOf(const char* name) {
  return std::strcmp(name, layout::kNtfsReparseData) == 0 ? layout::kMaximumReparseDataBufferSize : kMaxValue;
}

// Asks for the size first, then reads the whole value with a buffer of that
// size. ntfs-3g answers a buffer too small for system.ntfs_acl, _attrib, _ea
// and _reparse_data with EIO, not ERANGE, so only a size-first read tells the
// two apart: EIO on the size is the real error, and a value that grew between
// the two calls (ERANGE, or that EIO) is asked for again. A value over
// `limit` is E2BIG: it cannot pass through an extended attribute whole.
template <class Query>
int QueryWhole(Query query, size_t limit, std::vector<char>* value) {
  for (int attempt = 1;; ++attempt) {
    const ssize_t size = query(nullptr, 0);
    if (size < 0) return errno;
    if (static_cast<size_t>(size) > limit) return E2BIG;
    value->resize(static_cast<size_t>(size));
    if (size == 0) return 0;
    const ssize_t got = query(value->data(), value->size());
    if (got >= 0) {
      value->resize(static_cast<size_t>(got));
      return 0;
    }
    if ((errno != ERANGE && errno != EIO) || attempt == kReadAttempts) return errno;
  }
}

// getxattrat(2) and listxattrat(2) (Linux 6.13): an entry of a directory in
// one step, where the /proc path costs a walk through /proc first.
constexpr long kGetXattrAt = 464;
constexpr long kListXattrAt = 465;
struct XattrArgs {
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};
static_assert(offsetof(XattrArgs, value) == 0);
static_assert(offsetof(XattrArgs, size) == 8);
static_assert(offsetof(XattrArgs, flags) == 12);
static_assert(sizeof(XattrArgs) == 16);

std::atomic<bool> g_noXattrAt{false};  // the kernel lacks them

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string EntryProcPath(const XattrTarget& target) { return ProcPath(target.dirFd) + "/" + target.name; }

// The *at call, else the /proc path. An older kernel answers ENOSYS; a
// container's syscall filter may answer EPERM for a call it does not know:
// when the /proc path then answers otherwise, the *at calls are not used again.
template <class AtCall, class PathCall>
ssize_t EntryCall(const XattrTarget& target, AtCall atCall, PathCall pathCall) {
  if (!g_noXattrAt.load(std::memory_order_relaxed)) {
    const long got = atCall();
    if (got >= 0 || (errno != ENOSYS && errno != EPERM)) return got;
    const int atError = errno;
    const ssize_t byPath = pathCall(EntryProcPath(target));
    if (atError == ENOSYS || byPath >= 0 || errno != EPERM) g_noXattrAt.store(true, std::memory_order_relaxed);
    return byPath;
  }
  return pathCall(EntryProcPath(target));
}

ssize_t GetEntryAt(const XattrTarget& target, const char* name, void* buffer, size_t size) {
  return EntryCall(
      target,
      [&] {
        XattrArgs args{reinterpret_cast<uintptr_t>(buffer), static_cast<uint32_t>(size), 0};
        return ::syscall(kGetXattrAt, target.dirFd, target.name.c_str(), AT_SYMLINK_NOFOLLOW, name, &args,
                         sizeof(args));
      },
      [&](const std::string& path) { return ::lgetxattr(path.c_str(), name, buffer, size); });
}

ssize_t ListEntryAt(const XattrTarget& target, char* buffer, size_t size) {
  return EntryCall(
      target,
      [&] { return ::syscall(kListXattrAt, target.dirFd, target.name.c_str(), AT_SYMLINK_NOFOLLOW, buffer, size); },
      [&](const std::string& path) { return ::llistxattr(path.c_str(), buffer, size); });
}

int RealGetUncached(const XattrTarget& target, const char* name, std::vector<uint8_t>* value) {
  std::vector<char> bytes;
  int err = 0;
  if (target.fd >= 0 && target.fdReadable) {
    err = QueryWhole([&](void* buffer, size_t size) { return ::fgetxattr(target.fd, name, buffer, size); },
                     LimitOf(name), &bytes);
  } else if (target.fd >= 0) {
    // Following the /proc link lands on the entry itself, also for an O_PATH
    // descriptor of a symbolic link; the link's target is not followed.
    const std::string path = ProcPath(target.fd);
    err = QueryWhole([&](void* buffer, size_t size) { return ::getxattr(path.c_str(), name, buffer, size); },
                     LimitOf(name), &bytes);
  } else {
    err = QueryWhole([&](void* buffer, size_t size) { return GetEntryAt(target, name, buffer, size); },
                     LimitOf(name), &bytes);
  }
  if (err != 0) return err;
  value->assign(bytes.begin(), bytes.end());
  return 0;
}

int RealGet(const XattrTarget& target, const char* name, std::vector<uint8_t>* value) {
  const bool ntfsName = std::strncmp(name, layout::kNtfsPrefix, sizeof(layout::kNtfsPrefix) - 1) == 0;
  if (ntfsName && NtfsNamesRefused(target.device)) return ENOTSUP;
  const int err = RealGetUncached(target, name, value);
  if (ntfsName && err == ENOTSUP) RememberNtfsNamesRefused(target.device);
  return err;
}

int RealList(const XattrTarget& target, std::vector<std::string>* names) {
  std::vector<char> buffer;
  int err = 0;
  if (target.fd >= 0 && target.fdReadable) {
    err = QueryWhole([&](char* data, size_t size) { return ::flistxattr(target.fd, data, size); }, kMaxList, &buffer);
  } else if (target.fd >= 0) {
    const std::string path = ProcPath(target.fd);
    err = QueryWhole([&](char* data, size_t size) { return ::listxattr(path.c_str(), data, size); }, kMaxList, &buffer);
  } else {
    err = QueryWhole([&](char* data, size_t size) { return ListEntryAt(target, data, size); }, kMaxList, &buffer);
  }
  if (err != 0) return err;
  names->clear();
  size_t pos = 0;
  while (pos < buffer.size()) {
    const size_t len = ::strnlen(buffer.data() + pos, buffer.size() - pos);
    names->emplace_back(buffer.data() + pos, len);
    pos += len + 1;
  }
  return 0;
}

XattrReader& Reader() {
  static XattrReader reader{&RealGet, &RealList};
  return reader;
}

}  // namespace

const XattrReader& CurrentXattrReader() { return Reader(); }

void SetXattrReader(const XattrReader& reader) { Reader() = reader; }

XattrTarget TargetForFd(int fd, bool readable, uint64_t device, uint64_t inode) {
  XattrTarget target;
  target.fd = fd;
  target.fdReadable = readable;
  target.device = device;
  target.inode = inode;
  return target;
}

XattrTarget TargetForEntry(int dirFd, const std::string& name, uint64_t device, uint64_t inode) {
  XattrTarget target;
  target.dirFd = dirFd;
  target.name = name;
  target.device = device;
  target.inode = inode;
  return target;
}

int ReadOptionalXattr(const XattrTarget& target, const char* name, std::vector<uint8_t>* value,
                      bool* found) {
  const int err = CurrentXattrReader().get(target, name, value);
  *found = err == 0;
  if (err == ENODATA || err == ENOTSUP) {
    value->clear();
    return 0;
  }
  return err;
}

int CarriesNtfsMetadata(const XattrTarget& target, bool* carries) {
  std::vector<uint8_t> value;
  return ReadOptionalXattr(target, layout::kNtfsAttrib, &value, carries);
}

int ReadNtfsMetadata(const XattrTarget& target, NtfsMetadata* metadata) {
  *metadata = NtfsMetadata{};
  std::vector<uint8_t> value;
  bool found = false;
  if (int err = ReadOptionalXattr(target, layout::kNtfsAttrib, &value, &found)) return err;
  if (!found) return 0;
  layout::NtfsAttrib attributes;
  if (value.size() != sizeof(attributes)) return EBADMSG;
  layout::Load(layout::Bytes(value), 0, &attributes);
  metadata->present = true;
  metadata->attributes = attributes;
  if (int err = ReadOptionalXattr(target, layout::kNtfsTimes, &value, &found)) return err;
  if (!found) return 0;
  layout::NtfsTimes times;
  if (value.size() != sizeof(times)) return EBADMSG;
  layout::Load(layout::Bytes(value), 0, &times);
  metadata->hasTimes = true;
  metadata->creationTime = times.creationTime;
  metadata->lastWriteTime = times.lastWriteTime;
  metadata->lastAccessTime = times.lastAccessTime;
  metadata->changeTime = times.changeTime;
  return 0;
}

int ListAllNames(const XattrTarget& target, std::vector<std::string>* names) {
  names->clear();
  const int err = CurrentXattrReader().list(target, names);
  if (err == ENOTSUP) {
    names->clear();
    return 0;
  }
  return err;
}

std::vector<std::string> UserNamesOf(const std::vector<std::string>& all) {
  std::vector<std::string> names;
  const size_t prefixLength = std::strlen(layout::kUserPrefix);
  for (const std::string& name : all) {
    if (name.compare(0, prefixLength, layout::kUserPrefix) == 0) names.push_back(name.substr(prefixLength));
  }
  return names;
}

bool HasName(const std::vector<std::string>& all, const char* name) {
  for (const std::string& listed : all) {
    if (listed == name) return true;
  }
  return false;
}

}  // namespace os::lnx
