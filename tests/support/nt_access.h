// Windows' access check over a self-relative security descriptor, for tests
// that ask what a Windows reader of an image would be granted.
//
// The DACL's ACEs are taken in the order they lie: an allow ACE that matches
// the token grants what no earlier deny took away, a deny ACE takes away
// what no earlier allow granted (the MAXIMUM_ALLOWED check). Inherit-only
// ACEs do not apply to the object. The token holds the user's SID, its
// groups' SIDs and Everyone. The rights an owner has whatever the DACL says
// (READ_CONTROL, WRITE_DAC) are not counted: only what the DACL grants.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/layout/security_descriptor.h"

namespace test_support {

struct NtToken {
  layout::Sid user;
  std::vector<layout::Sid> groups;  // Everyone is added by the check
};

// The rights the descriptor's DACL grants `token`; nullopt for a damaged
// descriptor, one without a DACL, or an ACE of a type the check does not know.
std::optional<uint32_t> GrantedAccess(const std::vector<uint8_t>& descriptor, const NtToken& token);

// The descriptor a child (a directory when `container`) made inside a
// directory of descriptor `parent` gets: the parent's inheritable ACEs for
// that kind of child, in order, with CREATOR OWNER and CREATOR GROUP become
// `owner` and `group`, the child's own. nullopt for a damaged parent.
std::optional<std::vector<uint8_t>> InheritedDescriptor(const std::vector<uint8_t>& parent, bool container,
                                                        const layout::Sid& owner, const layout::Sid& group);

}  // namespace test_support
