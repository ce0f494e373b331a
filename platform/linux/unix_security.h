// POSIX ACLs of Linux files, which their security descriptors are made from
// (layout::BuildUnixSecurityDescriptor).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/layout/security_descriptor.h"
#include "platform/types.h"

namespace os::lnx {

using layout::PosixAclEntry;

// Parses the value of system.posix_acl_access or system.posix_acl_default:
// false when it is malformed.
bool ParsePosixAcl(const std::vector<uint8_t>& value, std::vector<PosixAclEntry>* entries);

}  // namespace os::lnx
