// Reading the extended attributes of one open source entry.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/types.h"

namespace pelorin {

// All extended attributes of `file` (opened with read access) as the file
// system delivers them: a FILE_FULL_EA_INFORMATION chain, unparsed. An entry
// without extended attributes gives an empty vector that holds no storage.
// A failing query leaves as a ResultException ("NtQueryEa Failed"); an
// allocation failure as std::bad_alloc. Nothing is caught here.
std::vector<uint8_t> GetExtendedAttributes(HANDLE file);

}  // namespace pelorin
