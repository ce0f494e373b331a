// The module's own name and its heap allocations, for the failure layer.
//
// Any thread may call these; none reports a failure.
#pragma once

#include <cstddef>

#include "platform/types.h"

namespace pelorin {

// Capacity of the module name buffer, terminator included.
constexpr size_t kModuleNameCapacity = 64;

// The file name of this module (without its directories), cut to 63
// characters. Computed once, at the first call; a failure to find it leaves
// the name empty for the rest of the module's life. Never null. The routine
// installed as ModuleNameHook.
const char* CurrentModuleName() noexcept;

// Puts the file name of the module that contains `address` into buffer, cut to
// capacity - 1 characters and terminated. On failure gives false and leaves
// the buffer untouched. capacity must be at least 1.
bool ModuleFileNameFromAddress(const void* address, char* buffer, size_t capacity) noexcept;

// HeapAlloc on the process heap, then the block (null too) is handed to
// DisownAllocationHook when it is installed. Gives the block or null.
void* FailureHeapAlloc(DWORD flags, size_t bytes) noexcept;

}  // namespace pelorin
