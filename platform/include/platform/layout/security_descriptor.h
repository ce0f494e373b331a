// Self-relative security descriptors: SIDs, ACLs, ACEs and the descriptor
// header, with a checked reader and a builder.
//
// A self-relative descriptor is its 20-byte header followed by the parts the
// header's offsets point at (0: no such part): owner and group SIDs, SACL and
// DACL. An ACL is its 8-byte header and AceCount ACEs inside AclSize bytes;
// an access ACE is its 4-byte header, a mask and a SID.
//
// Linux files are described by the Unix convention (Samba, ntfs-3g, WSL):
// owner S-1-22-1-<uid>, group S-1-22-2-<gid>, and a mask per permission bit;
// their mode and POSIX ACLs become a DACL that grants no principal more than
// Linux does (BuildUnixSecurityDescriptor, at the end).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/layout/bytes.h"

namespace layout {

// --- SID: revision, count, 6-byte big-endian authority, count u32s.
struct SidHeader {
  uint8_t Revision;
  uint8_t SubAuthorityCount;
  uint8_t IdentifierAuthority[6];  // big-endian
};
static_assert(offsetof(SidHeader, Revision) == 0);
static_assert(offsetof(SidHeader, SubAuthorityCount) == 1);
static_assert(offsetof(SidHeader, IdentifierAuthority) == 2);
static_assert(sizeof(SidHeader) == 8);

inline constexpr uint8_t kSidRevision = 1;
inline constexpr size_t kSidAuthorityBytes = sizeof(SidHeader::IdentifierAuthority);

inline constexpr uint64_t kNullAuthority = 0;     // S-1-0-0 NULL SID, in no token
inline constexpr uint64_t kWorldAuthority = 1;    // S-1-1-0 Everyone
inline constexpr uint64_t kCreatorAuthority = 3;  // S-1-3-0 CREATOR OWNER, S-1-3-1 CREATOR GROUP
inline constexpr uint64_t kUnixAuthority = 22;    // S-1-22-1-<uid>, S-1-22-2-<gid>
inline constexpr uint32_t kUnixUserKind = 1;
inline constexpr uint32_t kUnixGroupKind = 2;

struct Sid {
  uint64_t authority = 0;
  std::vector<uint32_t> subAuthorities;
  bool operator==(const Sid&) const = default;
};

inline Sid NullSid() { return {kNullAuthority, {0}}; }
inline Sid EveryoneSid() { return {kWorldAuthority, {0}}; }
inline Sid CreatorOwnerSid() { return {kCreatorAuthority, {0}}; }
inline Sid CreatorGroupSid() { return {kCreatorAuthority, {1}}; }
inline Sid UnixUserSid(uint32_t uid) { return {kUnixAuthority, {kUnixUserKind, uid}}; }
inline Sid UnixGroupSid(uint32_t gid) { return {kUnixAuthority, {kUnixGroupKind, gid}}; }

// The id of S-1-22-<kind>-<id>, or nullopt for any other SID.
inline std::optional<uint32_t> UnixIdOf(const Sid& sid, uint32_t kind) {
  if (sid.authority != kUnixAuthority || sid.subAuthorities.size() != 2 || sid.subAuthorities[0] != kind) {
    return std::nullopt;
  }
  return sid.subAuthorities[1];
}

inline size_t SidSize(const Sid& sid) { return sizeof(SidHeader) + sizeof(uint32_t) * sid.subAuthorities.size(); }

// The SID at `offset`, which must end at or before `limit` and inside
// `bytes`; `*end` (when given) is where it ends. False for a SID that does
// not fit or is not revision 1.
inline bool ReadSid(Bytes bytes, size_t offset, size_t limit, Sid* sid, size_t* end = nullptr) {
  const size_t size = std::min(limit, bytes.size());
  SidHeader header;
  if (!Load(bytes.first(size), offset, &header) || header.Revision != kSidRevision) return false;
  const size_t total = sizeof(SidHeader) + sizeof(uint32_t) * size_t{header.SubAuthorityCount};
  if (!Fits(size, offset, total)) return false;
  sid->authority = 0;
  for (uint8_t byte : header.IdentifierAuthority) sid->authority = sid->authority << 8 | byte;
  sid->subAuthorities.resize(header.SubAuthorityCount);
  for (size_t i = 0; i < sid->subAuthorities.size(); ++i) {
    Load(bytes, offset + sizeof(SidHeader) + sizeof(uint32_t) * i, &sid->subAuthorities[i]);
  }
  if (end != nullptr) *end = offset + total;
  return true;
}

inline void AppendSid(std::vector<uint8_t>* out, const Sid& sid) {
  SidHeader header{kSidRevision, static_cast<uint8_t>(sid.subAuthorities.size()), {}};
  for (size_t i = 0; i < kSidAuthorityBytes; ++i) {
    header.IdentifierAuthority[i] = static_cast<uint8_t>(sid.authority >> (8 * (kSidAuthorityBytes - 1 - i)));
  }
  Append(out, header);
  for (uint32_t sub : sid.subAuthorities) Append(out, sub);
}

// --- ACL and ACEs.
struct AclHeader {
  uint8_t AclRevision;
  uint8_t Sbz1;
  uint16_t AclSize;  // header and every ACE
  uint16_t AceCount;
  uint16_t Sbz2;
};
static_assert(offsetof(AclHeader, AclRevision) == 0);
static_assert(offsetof(AclHeader, Sbz1) == 1);
static_assert(offsetof(AclHeader, AclSize) == 2);
static_assert(offsetof(AclHeader, AceCount) == 4);
static_assert(offsetof(AclHeader, Sbz2) == 6);
static_assert(sizeof(AclHeader) == 8);

inline constexpr uint8_t kAclRevision = 2;

struct AceHeader {
  uint8_t AceType;
  uint8_t AceFlags;
  uint16_t AceSize;  // header and body
};
static_assert(offsetof(AceHeader, AceType) == 0);
static_assert(offsetof(AceHeader, AceFlags) == 1);
static_assert(offsetof(AceHeader, AceSize) == 2);
static_assert(sizeof(AceHeader) == 4);

// ACCESS_ALLOWED_ACE (and the other plain access ACEs): the SID follows the mask.
struct AccessAce {
  AceHeader Header;
  uint32_t Mask;
};
static_assert(offsetof(AccessAce, Header) == 0);
static_assert(offsetof(AccessAce, Mask) == 4);
static_assert(sizeof(AccessAce) == 8);

inline constexpr uint8_t kAccessAllowedAceType = 0;
inline constexpr uint8_t kAccessDeniedAceType = 1;  // same body as an allowed ACE
inline constexpr uint8_t kObjectInheritAce = 0x01;
inline constexpr uint8_t kContainerInheritAce = 0x02;
inline constexpr uint8_t kInheritOnlyAce = 0x08;

// An ACL that `ReadAcl` found inside its buffer.
struct AclView {
  size_t offset = 0;  // of the header
  size_t end = 0;     // offset + AclSize
  uint16_t aceCount = 0;
};

// One ACE of an ACL: its header's fields and where it lies.
struct AceView {
  uint8_t type = 0;
  uint8_t flags = 0;
  size_t offset = 0;
  size_t size = 0;  // AceSize
};

// The ACL header at `offset`: false when it or its AclSize does not fit.
inline bool ReadAcl(Bytes bytes, size_t offset, AclView* acl) {
  AclHeader header;
  if (!Load(bytes, offset, &header)) return false;
  if (header.AclSize < sizeof(AclHeader) || !Fits(bytes.size(), offset, header.AclSize)) return false;
  *acl = AclView{offset, offset + header.AclSize, header.AceCount};
  return true;
}

// The ACE at `offset`, which must end at or before `end`.
inline bool ReadAceAt(Bytes bytes, size_t offset, size_t end, AceView* ace) {
  AceHeader header;
  if (!Load(bytes.first(std::min(end, bytes.size())), offset, &header)) return false;
  if (header.AceSize < sizeof(AceHeader) || !Fits(end, offset, header.AceSize)) return false;
  *ace = AceView{header.AceType, header.AceFlags, offset, header.AceSize};
  return true;
}

// Every ACE of `acl` in order; false when one does not fit inside AclSize.
inline bool ReadAces(Bytes bytes, const AclView& acl, std::vector<AceView>* aces) {
  aces->clear();
  size_t at = acl.offset + sizeof(AclHeader);
  for (uint16_t i = 0; i < acl.aceCount; ++i) {
    AceView ace;
    if (!ReadAceAt(bytes, at, acl.end, &ace)) return false;
    aces->push_back(ace);
    at += ace.size;
  }
  return true;
}

// The mask and SID of an access ACE; false when they do not fit in the ACE.
inline bool ReadAccessAce(Bytes bytes, const AceView& ace, uint32_t* mask, Sid* sid) {
  AccessAce body;
  const size_t end = ace.offset + ace.size;
  if (ace.size < sizeof(AccessAce) || !Load(bytes.first(std::min(end, bytes.size())), ace.offset, &body)) {
    return false;
  }
  *mask = body.Mask;
  return ReadSid(bytes, ace.offset + sizeof(AccessAce), end, sid);
}

struct Ace {
  uint8_t type = kAccessAllowedAceType;
  uint8_t flags = 0;
  uint32_t mask = 0;
  Sid sid;
};

inline void AppendAcl(std::vector<uint8_t>* out, const std::vector<Ace>& aces) {
  size_t size = sizeof(AclHeader);
  for (const Ace& ace : aces) size += sizeof(AccessAce) + SidSize(ace.sid);
  Append(out, AclHeader{kAclRevision, 0, static_cast<uint16_t>(size), static_cast<uint16_t>(aces.size()), 0});
  for (const Ace& ace : aces) {
    const auto aceSize = static_cast<uint16_t>(sizeof(AccessAce) + SidSize(ace.sid));
    Append(out, AccessAce{{ace.type, ace.flags, aceSize}, ace.mask});
    AppendSid(out, ace.sid);
  }
}

// --- The self-relative descriptor.
struct SecurityDescriptorHeader {
  uint8_t Revision;
  uint8_t Sbz1;
  uint16_t Control;
  uint32_t OffsetOwner;  // from the start of the descriptor; 0: none
  uint32_t OffsetGroup;
  uint32_t OffsetSacl;
  uint32_t OffsetDacl;
};
static_assert(offsetof(SecurityDescriptorHeader, Revision) == 0);
static_assert(offsetof(SecurityDescriptorHeader, Sbz1) == 1);
static_assert(offsetof(SecurityDescriptorHeader, Control) == 2);
static_assert(offsetof(SecurityDescriptorHeader, OffsetOwner) == 4);
static_assert(offsetof(SecurityDescriptorHeader, OffsetGroup) == 8);
static_assert(offsetof(SecurityDescriptorHeader, OffsetSacl) == 12);
static_assert(offsetof(SecurityDescriptorHeader, OffsetDacl) == 16);
static_assert(sizeof(SecurityDescriptorHeader) == 20);

inline constexpr uint8_t kSecurityDescriptorRevision = 1;
inline constexpr uint16_t kSeDaclPresent = 0x0004;
inline constexpr uint16_t kSeDaclProtected = 0x1000;
inline constexpr uint16_t kSeSelfRelative = 0x8000;

// A descriptor that `ReadSelfRelativeDescriptor` checked.
struct DescriptorParts {
  uint16_t control = 0;
  uint32_t owner = 0;  // offsets from the header; 0: no such part
  uint32_t group = 0;
  uint32_t sacl = 0;
  uint32_t dacl = 0;
  size_t length = 0;  // the header and every part: where the furthest one ends
};

namespace detail {

inline bool SidPartEnd(Bytes bytes, uint32_t offset, size_t* end) {
  if (offset == 0) return true;
  Sid sid;
  size_t sidEnd = 0;
  if (!ReadSid(bytes, offset, bytes.size(), &sid, &sidEnd)) return false;
  *end = std::max(*end, sidEnd);
  return true;
}

inline bool AclPartEnd(Bytes bytes, uint32_t offset, size_t* end) {
  if (offset == 0) return true;
  AclView acl;
  std::vector<AceView> aces;
  if (!ReadAcl(bytes, offset, &acl) || !ReadAces(bytes, acl, &aces)) return false;
  *end = std::max(*end, acl.end);
  return true;
}

}  // namespace detail

// Checks a self-relative descriptor of revision 1: its owner and group SIDs,
// its SACL and DACL and their ACEs all lie inside `bytes` (bytes after the
// furthest part are allowed). False, and `*parts` unspecified, otherwise.
inline bool ReadSelfRelativeDescriptor(Bytes bytes, DescriptorParts* parts) {
  SecurityDescriptorHeader header;
  if (!Load(bytes, 0, &header)) return false;
  if (header.Revision != kSecurityDescriptorRevision || (header.Control & kSeSelfRelative) == 0) return false;
  size_t end = sizeof(SecurityDescriptorHeader);
  if (!detail::SidPartEnd(bytes, header.OffsetOwner, &end) || !detail::SidPartEnd(bytes, header.OffsetGroup, &end) ||
      !detail::AclPartEnd(bytes, header.OffsetSacl, &end) || !detail::AclPartEnd(bytes, header.OffsetDacl, &end)) {
    return false;
  }
  *parts = DescriptorParts{header.Control, header.OffsetOwner, header.OffsetGroup, header.OffsetSacl,
                           header.OffsetDacl, end};
  return true;
}

// A self-relative descriptor: header, owner, group, then the DACL (present
// bit set); no SACL. `control` adds bits such as kSeDaclProtected.
inline std::vector<uint8_t> BuildSelfRelativeDescriptor(const Sid& owner, const Sid& group,
                                                        const std::vector<Ace>& dacl, uint16_t control) {
  SecurityDescriptorHeader header{};
  header.Revision = kSecurityDescriptorRevision;
  header.Control = static_cast<uint16_t>(kSeSelfRelative | kSeDaclPresent | control);
  header.OffsetOwner = sizeof(SecurityDescriptorHeader);
  header.OffsetGroup = header.OffsetOwner + static_cast<uint32_t>(SidSize(owner));
  header.OffsetDacl = header.OffsetGroup + static_cast<uint32_t>(SidSize(group));
  std::vector<uint8_t> out;
  Append(&out, header);
  AppendSid(&out, owner);
  AppendSid(&out, group);
  AppendAcl(&out, dacl);
  return out;
}

// --- The Unix convention: the masks that stand for r, w and x.
inline constexpr uint32_t kFileReadData = 0x0001;
inline constexpr uint32_t kFileWriteData = 0x0002;
inline constexpr uint32_t kFileExecute = 0x0020;
inline constexpr uint32_t kFileDeleteChild = 0x0040;
inline constexpr uint32_t kGenericAll = 0x10000000;
inline constexpr uint32_t kGenericExecute = 0x20000000;
inline constexpr uint32_t kGenericWrite = 0x40000000;
inline constexpr uint32_t kGenericRead = 0x80000000;

inline constexpr uint32_t kUnixReadMask = 0x120089;
inline constexpr uint32_t kUnixWriteMask = 0x120116;
inline constexpr uint32_t kUnixExecuteMask = 0x1200A0;
inline constexpr uint32_t kUnixFullMask = 0x1F01FF;

// Owner, group and permission bits (the 0777 part) of a Linux file.
struct UnixOwnership {
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;
  bool operator==(const UnixOwnership&) const = default;
};

// The mask for the permission bits `rwx` (4 read, 2 write, 1 execute); write
// on a directory also lets one delete its children.
inline uint32_t MaskForPermissions(uint32_t rwx, bool isDirectory) {
  if ((rwx & 7) == 7) return kUnixFullMask;
  uint32_t mask = 0;
  if ((rwx & 4) != 0) mask |= kUnixReadMask;
  if ((rwx & 2) != 0) mask |= kUnixWriteMask | (isDirectory ? kFileDeleteChild : 0);
  if ((rwx & 1) != 0) mask |= kUnixExecuteMask;
  return mask;
}

// The permission bits (4, 2, 1) that a mask grants, generic rights included.
inline uint32_t PermissionsFromMask(uint32_t mask) {
  uint32_t rwx = 0;
  if ((mask & (kFileReadData | kGenericRead | kGenericAll)) != 0) rwx |= 4;
  if ((mask & (kFileWriteData | kGenericWrite | kGenericAll)) != 0) rwx |= 2;
  if ((mask & (kFileExecute | kGenericExecute | kGenericAll)) != 0) rwx |= 1;
  return rwx;
}


// --- A Linux file's mode and POSIX ACLs as a DACL.
//
// POSIX gives a process the permissions of the first class it matches: the
// owner, else a named user, else the groups (every matching group entry
// together), else other; named entries and the owning group are limited by
// the mask. NT instead adds up every allow ACE that matches the token, in
// order, until a deny ACE takes away what is not granted yet. So, as Cygwin
// lays POSIX ACLs onto NTFS, each class that a later allow could widen gets
// a deny ACE of those extra rights:
//
//   deny owner, allow owner; (deny user, allow user) for each named user;
//   allow group, allow each named group; deny group, deny each named group;
//   allow Everyone; allow NULL SID with the mask when there is one.
//
// The group denies follow every group allow, so a user in several groups
// keeps what any of them grants, as in POSIX, and loses only what other
// would add. Where NT cannot say exactly what POSIX does (rights that only
// rwx together brings, reached through two groups), it grants less, never
// more. The NULL SID is in no token: its ACE grants nothing and carries the
// mask, the group bits of the mode. A deny appears only where it takes
// something away, so a mode whose classes widen in order (0644, 0755, 0750)
// gives allow ACEs alone.

// One entry of a POSIX ACL (system.posix_acl_access or _default).
struct PosixAclEntry {
  uint16_t tag;
  uint16_t permissions;  // 4 read, 2 write, 1 execute
  uint32_t id;           // uid or gid of a named entry
};

inline constexpr uint16_t kAclUserObj = 0x01;
inline constexpr uint16_t kAclUser = 0x02;
inline constexpr uint16_t kAclGroupObj = 0x04;
inline constexpr uint16_t kAclGroup = 0x08;
inline constexpr uint16_t kAclMask = 0x10;
inline constexpr uint16_t kAclOther = 0x20;

namespace detail {

// The ACEs of one POSIX ACL (or of a mode, as its three entries), `flags` on
// each; `skippedUser` is a named user that can never apply (the owner's
// uid on the file itself: POSIX takes the owner's entry first).
inline void AppendPosixAces(const std::vector<PosixAclEntry>& acl, uint8_t flags, bool isDirectory,
                            const Sid& ownerSid, const Sid& groupSid, std::optional<uint32_t> skippedUser,
                            std::vector<Ace>* aces) {
  uint16_t mask = 7;
  bool hasMask = false;
  uint16_t owner = 0;
  uint16_t group = 0;
  uint16_t other = 0;
  for (const PosixAclEntry& e : acl) {
    if (e.tag == kAclMask) {
      mask = e.permissions & 7;
      hasMask = true;
    }
    if (e.tag == kAclUserObj) owner = e.permissions & 7;
    if (e.tag == kAclGroupObj) group = e.permissions & 7;
    if (e.tag == kAclOther) other = e.permissions & 7;
  }
  const auto rights = [&](uint16_t permissions) { return MaskForPermissions(permissions, isDirectory); };
  struct Named {
    Sid sid;
    uint32_t rights;
  };
  std::vector<Named> users;
  std::vector<Named> groups{{groupSid, rights(group & mask)}};
  for (const PosixAclEntry& e : acl) {
    if (e.tag == kAclUser && e.id != skippedUser) users.push_back({UnixUserSid(e.id), rights(e.permissions & mask)});
    if (e.tag == kAclGroup) groups.push_back({UnixGroupSid(e.id), rights(e.permissions & mask)});
  }
  const uint32_t otherRights = rights(other);
  uint32_t groupsAndOther = otherRights;
  for (const Named& g : groups) groupsAndOther |= g.rights;
  uint32_t afterOwner = groupsAndOther;
  for (const Named& u : users) afterOwner |= u.rights;

  const auto add = [&](uint8_t type, uint32_t accessMask, const Sid& sid) {
    aces->push_back({type, flags, accessMask, sid});
  };
  const auto deny = [&](uint32_t accessMask, const Sid& sid) {
    if (accessMask != 0) add(kAccessDeniedAceType, accessMask, sid);
  };
  const uint32_t ownerRights = rights(owner);
  deny(afterOwner & ~ownerRights, ownerSid);
  add(kAccessAllowedAceType, ownerRights, ownerSid);
  for (const Named& u : users) {
    deny(groupsAndOther & ~u.rights, u.sid);
    add(kAccessAllowedAceType, u.rights, u.sid);
  }
  for (const Named& g : groups) add(kAccessAllowedAceType, g.rights, g.sid);
  for (const Named& g : groups) deny(otherRights & ~g.rights, g.sid);
  add(kAccessAllowedAceType, otherRights, EveryoneSid());
  if (hasMask) add(kAccessAllowedAceType, rights(mask), NullSid());
}

inline std::vector<PosixAclEntry> AclOfMode(uint32_t mode) {
  return {{kAclUserObj, static_cast<uint16_t>((mode >> 6) & 7), 0},
          {kAclGroupObj, static_cast<uint16_t>((mode >> 3) & 7), 0},
          {kAclOther, static_cast<uint16_t>(mode & 7), 0}};
}

}  // namespace detail

inline constexpr uint8_t kInheritOnlyForAll = kObjectInheritAce | kContainerInheritAce | kInheritOnlyAce;

// The self-relative descriptor of a Linux file of `owner` (a directory when
// `isDirectory`): owner S-1-22-1-<uid>, group S-1-22-2-<gid>, a protected
// DACL from `access` (its mode when empty) and, on a directory, the same
// from `defaults` (again its mode when empty) as ACEs that only children
// inherit, with CREATOR OWNER and CREATOR GROUP for the owner and group. No
// SACL.
inline std::vector<uint8_t> BuildUnixSecurityDescriptor(const UnixOwnership& owner, bool isDirectory,
                                                        const std::vector<PosixAclEntry>& access,
                                                        const std::vector<PosixAclEntry>& defaults) {
  const Sid ownerSid = UnixUserSid(owner.uid);
  const Sid groupSid = UnixGroupSid(owner.gid);
  std::vector<Ace> aces;
  detail::AppendPosixAces(access.empty() ? detail::AclOfMode(owner.mode) : access, 0, isDirectory, ownerSid,
                          groupSid, owner.uid, &aces);
  if (isDirectory) {
    detail::AppendPosixAces(defaults.empty() ? detail::AclOfMode(owner.mode) : defaults, kInheritOnlyForAll, true,
                            CreatorOwnerSid(), CreatorGroupSid(), std::nullopt, &aces);
  }
  return BuildSelfRelativeDescriptor(ownerSid, groupSid, aces, kSeDaclProtected);
}

}  // namespace layout
