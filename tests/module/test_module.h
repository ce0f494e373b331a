// The exports of the small test modules: shared libraries built with the same
// failure layer and load code as the library, loaded and unloaded by the
// tests at run time.
#pragma once

#include "platform/seam.h"

extern "C" {
using TestModuleReportFn = void (*)(HRESULT hr);
using TestModuleReportStatusFn = HRESULT (*)(NTSTATUS status);
using TestModuleRaiseFn = void (*)(HRESULT hr);
// The module's anchor block, or null.
using TestModuleBlockFn = void* (*)();
// The seam table that the module's code calls through (on Windows each module
// has its own; on Linux all share the platform library's).
using TestModuleCallsFn = os::Calls* (*)();
}
