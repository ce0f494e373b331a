// Checks of the three buffers of a ZarnFileMetadata record and of an entry's
// Linux metadata. The writer refuses
// a malformed record; the reader refuses an image that holds one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

namespace zarnfs {

// A self-relative security descriptor whose owner, group, ACLs and their
// ACEs lie inside its `size` bytes. kInvalidSecurityDescriptor otherwise.
HRESULT CheckSecurityDescriptor(const uint8_t* data, size_t size);
// A FILE_FULL_EA_INFORMATION chain whose entries and offsets stay inside the
// buffer. kEaListInconsistent otherwise.
HRESULT CheckEaBuffer(const uint8_t* data, size_t size);
// A reparse buffer at least as long as its header says. kInvalidReparseData otherwise.
HRESULT CheckReparseData(const uint8_t* data, size_t size);
// Linux metadata as platform/layout/linux_metadata.h lays it out, at most
// layout::kMaximumLinuxMetadata bytes. kFileCorrupt otherwise.
HRESULT CheckLinuxMetadata(const uint8_t* data, size_t size);

}  // namespace zarnfs
