#include "zarnfs/mount/entry_view.h"

#include <algorithm>

namespace zarnfs {
namespace {

// Bounds-checked little-endian reads over an image field.
class Bytes {
 public:
  explicit Bytes(const std::vector<uint8_t>& data) : data_(data) {}
  size_t size() const { return data_.size(); }
  bool Has(size_t offset, size_t length) const {
    return offset <= data_.size() && length <= data_.size() - offset;
  }
  uint8_t U8(size_t offset) const { return data_[offset]; }
  uint16_t U16(size_t offset) const {
    return static_cast<uint16_t>(data_[offset] | (data_[offset + 1] << 8));
  }
  uint32_t U32(size_t offset) const {
    return static_cast<uint32_t>(U16(offset)) | (static_cast<uint32_t>(U16(offset + 2)) << 16);
  }
  const uint8_t* At(size_t offset) const { return data_.data() + offset; }

 private:
  const std::vector<uint8_t>& data_;
};

constexpr size_t kDescriptorHeaderSize = 20;
constexpr uint16_t kControlDaclPresent = 0x0004;
constexpr uint8_t kAccessAllowedAceType = 0;
constexpr uint8_t kInheritOnlyAce = 0x08;
constexpr size_t kAceHeaderSize = 8;  // type, flags, size, mask
constexpr size_t kAclHeaderSize = 8;

// Access mask bits that stand for r, w and x (and the generic rights).
constexpr uint32_t kReadData = 0x0001;
constexpr uint32_t kWriteData = 0x0002;
constexpr uint32_t kExecute = 0x0020;
constexpr uint32_t kGenericAll = 0x10000000;
constexpr uint32_t kGenericExecute = 0x20000000;
constexpr uint32_t kGenericWrite = 0x40000000;
constexpr uint32_t kGenericRead = 0x80000000;

struct Sid {
  uint64_t authority = 0;
  std::vector<uint32_t> subAuthorities;
  bool Is(uint64_t auth, std::initializer_list<uint32_t> subs) const {
    return authority == auth && subAuthorities.size() == subs.size() &&
           std::equal(subs.begin(), subs.end(), subAuthorities.begin());
  }
  bool operator==(const Sid&) const = default;
};

// A SID at `offset`: revision 1, count, 6-byte big-endian authority, u32s.
std::optional<Sid> ReadSid(const Bytes& bytes, size_t offset, size_t limit) {
  if (!bytes.Has(offset, 8) || offset + 8 > limit) return std::nullopt;
  if (bytes.U8(offset) != 1) return std::nullopt;
  size_t count = bytes.U8(offset + 1);
  if (!bytes.Has(offset + 8, count * 4) || offset + 8 + count * 4 > limit) return std::nullopt;
  Sid sid;
  for (int i = 0; i < 6; ++i) sid.authority = (sid.authority << 8) | bytes.U8(offset + 2 + i);
  for (size_t i = 0; i < count; ++i) sid.subAuthorities.push_back(bytes.U32(offset + 8 + i * 4));
  return sid;
}

constexpr uint64_t kUnixAuthority = 22;
constexpr uint64_t kWorldAuthority = 1;

uint32_t PermissionBits(uint32_t mask) {
  uint32_t bits = 0;
  if ((mask & (kReadData | kGenericRead | kGenericAll)) != 0) bits |= 4;
  if ((mask & (kWriteData | kGenericWrite | kGenericAll)) != 0) bits |= 2;
  if ((mask & (kExecute | kGenericExecute | kGenericAll)) != 0) bits |= 1;
  return bits;
}

// Mode bits from the DACL's allow ACEs for owner, group and Everyone;
// inherit-only ACEs say nothing about the entry itself.
std::optional<uint32_t> ModeFromDacl(const Bytes& bytes, size_t dacl, const Sid& owner,
                                     const Sid& group) {
  if (!bytes.Has(dacl, kAclHeaderSize)) return std::nullopt;
  size_t aclSize = bytes.U16(dacl + 2);
  size_t aceCount = bytes.U16(dacl + 4);
  if (aclSize < kAclHeaderSize || !bytes.Has(dacl, aclSize)) return std::nullopt;
  size_t end = dacl + aclSize;
  size_t ace = dacl + kAclHeaderSize;
  uint32_t mode = 0;
  for (size_t i = 0; i < aceCount; ++i) {
    if (ace + kAceHeaderSize > end) return std::nullopt;
    uint8_t type = bytes.U8(ace);
    uint8_t flags = bytes.U8(ace + 1);
    size_t aceSize = bytes.U16(ace + 2);
    if (aceSize < kAceHeaderSize || ace + aceSize > end) return std::nullopt;
    if (type == kAccessAllowedAceType && (flags & kInheritOnlyAce) == 0) {
      std::optional<Sid> who = ReadSid(bytes, ace + kAceHeaderSize, ace + aceSize);
      if (!who) return std::nullopt;
      uint32_t bits = PermissionBits(bytes.U32(ace + 4));
      if (*who == owner) mode |= bits << 6;
      if (*who == group) mode |= bits << 3;
      if (who->Is(kWorldAuthority, {0})) mode |= bits;
    }
    ace += aceSize;
  }
  return mode;
}

// UTF-16LE bytes to UTF-8 with '\' turned into '/'; false on a bad surrogate.
bool LinuxPathFromUtf16(const uint8_t* data, size_t bytes, std::string* out) {
  out->clear();
  size_t units = bytes / 2;
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = static_cast<uint32_t>(data[2 * i] | (data[2 * i + 1] << 8));
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units) return false;
      uint32_t low = static_cast<uint32_t>(data[2 * i + 2] | (data[2 * i + 3] << 8));
      if (low < 0xDC00 || low > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    if (c == 0) return false;  // a NUL cannot be part of a Linux path
    if (c == '\\') c = '/';
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (c >> 18)));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

constexpr uint32_t kSymlinkTag = 0xA000000Cu;
constexpr uint32_t kMountPointTag = 0xA0000003u;
constexpr size_t kReparseHeaderSize = 8;
constexpr size_t kSymlinkPathBuffer = 20;
constexpr size_t kMountPointPathBuffer = 16;

constexpr int64_t kFiletimeUnixEpoch = 116444736000000000LL;
constexpr int64_t kFiletimeTicksPerSecond = 10000000LL;

size_t Align4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

void PutU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutU64(std::vector<uint8_t>* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

std::optional<UnixOwnership> OwnershipFromDescriptor(const std::vector<uint8_t>& descriptor) {
  Bytes bytes(descriptor);
  if (!bytes.Has(0, kDescriptorHeaderSize) || bytes.U8(0) != 1) return std::nullopt;
  uint16_t control = bytes.U16(2);
  uint32_t ownerOffset = bytes.U32(4);
  uint32_t groupOffset = bytes.U32(8);
  if (ownerOffset == 0 || groupOffset == 0) return std::nullopt;
  std::optional<Sid> owner = ReadSid(bytes, ownerOffset, bytes.size());
  std::optional<Sid> group = ReadSid(bytes, groupOffset, bytes.size());
  if (!owner || !group || owner->authority != kUnixAuthority ||
      group->authority != kUnixAuthority || owner->subAuthorities.size() != 2 ||
      group->subAuthorities.size() != 2 || owner->subAuthorities[0] != 1 ||
      group->subAuthorities[0] != 2) {
    return std::nullopt;
  }
  uint32_t daclOffset = bytes.U32(16);
  if ((control & kControlDaclPresent) == 0 || daclOffset == 0) return std::nullopt;
  std::optional<uint32_t> mode = ModeFromDacl(bytes, daclOffset, *owner, *group);
  if (!mode) return std::nullopt;
  return UnixOwnership{owner->subAuthorities[1], group->subAuthorities[1], *mode};
}

std::string LinuxFormOfWindowsPath(const std::string& path) {
  // An NT prefix (\??\ or \\?\, its '\' turned into '/') and then a drive
  // or UNC: Windows paths, shown where WSL shows drives and shares.
  if (path.size() < 6 || (path.compare(0, 4, "/?\?/") != 0 && path.compare(0, 4, "//?/") != 0)) {
    return path;
  }
  const std::string rest = path.substr(4);
  const char drive = rest[0];
  const bool letter = (drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z');
  if (letter && rest[1] == ':' && (rest.size() == 2 || rest[2] == '/')) {
    return "/mnt/" + std::string(1, static_cast<char>(drive | 0x20)) + rest.substr(2);
  }
  if (rest.size() > 4 && (rest.compare(0, 4, "UNC/") == 0 || rest.compare(0, 4, "unc/") == 0)) {
    return "//" + rest.substr(4);
  }
  return path;
}

std::optional<std::string> LinkTargetFromReparse(const std::vector<uint8_t>& reparse) {
  Bytes bytes(reparse);
  if (!bytes.Has(0, kReparseHeaderSize)) return std::nullopt;
  uint32_t tag = bytes.U32(0);
  size_t pathBuffer = 0;
  if (tag == kSymlinkTag) {
    pathBuffer = kSymlinkPathBuffer;
  } else if (tag == kMountPointTag) {
    pathBuffer = kMountPointPathBuffer;
  } else {
    return std::nullopt;
  }
  if (!bytes.Has(0, pathBuffer)) return std::nullopt;
  // Both names lie inside the data the header announces, and that inside
  // the buffer: a cut or inconsistent buffer is no link.
  size_t end = kReparseHeaderSize + bytes.U16(4);
  size_t substituteOffset = bytes.U16(8);
  size_t substituteLength = bytes.U16(10);
  size_t printOffset = bytes.U16(12);
  size_t printLength = bytes.U16(14);
  if (end < pathBuffer || !bytes.Has(0, end) ||
      pathBuffer + substituteOffset + substituteLength > end ||
      pathBuffer + printOffset + printLength > end) {
    return std::nullopt;
  }
  // The stored path Windows follows is the substitute name; an empty one
  // leaves the print name.
  size_t offset = substituteLength != 0 ? substituteOffset : printOffset;
  size_t length = substituteLength != 0 ? substituteLength : printLength;
  if (length == 0 || length % 2 != 0 || !bytes.Has(pathBuffer + offset, length)) {
    return std::nullopt;
  }
  std::string target;
  if (!LinuxPathFromUtf16(bytes.At(pathBuffer + offset), length, &target)) return std::nullopt;
  return LinuxFormOfWindowsPath(target);
}

struct timespec TimespecFromFiletime(int64_t filetime) {
  // Whole seconds relative to 1970, rounded towards minus infinity so that
  // the nanoseconds stay in [0, 1e9).
  int64_t sinceEpoch = filetime / kFiletimeTicksPerSecond -
                       kFiletimeUnixEpoch / kFiletimeTicksPerSecond;
  int64_t ticks = filetime % kFiletimeTicksPerSecond;
  if (ticks < 0) {
    ticks += kFiletimeTicksPerSecond;
    sinceEpoch -= 1;
  }
  struct timespec ts{};
  ts.tv_sec = static_cast<time_t>(sinceEpoch);
  ts.tv_nsec = static_cast<long>(ticks * 100);
  return ts;
}

bool NtfsEaFromFullEa(const std::vector<uint8_t>& fullEa, std::vector<uint8_t>* ntfsEa) {
  Bytes bytes(fullEa);
  ntfsEa->clear();
  size_t offset = 0;
  constexpr size_t kEaHeaderSize = 8;
  while (true) {
    if (!bytes.Has(offset, kEaHeaderSize)) return false;
    uint32_t next = bytes.U32(offset);
    size_t nameLength = bytes.U8(offset + 5);
    size_t valueLength = bytes.U16(offset + 6);
    size_t recordLength = kEaHeaderSize + nameLength + 1 + valueLength;
    if (!bytes.Has(offset, recordLength)) return false;
    if (next != 0 && next < recordLength) return false;
    size_t padded = Align4(recordLength);
    size_t start = ntfsEa->size();
    ntfsEa->insert(ntfsEa->end(), bytes.At(offset), bytes.At(offset) + recordLength);
    ntfsEa->resize(start + padded, 0);
    for (int i = 0; i < 4; ++i) (*ntfsEa)[start + i] = static_cast<uint8_t>(padded >> (8 * i));
    if (next == 0) return true;
    offset += next;
  }
}

std::vector<uint8_t> NtfsAttrib(uint32_t attributes) {
  std::vector<uint8_t> out;
  PutU32(&out, attributes);
  return out;
}

std::vector<uint8_t> NtfsTimes(int64_t creation, int64_t lastWrite, int64_t lastAccess,
                               int64_t change) {
  std::vector<uint8_t> out;
  for (int64_t t : {creation, lastWrite, lastAccess, change}) PutU64(&out, static_cast<uint64_t>(t));
  return out;
}

}  // namespace zarnfs
