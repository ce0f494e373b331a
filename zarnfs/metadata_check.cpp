/*
 * Bounds checks for Windows metadata held as raw bytes: security descriptors, extended attribute
 * lists and reparse data. Each check rejects sizes outside its limits before it reads a field,
 * then tests the stored lengths and offsets against the bytes that remain. Only structure is
 * tested, so S_OK says nothing about what a SID, an ACE or a value means.
 */
#include "metadata_check.h"

#include <cstring>

#include "errors.h"
#include "format.h"

namespace zarnfs {
namespace {

constexpr uint16_t kSelfRelative = 0x8000;
constexpr size_t kSecurityDescriptorHeader = 20;
constexpr size_t kSidHeader = 8;
constexpr size_t kAclHeader = 8;
constexpr size_t kEaHeader = 8;
constexpr size_t kReparseHeader = 8;
constexpr size_t kReparseGuidHeader = 24;
constexpr uint32_t kMicrosoftTag = 0x80000000u;

// memcpy because stored offsets need not be aligned for T; the caller has already checked that the
// bytes are there.
template <typename T>
T Load(const uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// Offset 0 means the part is absent. Testing offset >= size first keeps size - offset from
// wrapping. A SID with 5 subauthorities needs 8 + 4 * 5 = 28 bytes.
bool SidFits(const uint8_t* data, size_t size, uint32_t offset) {
  if (offset == 0) return true;
  if (offset >= size || size - offset < kSidHeader) return false;
  const uint8_t subAuthorities = data[offset + 1];
  return data[offset] == 1 && size - offset >= kSidHeader + 4u * subAuthorities;
}

bool AclFits(const uint8_t* data, size_t size, uint32_t offset) {
  if (offset == 0) return true;
  if (offset >= size || size - offset < kAclHeader) return false;
  const uint16_t aclSize = Load<uint16_t>(data + offset + 2);
  return aclSize >= kAclHeader && aclSize <= size - offset;
}

}  // namespace

HRESULT CheckSecurityDescriptor(const uint8_t* data, size_t size) {
  if (size < kSecurityDescriptorHeader || size > kMaxSecurityDescriptor) {
    return kInvalidSecurityDescriptor;
  }
  const uint16_t control = Load<uint16_t>(data + 2);
  if (data[0] != 1 || (control & kSelfRelative) == 0) return kInvalidSecurityDescriptor;
  const uint32_t owner = Load<uint32_t>(data + 4);
  const uint32_t group = Load<uint32_t>(data + 8);
  const uint32_t sacl = Load<uint32_t>(data + 12);
  const uint32_t dacl = Load<uint32_t>(data + 16);
  if (!SidFits(data, size, owner) || !SidFits(data, size, group) || !AclFits(data, size, sacl) ||
      !AclFits(data, size, dacl)) {
    return kInvalidSecurityDescriptor;
  }
  return S_OK;
}

HRESULT CheckEaBuffer(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxEaBuffer) return kEaListInconsistent;
  size_t offset = 0;
  while (true) {
    if (size - offset < kEaHeader) return kEaListInconsistent;
    const uint8_t* entry = data + offset;
    const uint32_t next = Load<uint32_t>(entry);
    const size_t nameLength = entry[5];
    const size_t valueLength = Load<uint16_t>(entry + 6);
    // The 1 is the NUL that nameLength leaves out: a 4-byte name with a 3-byte value takes 8 + 4 +
    // 1 + 3 = 16.
    const size_t entrySize = kEaHeader + nameLength + 1 + valueLength;
    if (nameLength == 0 || entrySize > size - offset) return kEaListInconsistent;
    if (next == 0) return S_OK;
    // Being at least entrySize makes the walk advance and so end; being below the bytes left keeps
    // size - offset from wrapping on the next turn.
    if (next < entrySize || next % 4 != 0 || next >= size - offset) return kEaListInconsistent;
    offset += next;
  }
}

HRESULT CheckReparseData(const uint8_t* data, size_t size) {
  if (size < kReparseHeader || size > kMaxReparseData) return kInvalidReparseData;
  const uint32_t tag = Load<uint32_t>(data);
  const size_t dataLength = Load<uint16_t>(data + 4);
  // Without the high bit, a 16-byte GUID follows the common header; dataLength counts neither.
  const size_t header = (tag & kMicrosoftTag) != 0 ? kReparseHeader : kReparseGuidHeader;
  if (size < header || size - header < dataLength) return kInvalidReparseData;
  return S_OK;
}

}  // namespace zarnfs
