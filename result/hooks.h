// The module's hook slots: optional services of the failure layer.
//
// Each slot is null in the module's image and filled once while the module is
// loaded (module/), never changed afterwards. Every user tests its slot and
// skips the step when it is null, so the failure core works on its own.
// Tests may set a slot for their own scope and must put null back.
#pragma once

#include <cstddef>

#include "platform/types.h"
#include "result/failure_record.h"

namespace pelorin {

// The module's file name as narrow text (never null once installed).
using ModuleNameRoutine = const char* (*)();
// Offers a finished record to the process-wide failure history, with a
// call-context text buffer of contextCapacity bytes.
using FailureHistoryRoutine = void (*)(FailureRecord& record, char* contextText,
                                       size_t contextCapacity);
// The Win32 error for an NTSTATUS, or 0 (or 317, ERROR_MR_MID_NOT_FOUND) when
// there is none.
using NtStatusToWin32Routine = ULONG (*)(NTSTATUS status);
// Throws the failure as a ResultException; does not return.
using ResultExceptionRoutine = void (*)(const FailureRecord& record);
// Raises a fail-fast exception through the system; returns only when it cannot.
using RaiseFailFastRoutine = void (*)(PEXCEPTION_RECORD exceptionRecord, PCONTEXT contextRecord,
                                      DWORD flags);
// Writes the system's text for an NTSTATUS into buffer (capacity in UTF-16
// units); gives the number of units written, 0 on failure.
using NtStatusMessageRoutine = DWORD (*)(NTSTATUS status, WCHAR* buffer, DWORD capacity);
// True while the process is shutting down.
using DllShutdownQueryRoutine = bool (*)();
// Disowns a heap block from the module; gives a 32-bit status.
using DisownAllocationRoutine = NTSTATUS (*)(HANDLE heap, PVOID block);

extern ModuleNameRoutine ModuleNameHook;
extern FailureHistoryRoutine FailureHistoryHook;
extern NtStatusToWin32Routine NtStatusToWin32Hook;
extern ResultExceptionRoutine ResultExceptionHook;
extern RaiseFailFastRoutine RaiseFailFastHook;
extern NtStatusMessageRoutine NtStatusMessageHook;
extern DllShutdownQueryRoutine DllShutdownQueryHook;
extern DisownAllocationRoutine DisownAllocationHook;

}  // namespace pelorin
