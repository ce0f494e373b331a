/*
 * Turns the raw bytes of a file's POSIX ACL attributes into entries, and entries into a Windows
 * security descriptor. ParsePosixAcl yields the entry lists that BuildUnixSecurityDescriptor
 * takes. An empty list there means that the mode bits stand in for the ACL. One routine makes the
 * ACEs for both the access and the inheritable part, differing in flags and in the SIDs for owner
 * and group.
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

using layout::Ace;
using layout::Sid;

constexpr uint8_t kInheritOnlyForAll =
    layout::kObjectInheritAce | layout::kContainerInheritAce | layout::kInheritOnlyAce;

// The ACL's entries as ACEs in the order owner, named users, group, named
// groups, Everyone; the mask entry limits all but the owner and Everyone.
void AddAclAces(const std::vector<PosixAclEntry>& acl, uint8_t flags, bool isDirectory,
                const Sid& ownerSid, const Sid& groupSid, std::vector<Ace>* aces) {
  // Without a mask entry all three bits pass. The mask has to be known before the loop below,
  // since an entry it limits may come ahead of it in the list. A named user with 7 under a mask of
  // 5 ends up with 5.
  uint16_t mask = 7;
  for (const PosixAclEntry& e : acl) {
    if (e.tag == kAclMask) mask = e.permissions;
  }
  // The mask tag is absent here, so the mask yields no ACE of its own; an entry with an unknown
  // tag yields none either.
  static constexpr uint16_t kOrder[] = {kAclUserObj, kAclUser, kAclGroupObj, kAclGroup, kAclOther};
  for (uint16_t tag : kOrder) {
    for (const PosixAclEntry& e : acl) {
      if (e.tag != tag) continue;
      const bool masked = tag == kAclUser || tag == kAclGroupObj || tag == kAclGroup;
      const uint32_t accessMask =
          layout::MaskForPermissions(masked ? e.permissions & mask : e.permissions, isDirectory);
      const uint8_t type = layout::kAccessAllowedAceType;
      switch (tag) {
        case kAclUserObj: aces->push_back({type, flags, accessMask, ownerSid}); break;
        case kAclUser: aces->push_back({type, flags, accessMask, layout::UnixUserSid(e.id)}); break;
        case kAclGroupObj: aces->push_back({type, flags, accessMask, groupSid}); break;
        case kAclGroup: aces->push_back({type, flags, accessMask, layout::UnixGroupSid(e.id)}); break;
        default: aces->push_back({type, flags, accessMask, layout::EveryoneSid()}); break;
      }
    }
  }
}

// Mode 0754 gives 7, 5 and 4. There is no mask entry, so the group bits count in full, and the
// zero ids go unread for these tags.
std::vector<PosixAclEntry> AclFromMode(uint32_t mode) {
  return {{kAclUserObj, static_cast<uint16_t>((mode >> 6) & 7), 0},
          {kAclGroupObj, static_cast<uint16_t>((mode >> 3) & 7), 0},
          {kAclOther, static_cast<uint16_t>(mode & 7), 0}};
}

}  // namespace

// A value that is just a header parses as true with no entries, which the builder then treats like
// a missing ACL. After the 4-byte header the rest must be whole 8-byte entries: 28 bytes hold
// three, 30 are refused.
bool ParsePosixAcl(const std::vector<uint8_t>& value, std::vector<PosixAclEntry>* entries) {
  entries->clear();
  PosixAclXattrHeader header;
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

std::vector<uint8_t> BuildUnixSecurityDescriptor(const layout::UnixOwnership& owner, bool isDirectory,
                                                 const std::vector<PosixAclEntry>& access,
                                                 const std::vector<PosixAclEntry>& defaults) {
  const Sid ownerSid = layout::UnixUserSid(owner.uid);
  const Sid groupSid = layout::UnixGroupSid(owner.gid);
  std::vector<Ace> aces;
  AddAclAces(access.empty() ? AclFromMode(owner.mode) : access, 0, isDirectory, ownerSid, groupSid, &aces);
  if (isDirectory) {
    // Inherit-only ACEs grant nothing on the directory itself. The creator SIDs are placeholders
    // that Windows replaces with the new object's owner and group on inheritance.
    AddAclAces(defaults.empty() ? AclFromMode(owner.mode) : defaults, kInheritOnlyForAll, true,
               layout::CreatorOwnerSid(), layout::CreatorGroupSid(), &aces);
  }
  return layout::BuildSelfRelativeDescriptor(ownerSid, groupSid, aces, layout::kSeDaclProtected);
}

}  // namespace os::lnx
