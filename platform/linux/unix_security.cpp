/*
 * Decodes the value of a POSIX ACL extended attribute, a 4-byte header followed by 8-byte entries,
 * and hands the entries back in their stored order.
 */
#include "platform/linux/unix_security.h"

#include <cstddef>

namespace os::lnx {
namespace {

struct PosixAclXattrHeader {
  uint32_t version;
};
struct PosixAclXattrEntry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id;
};
static_assert(sizeof(PosixAclXattrHeader) == 4);
static_assert(offsetof(PosixAclXattrEntry, tag) == 0);
static_assert(offsetof(PosixAclXattrEntry, perm) == 2);
static_assert(offsetof(PosixAclXattrEntry, id) == 4);
static_assert(sizeof(PosixAclXattrEntry) == 8);

constexpr uint32_t kPosixAclXattrVersion = 2;

}  // namespace

bool ParsePosixAcl(const std::vector<uint8_t>& value, std::vector<PosixAclEntry>* entries) {
  entries->clear();
  PosixAclXattrHeader header;
  // The load is tested first because a value shorter than the header would wrap the unsigned
  // subtraction. 44 bytes pass as 4 + 5 * 8, and a bare header passes with no entries.
  if (!layout::Load(layout::Bytes(value), 0, &header) || header.version != kPosixAclXattrVersion ||
      (value.size() - sizeof(PosixAclXattrHeader)) % sizeof(PosixAclXattrEntry) != 0) {
    return false;
  }
  for (size_t pos = sizeof(PosixAclXattrHeader); pos < value.size(); pos += sizeof(PosixAclXattrEntry)) {
    PosixAclXattrEntry entry;
    layout::Load(layout::Bytes(value), pos, &entry);
    entries->push_back({entry.tag, entry.perm, entry.id});
  }
  return true;
}

}  // namespace os::lnx
