// Self-relative Windows security descriptors made from a Linux file's owner,
// group, mode and POSIX ACLs.
//
// Owner S-1-22-1-<uid> and group S-1-22-2-<gid>; a protected DACL of allow
// ACEs for the owner, the named users, the group, the named groups and
// Everyone (S-1-1-0), each with the mask of what the permission bits grant
// (r 0x120089, w 0x120116 plus 0x40 on a directory, x 0x1200A0, rwx
// 0x1F01FF). A directory also gets inheritable ACEs (object and container
// inherit, inherit only) for CREATOR OWNER, CREATOR GROUP, the named users and
// groups and Everyone, from its default ACL or else from its mode. No SACL.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/layout/security_descriptor.h"
#include "platform/types.h"

namespace os::lnx {

// One entry of a POSIX ACL as the kernel stores it (system.posix_acl_*).
struct PosixAclEntry {
  uint16_t tag;
  uint16_t permissions;  // 4 read, 2 write, 1 execute
  uint32_t id;
};

inline constexpr uint16_t kAclUserObj = 0x01;
inline constexpr uint16_t kAclUser = 0x02;
inline constexpr uint16_t kAclGroupObj = 0x04;
inline constexpr uint16_t kAclGroup = 0x08;
inline constexpr uint16_t kAclMask = 0x10;
inline constexpr uint16_t kAclOther = 0x20;

// Parses the value of system.posix_acl_access or system.posix_acl_default:
// false when it is malformed.
bool ParsePosixAcl(const std::vector<uint8_t>& value, std::vector<PosixAclEntry>* entries);

// The descriptor of a file of `owner` (a directory when `isDirectory`).
// `access` and `defaults` may be empty (no ACL).
std::vector<uint8_t> BuildUnixSecurityDescriptor(const layout::UnixOwnership& owner, bool isDirectory,
                                                 const std::vector<PosixAclEntry>& access,
                                                 const std::vector<PosixAclEntry>& defaults);

}  // namespace os::lnx
