#include "platform/linux/ntfs_xattrs.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/linux/enumeration_state.h"

namespace os::lnx {
namespace {

constexpr size_t kNtfsAttribSize = 4;
constexpr size_t kNtfsTimesSize = 32;
// The largest value the kernel passes (XATTR_SIZE_MAX) and list it returns
// (XATTR_LIST_MAX); a reparse buffer is at most 16 KiB.
constexpr size_t kMaxValue = 64u << 10;
constexpr size_t kMaxList = 64u << 10;
constexpr size_t kMaxReparseValue = 16u << 10;
constexpr char kReparseName[] = "system.ntfs_reparse_data";
// A value that keeps growing between the size and the read is given up on.
constexpr int kReadAttempts = 4;

size_t LimitOf(const char* name) {
  return std::strcmp(name, kReparseName) == 0 ? kMaxReparseValue : kMaxValue;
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

constexpr char kNtfsPrefix[] = "system.ntfs_";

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
  const bool ntfsName = std::strncmp(name, kNtfsPrefix, sizeof(kNtfsPrefix) - 1) == 0;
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

uint32_t LoadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

int64_t LoadI64(const uint8_t* p) {
  return static_cast<int64_t>(static_cast<uint64_t>(LoadU32(p)) |
                              static_cast<uint64_t>(LoadU32(p + 4)) << 32);
}

}  // namespace

const XattrReader& CurrentXattrReader() { return Reader(); }

XattrReader RealXattrReader() { return XattrReader{&RealGet, &RealList}; }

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
  return ReadOptionalXattr(target, kNtfsAttrib, &value, carries);
}

int ReadNtfsMetadata(const XattrTarget& target, NtfsMetadata* metadata) {
  *metadata = NtfsMetadata{};
  std::vector<uint8_t> value;
  bool found = false;
  if (int err = ReadOptionalXattr(target, kNtfsAttrib, &value, &found)) return err;
  if (!found) return 0;
  if (value.size() != kNtfsAttribSize) return EBADMSG;
  metadata->present = true;
  metadata->attributes = LoadU32(value.data());
  if (int err = ReadOptionalXattr(target, kNtfsTimes, &value, &found)) return err;
  if (!found) return 0;
  if (value.size() != kNtfsTimesSize) return EBADMSG;
  metadata->hasTimes = true;
  metadata->creationTime = LoadI64(value.data());
  metadata->lastWriteTime = LoadI64(value.data() + 8);
  metadata->lastAccessTime = LoadI64(value.data() + 16);
  metadata->changeTime = LoadI64(value.data() + 24);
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
  const size_t prefixLength = std::strlen(kUserPrefix);
  for (const std::string& name : all) {
    if (name.compare(0, prefixLength, kUserPrefix) == 0) names.push_back(name.substr(prefixLength));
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
