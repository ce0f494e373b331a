// The Linux metadata of an entry captured from a plain Linux file, kept as
// it was read: the whole st_mode, the owner and group, the device number and
// every extended attribute of every namespace, name and value byte for byte.
// The Linux platform layer makes it, the image store keeps it in the place
// reserved for it, and the mount and extract give it back from there.
//
// Layout, little-endian: a 24-byte header {mode u32, uid u32, gid u32,
// deviceMajor u32, deviceMinor u32, attributeCount u32}, then each attribute
// as {valueLength u32, nameLength u16, reserved u16 = 0}, the name (without a
// NUL) and the value, back to back, in the order Linux listed them (which
// extract keeps, so that a copy lists them as the source did), no name twice.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/layout/bytes.h"

namespace layout {

struct LinuxMetadataHeader {
  uint32_t mode;  // st_mode: type and all 07777 bits
  uint32_t uid;
  uint32_t gid;
  uint32_t deviceMajor;  // of a character or block device; else 0
  uint32_t deviceMinor;
  uint32_t attributeCount;
};
static_assert(offsetof(LinuxMetadataHeader, mode) == 0);
static_assert(offsetof(LinuxMetadataHeader, uid) == 4);
static_assert(offsetof(LinuxMetadataHeader, gid) == 8);
static_assert(offsetof(LinuxMetadataHeader, deviceMajor) == 12);
static_assert(offsetof(LinuxMetadataHeader, deviceMinor) == 16);
static_assert(offsetof(LinuxMetadataHeader, attributeCount) == 20);
static_assert(sizeof(LinuxMetadataHeader) == 24);

struct LinuxAttributeHeader {
  uint32_t valueLength;
  uint16_t nameLength;
  uint16_t reserved;
};
static_assert(offsetof(LinuxAttributeHeader, valueLength) == 0);
static_assert(offsetof(LinuxAttributeHeader, nameLength) == 4);
static_assert(offsetof(LinuxAttributeHeader, reserved) == 6);
static_assert(sizeof(LinuxAttributeHeader) == 8);  // the name starts here

// Linux's own limits (XATTR_NAME_MAX, XATTR_SIZE_MAX): a name of 1 to 255
// bytes with its namespace, a value of up to 65,536 bytes.
inline constexpr size_t kMaximumLinuxAttributeName = 255;
inline constexpr size_t kMaximumLinuxAttributeValue = 65536;
// What one entry may hold in all; a set larger than this is not kept.
inline constexpr size_t kMaximumLinuxMetadata = 16u << 20;

inline constexpr char kPosixAclAccess[] = "system.posix_acl_access";
inline constexpr char kPosixAclDefault[] = "system.posix_acl_default";

// One extended attribute, pointing into the bytes it was read from.
struct LinuxAttributeView {
  std::string_view name;
  Bytes value;
};

struct LinuxAttribute {
  std::string name;
  std::vector<uint8_t> value;
};

// Walks the metadata, checking each part before it gives it out: the
// header, every attribute inside the bytes with a name of 1 to 255 bytes and
// no NUL, a value of at most 65,536 bytes, reserved 0, and nothing after the
// last one. (That no name is there twice is CheckLinuxMetadata's to see.)
class LinuxMetadataReader {
 public:
  explicit LinuxMetadataReader(Bytes bytes) : bytes_(bytes) {
    failed_ = !Load(bytes, 0, &header_);
    offset_ = sizeof(LinuxMetadataHeader);
    if (failed_) header_ = {};
  }

  const LinuxMetadataHeader& header() const { return header_; }

  // The next attribute: false at the end or at a damaged one, which failed()
  // then tells apart.
  bool Next(LinuxAttributeView* attribute) {
    if (failed_) return false;
    if (read_ == header_.attributeCount) {
      if (offset_ != bytes_.size()) failed_ = true;
      return false;
    }
    LinuxAttributeHeader entry;
    if (!Load(bytes_, offset_, &entry)) return Fail();
    const size_t nameAt = offset_ + sizeof(LinuxAttributeHeader);
    if (entry.nameLength == 0 || entry.nameLength > kMaximumLinuxAttributeName || entry.reserved != 0 ||
        entry.valueLength > kMaximumLinuxAttributeValue ||
        !Fits(bytes_.size(), nameAt, size_t{entry.nameLength} + entry.valueLength)) {
      return Fail();
    }
    const std::string_view name(reinterpret_cast<const char*>(bytes_.data() + nameAt), entry.nameLength);
    if (name.find('\0') != std::string_view::npos) return Fail();
    attribute->name = name;
    attribute->value = bytes_.subspan(nameAt + entry.nameLength, entry.valueLength);
    offset_ = nameAt + entry.nameLength + entry.valueLength;
    ++read_;
    return true;
  }

  bool failed() const { return failed_; }

 private:
  bool Fail() {
    failed_ = true;
    return false;
  }

  Bytes bytes_;
  LinuxMetadataHeader header_{};
  size_t offset_ = 0;
  uint32_t read_ = 0;
  bool failed_ = false;
};

// Whether `bytes` is well-formed Linux metadata of at most
// kMaximumLinuxMetadata bytes, with no name twice.
inline bool CheckLinuxMetadata(Bytes bytes) {
  if (bytes.size() > kMaximumLinuxMetadata) return false;
  LinuxMetadataReader reader(bytes);
  LinuxAttributeView attribute;
  std::vector<std::string_view> names;
  while (reader.Next(&attribute)) names.push_back(attribute.name);
  if (reader.failed()) return false;
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) == names.end();
}

// The bytes that `header` (its attributeCount aside) and `attributes`, in
// their order, make. The caller keeps to the limits above and gives no name
// twice.
inline std::vector<uint8_t> BuildLinuxMetadata(LinuxMetadataHeader header, const std::vector<LinuxAttribute>& attributes) {
  header.attributeCount = static_cast<uint32_t>(attributes.size());
  std::vector<uint8_t> out;
  Append(&out, header);
  for (const LinuxAttribute& attribute : attributes) {
    Append(&out, LinuxAttributeHeader{static_cast<uint32_t>(attribute.value.size()),
                                      static_cast<uint16_t>(attribute.name.size()), 0});
    AppendBytes(&out, attribute.name.data(), attribute.name.size());
    AppendBytes(&out, attribute.value.data(), attribute.value.size());
  }
  return out;
}

// The bytes one attribute takes in the layout.
constexpr size_t LinuxAttributeSize(size_t nameLength, size_t valueLength) {
  return sizeof(LinuxAttributeHeader) + nameLength + valueLength;
}

}  // namespace layout
