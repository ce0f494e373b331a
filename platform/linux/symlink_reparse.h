// The reparse buffer that stands for a Linux symbolic link (tag 0xA000000C).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace os::lnx {

// Builds the buffer for the Linux link target `target`: '/' becomes '\' and
// each name its Windows form (platform/linux_names.h), the substitute name
// and then the print name, both the target; flags 1 for a relative target, 0
// for an absolute one. 0, or ERROR_INVALID_REPARSE_DATA for one too long.
DWORD BuildSymlinkReparseBuffer(std::string_view target, std::vector<uint8_t>* out);

}  // namespace os::lnx
