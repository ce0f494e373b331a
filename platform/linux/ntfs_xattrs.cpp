#include "platform/linux/ntfs_xattrs.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

namespace os::lnx {
namespace {

constexpr size_t kNtfsAttribSize = 4;
constexpr size_t kNtfsTimesSize = 32;
constexpr size_t kFirstQuerySize = 1024;

// Asks with a buffer that holds most values first, then for the size; the
// value may grow between the two calls: ask again on ERANGE.
template <class Query>
int QueryWhole(Query query, std::vector<char>* value) {
  value->resize(kFirstQuerySize);
  ssize_t got = query(value->data(), value->size());
  while (got < 0 && errno == ERANGE) {
    const ssize_t size = query(nullptr, 0);
    if (size < 0) return errno;
    value->resize(static_cast<size_t>(size));
    got = query(value->data(), value->size());
  }
  if (got < 0) return errno;
  value->resize(static_cast<size_t>(got));
  return 0;
}

int RealGet(const XattrTarget& target, const char* name, std::vector<uint8_t>* value) {
  std::vector<char> bytes;
  const int err = QueryWhole(
      [&](void* buffer, size_t size) {
        return target.noFollow ? ::lgetxattr(target.path.c_str(), name, buffer, size)
                               : ::getxattr(target.path.c_str(), name, buffer, size);
      },
      &bytes);
  if (err != 0) return err;
  value->assign(bytes.begin(), bytes.end());
  return 0;
}

int RealList(const XattrTarget& target, std::vector<std::string>* names) {
  std::vector<char> buffer;
  const int err = QueryWhole(
      [&](char* data, size_t size) {
        return target.noFollow ? ::llistxattr(target.path.c_str(), data, size)
                               : ::listxattr(target.path.c_str(), data, size);
      },
      &buffer);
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

XattrTarget TargetForFd(int fd, uint64_t device, uint64_t inode) {
  // Following the /proc link lands on the entry itself, also for an O_PATH
  // descriptor of a symbolic link; the link's target is not followed.
  return XattrTarget{"/proc/self/fd/" + std::to_string(fd), false, device, inode};
}

XattrTarget TargetForEntry(int dirFd, const std::string& name, uint64_t device, uint64_t inode) {
  return XattrTarget{"/proc/self/fd/" + std::to_string(dirFd) + "/" + name, true, device, inode};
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

int ListUserNames(const XattrTarget& target, std::vector<std::string>* names) {
  names->clear();
  std::vector<std::string> all;
  const int err = CurrentXattrReader().list(target, &all);
  if (err == ENOTSUP) return 0;
  if (err != 0) return err;
  const size_t prefixLength = std::strlen(kUserPrefix);
  for (std::string& name : all) {
    if (name.compare(0, prefixLength, kUserPrefix) == 0) names->push_back(name.substr(prefixLength));
  }
  return 0;
}

}  // namespace os::lnx
