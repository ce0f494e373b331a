// The fail-fast ending: the process ends at once, running no handlers.
#pragma once

#include "platform/types.h"
#include "result/failure_record.h"

namespace pelorin {

// Ends the process through the platform's fast-fail request, code 7
// (FAST_FAIL_FATAL_APP_EXIT).
[[noreturn]] void FastFailNow() noexcept;

// Raises a fail-fast exception record (code STATUS_STACK_BUFFER_OVERRUN, flags 1, parameters 7,
// the hr widened with sign, the line) made from the record.
[[noreturn]] void FailFastFromRecord(const FailureRecord& record) noexcept;

// Raises the record through RaiseFailFastHook when it is installed, and ends
// through FastFailNow when the hook is missing or comes back.
[[noreturn]] void RaiseFailFastAndExit(PEXCEPTION_RECORD exceptionRecord, DWORD flags) noexcept;

}  // namespace pelorin
