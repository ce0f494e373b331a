/*
 * Decodes security descriptors byte by byte and answers access questions from their DACLs, with no
 * call into Windows. Both public functions first go through ReadDacl, which turns the DACL into
 * ACEs that own their SIDs, and both pass its failure on as nullopt. One then weighs the ACEs
 * against a token; the other keeps the inheritable ones and builds a child's descriptor from them.
 */
#include "tests/support/nt_access.h"

#include <algorithm>

namespace test_support {
namespace {

// The DACL's ACEs with their masks and SIDs; false when damaged.
bool ReadDacl(const std::vector<uint8_t>& descriptor, std::vector<layout::Ace>* aces) {
  const layout::Bytes bytes(descriptor);
  layout::DescriptorParts parts;
  if (!layout::ReadSelfRelativeDescriptor(bytes, &parts)) return false;
  // A descriptor without a DACL fails like a damaged one, so nullopt must not be read as "no
  // access".
  if ((parts.control & layout::kSeDaclPresent) == 0 || parts.dacl == 0) return false;
  layout::AclView acl;
  std::vector<layout::AceView> views;
  if (!layout::ReadAcl(bytes, parts.dacl, &acl) || !layout::ReadAces(bytes, acl, &views)) return false;
  aces->clear();
  for (const layout::AceView& view : views) {
    layout::Ace ace{view.type, view.flags, 0, {}};
    if (!layout::ReadAccessAce(bytes, view, &ace.mask, &ace.sid)) return false;
    aces->push_back(std::move(ace));
  }
  return true;
}

bool InToken(const NtToken& token, const layout::Sid& sid) {
  return sid == token.user || sid == layout::EveryoneSid() ||
         std::find(token.groups.begin(), token.groups.end(), sid) != token.groups.end();
}

}  // namespace

std::optional<uint32_t> GrantedAccess(const std::vector<uint8_t>& descriptor, const NtToken& token) {
  std::vector<layout::Ace> aces;
  if (!ReadDacl(descriptor, &aces)) return std::nullopt;
  uint32_t granted = 0;
  uint32_t denied = 0;
  for (const layout::Ace& ace : aces) {
    if ((ace.flags & layout::kInheritOnlyAce) != 0 || !InToken(token, ace.sid)) continue;
    if (ace.type == layout::kAccessAllowedAceType) {
      // Whichever ACE names a right first settles it: deny 0x2 then allow 0x3 grants 0x1, while
      // allow 0x3 then deny 0x2 leaves 0x3 granted.
      granted |= ace.mask & ~denied;
    } else if (ace.type == layout::kAccessDeniedAceType) {
      denied |= ace.mask & ~granted;
    } else {
      // Reached only by an ACE that applies to the token; the check above has skipped the others.
      return std::nullopt;
    }
  }
  return granted;
}

std::optional<std::vector<uint8_t>> InheritedDescriptor(const std::vector<uint8_t>& parent, bool container,
                                                        const layout::Sid& owner, const layout::Sid& group) {
  std::vector<layout::Ace> aces;
  if (!ReadDacl(parent, &aces)) return std::nullopt;
  const uint8_t inheritFlag = container ? layout::kContainerInheritAce : layout::kObjectInheritAce;
  std::vector<layout::Ace> inherited;
  for (layout::Ace ace : aces) {
    if ((ace.flags & inheritFlag) == 0) continue;
    ace.flags = 0;  // what applies to the child itself
    if (ace.sid == layout::CreatorOwnerSid()) ace.sid = owner;
    if (ace.sid == layout::CreatorGroupSid()) ace.sid = group;
    inherited.push_back(std::move(ace));
  }
  return layout::BuildSelfRelativeDescriptor(owner, group, inherited, layout::kSeDaclProtected);
}

}  // namespace test_support
