#include "platform/linux/unix_security.h"

#include <cstddef>
#include <cstring>

namespace os::lnx {
namespace {

// SECURITY_DESCRIPTOR_RELATIVE
struct DescriptorHeader {
  uint8_t Revision;
  uint8_t Sbz1;
  uint16_t Control;
  uint32_t OffsetOwner;
  uint32_t OffsetGroup;
  uint32_t OffsetSacl;
  uint32_t OffsetDacl;
};
static_assert(offsetof(DescriptorHeader, Revision) == 0);
static_assert(offsetof(DescriptorHeader, Sbz1) == 1);
static_assert(offsetof(DescriptorHeader, Control) == 2);
static_assert(offsetof(DescriptorHeader, OffsetOwner) == 4);
static_assert(offsetof(DescriptorHeader, OffsetGroup) == 8);
static_assert(offsetof(DescriptorHeader, OffsetSacl) == 12);
static_assert(offsetof(DescriptorHeader, OffsetDacl) == 16);
static_assert(sizeof(DescriptorHeader) == 20);

struct AclHeader {
  uint8_t AclRevision;
  uint8_t Sbz1;
  uint16_t AclSize;
  uint16_t AceCount;
  uint16_t Sbz2;
};
static_assert(offsetof(AclHeader, AclRevision) == 0);
static_assert(offsetof(AclHeader, AclSize) == 2);
static_assert(offsetof(AclHeader, AceCount) == 4);
static_assert(offsetof(AclHeader, Sbz2) == 6);
static_assert(sizeof(AclHeader) == 8);

struct AceHeader {
  uint8_t AceType;
  uint8_t AceFlags;
  uint16_t AceSize;
  uint32_t Mask;  // the SID follows
};
static_assert(offsetof(AceHeader, AceType) == 0);
static_assert(offsetof(AceHeader, AceFlags) == 1);
static_assert(offsetof(AceHeader, AceSize) == 2);
static_assert(offsetof(AceHeader, Mask) == 4);
static_assert(sizeof(AceHeader) == 8);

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

constexpr uint8_t kSidRevision = 1;
constexpr uint8_t kDescriptorRevision = 1;
constexpr uint8_t kAclRevision = 2;
constexpr uint8_t kAccessAllowedAce = 0;
constexpr uint16_t kSelfRelative = 0x8000;
constexpr uint16_t kDaclPresent = 0x0004;
constexpr uint16_t kDaclProtected = 0x1000;
constexpr uint8_t kInheritOnlyForAll = 0x01 | 0x02 | 0x08;  // object, container inherit; inherit only

constexpr uint32_t kReadMask = 0x120089;
constexpr uint32_t kWriteMask = 0x120116;
constexpr uint32_t kDeleteChild = 0x40;
constexpr uint32_t kExecuteMask = 0x1200A0;
constexpr uint32_t kFullMask = 0x1F01FF;

constexpr uint64_t kUnixAuthority = 22;
constexpr uint32_t kUnixUser = 1;
constexpr uint32_t kUnixGroup = 2;
constexpr uint64_t kWorldAuthority = 1;
constexpr uint64_t kCreatorAuthority = 3;

struct Sid {
  uint64_t authority;
  std::vector<uint32_t> subAuthorities;
};

Sid UnixUserSid(uint32_t uid) { return {kUnixAuthority, {kUnixUser, uid}}; }
Sid UnixGroupSid(uint32_t gid) { return {kUnixAuthority, {kUnixGroup, gid}}; }
Sid Everyone() { return {kWorldAuthority, {0}}; }
Sid CreatorOwner() { return {kCreatorAuthority, {0}}; }
Sid CreatorGroup() { return {kCreatorAuthority, {1}}; }

void PutU16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}

void PutU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutSid(std::vector<uint8_t>* out, const Sid& sid) {
  out->push_back(kSidRevision);
  out->push_back(static_cast<uint8_t>(sid.subAuthorities.size()));
  for (int i = 5; i >= 0; --i) out->push_back(static_cast<uint8_t>(sid.authority >> (8 * i)));
  for (uint32_t sub : sid.subAuthorities) PutU32(out, sub);
}

size_t SidSize(const Sid& sid) { return 8 + 4 * sid.subAuthorities.size(); }

uint32_t MaskFor(uint16_t permissions, bool isDirectory) {
  if ((permissions & 7) == 7) return kFullMask;
  uint32_t mask = 0;
  if (permissions & 4) mask |= kReadMask;
  if (permissions & 2) mask |= kWriteMask | (isDirectory ? kDeleteChild : 0);
  if (permissions & 1) mask |= kExecuteMask;
  return mask;
}

struct Ace {
  uint8_t flags;
  uint32_t mask;
  Sid sid;
};

// The ACL's entries as ACEs in the order owner, named users, group, named
// groups, Everyone; the mask entry limits all but the owner and Everyone.
void AddAclAces(const std::vector<PosixAclEntry>& acl, uint8_t flags, bool isDirectory,
                const Sid& ownerSid, const Sid& groupSid, std::vector<Ace>* aces) {
  uint16_t mask = 7;
  for (const PosixAclEntry& e : acl) {
    if (e.tag == kAclMask) mask = e.permissions;
  }
  static constexpr uint16_t kOrder[] = {kAclUserObj, kAclUser, kAclGroupObj, kAclGroup, kAclOther};
  for (uint16_t tag : kOrder) {
    for (const PosixAclEntry& e : acl) {
      if (e.tag != tag) continue;
      const bool masked = tag == kAclUser || tag == kAclGroupObj || tag == kAclGroup;
      const uint32_t accessMask = MaskFor(masked ? e.permissions & mask : e.permissions, isDirectory);
      switch (tag) {
        case kAclUserObj: aces->push_back({flags, accessMask, ownerSid}); break;
        case kAclUser: aces->push_back({flags, accessMask, UnixUserSid(e.id)}); break;
        case kAclGroupObj: aces->push_back({flags, accessMask, groupSid}); break;
        case kAclGroup: aces->push_back({flags, accessMask, UnixGroupSid(e.id)}); break;
        default: aces->push_back({flags, accessMask, Everyone()}); break;
      }
    }
  }
}

std::vector<PosixAclEntry> AclFromMode(uint32_t mode) {
  return {{kAclUserObj, static_cast<uint16_t>((mode >> 6) & 7), 0},
          {kAclGroupObj, static_cast<uint16_t>((mode >> 3) & 7), 0},
          {kAclOther, static_cast<uint16_t>(mode & 7), 0}};
}

void PutAcl(std::vector<uint8_t>* out, const std::vector<Ace>& aces) {
  size_t size = sizeof(AclHeader);
  for (const Ace& ace : aces) size += sizeof(AceHeader) + SidSize(ace.sid);
  out->push_back(kAclRevision);
  out->push_back(0);
  PutU16(out, static_cast<uint16_t>(size));
  PutU16(out, static_cast<uint16_t>(aces.size()));
  PutU16(out, 0);
  for (const Ace& ace : aces) {
    out->push_back(kAccessAllowedAce);
    out->push_back(ace.flags);
    PutU16(out, static_cast<uint16_t>(sizeof(AceHeader) + SidSize(ace.sid)));
    PutU32(out, ace.mask);
    PutSid(out, ace.sid);
  }
}

uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t LoadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The end of the part at `offset`, or 0 when it does not fit.
size_t SidEnd(const uint8_t* d, size_t available, uint32_t offset) {
  if (offset == 0) return sizeof(DescriptorHeader);
  if (offset > available || available - offset < 8) return 0;
  const size_t size = 8 + 4 * static_cast<size_t>(d[offset + 1]);
  return available - offset < size ? 0 : offset + size;
}

size_t AclEnd(const uint8_t* d, size_t available, uint32_t offset) {
  if (offset == 0) return sizeof(DescriptorHeader);
  if (offset > available || available - offset < sizeof(AclHeader)) return 0;
  const size_t size = LoadU16(d + offset + 2);
  return size < sizeof(AclHeader) || available - offset < size ? 0 : offset + size;
}

}  // namespace

bool ParsePosixAcl(const std::vector<uint8_t>& value, std::vector<PosixAclEntry>* entries) {
  entries->clear();
  if (value.size() < sizeof(PosixAclXattrHeader) ||
      (value.size() - sizeof(PosixAclXattrHeader)) % sizeof(PosixAclXattrEntry) != 0 ||
      LoadU32(value.data()) != kPosixAclXattrVersion) {
    return false;
  }
  for (size_t pos = sizeof(PosixAclXattrHeader); pos < value.size(); pos += sizeof(PosixAclXattrEntry)) {
    entries->push_back({LoadU16(&value[pos]), LoadU16(&value[pos + 2]), LoadU32(&value[pos + 4])});
  }
  return true;
}

std::vector<uint8_t> BuildUnixSecurityDescriptor(const UnixOwnership& owner,
                                                 const std::vector<PosixAclEntry>& access,
                                                 const std::vector<PosixAclEntry>& defaults) {
  const Sid ownerSid = UnixUserSid(owner.uid);
  const Sid groupSid = UnixGroupSid(owner.gid);
  std::vector<Ace> aces;
  AddAclAces(access.empty() ? AclFromMode(owner.mode) : access, 0, owner.isDirectory, ownerSid,
             groupSid, &aces);
  if (owner.isDirectory) {
    AddAclAces(defaults.empty() ? AclFromMode(owner.mode) : defaults, kInheritOnlyForAll, true,
               CreatorOwner(), CreatorGroup(), &aces);
  }

  std::vector<uint8_t> out;
  const uint32_t ownerOffset = sizeof(DescriptorHeader);
  const uint32_t groupOffset = ownerOffset + static_cast<uint32_t>(SidSize(ownerSid));
  const uint32_t daclOffset = groupOffset + static_cast<uint32_t>(SidSize(groupSid));
  out.push_back(kDescriptorRevision);
  out.push_back(0);
  PutU16(&out, kSelfRelative | kDaclPresent | kDaclProtected);
  PutU32(&out, ownerOffset);
  PutU32(&out, groupOffset);
  PutU32(&out, 0);
  PutU32(&out, daclOffset);
  PutSid(&out, ownerSid);
  PutSid(&out, groupSid);
  PutAcl(&out, aces);
  return out;
}

uint32_t SelfRelativeLength(const uint8_t* d, size_t available) {
  if (available < sizeof(DescriptorHeader) || (LoadU16(d + 2) & kSelfRelative) == 0) return 0;
  const size_t ends[] = {SidEnd(d, available, LoadU32(d + 4)), SidEnd(d, available, LoadU32(d + 8)),
                         AclEnd(d, available, LoadU32(d + 12)), AclEnd(d, available, LoadU32(d + 16))};
  size_t length = sizeof(DescriptorHeader);
  for (size_t end : ends) {
    if (end == 0) return 0;
    if (end > length) length = end;
  }
  return static_cast<uint32_t>(length);
}

}  // namespace os::lnx
