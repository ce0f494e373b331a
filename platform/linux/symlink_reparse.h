// The reparse buffer that stands for a Linux symbolic link (tag 0xA000000C).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace os::lnx {

// The layout of a symbolic-link reparse buffer up to its path buffer.
struct SymlinkReparseHeader {
  uint32_t ReparseTag;
  uint16_t ReparseDataLength;  // bytes after the first 8
  uint16_t Reserved;
  uint16_t SubstituteNameOffset;  // from the path buffer
  uint16_t SubstituteNameLength;  // bytes, without a NUL
  uint16_t PrintNameOffset;
  uint16_t PrintNameLength;
  uint32_t Flags;  // SYMLINK_FLAG_RELATIVE for a relative target
};
static_assert(offsetof(SymlinkReparseHeader, ReparseTag) == 0);
static_assert(offsetof(SymlinkReparseHeader, ReparseDataLength) == 4);
static_assert(offsetof(SymlinkReparseHeader, Reserved) == 6);
static_assert(offsetof(SymlinkReparseHeader, SubstituteNameOffset) == 8);
static_assert(offsetof(SymlinkReparseHeader, SubstituteNameLength) == 10);
static_assert(offsetof(SymlinkReparseHeader, PrintNameOffset) == 12);
static_assert(offsetof(SymlinkReparseHeader, PrintNameLength) == 14);
static_assert(offsetof(SymlinkReparseHeader, Flags) == 16);
static_assert(sizeof(SymlinkReparseHeader) == 20);

// Builds the buffer for the Linux link target `target`: '/' becomes '\', the
// substitute name and then the print name, both the target; flags 1 for a
// relative target, 0 for an absolute one. 0, or ERROR_NO_UNICODE_TRANSLATION
// for a target that is not UTF-8, ERROR_INVALID_REPARSE_DATA for one too long.
DWORD BuildSymlinkReparseBuffer(std::string_view target, std::vector<uint8_t>* out);

}  // namespace os::lnx
