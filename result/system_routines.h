// Optional system routines, found by name at run time, with fixed fallbacks
// when they are missing: the routines installed in the hook slots
// NtStatusToWin32Hook, DllShutdownQueryHook, DisownAllocationHook,
// NtStatusMessageHook and RaiseFailFastHook.
//
// The handle of ntdll.dll and every routine found there are looked up at the
// first call that needs them and kept for the module's life; a routine that is
// missing is looked up again at the next call. Any thread may call these; none
// reports a failure.
#pragma once

#include "platform/types.h"

namespace pelorin {

// RtlNtStatusToDosErrorNoTeb: the Win32 error for the status; 0 when the
// routine is missing.
ULONG NtStatusToWin32Error(NTSTATUS status) noexcept;

// RtlDllShutdownInProgress: true while the process is ending; false when the
// routine is missing.
bool IsDllShutdownInProgress() noexcept;

// RtlDisownModuleHeapAllocation: its status; 0 when the routine is missing.
NTSTATUS DisownHeapAllocation(HANDLE heap, PVOID block) noexcept;

// The text of an NTSTATUS from ntdll's message table, into buffer (capacity in
// UTF-16 units); gives the number of units written, 0 on failure.
DWORD FormatNtStatusMessage(NTSTATUS status, WCHAR* buffer, DWORD capacity) noexcept;

// RaiseFailFastException of kernelbase.dll, looked up on every call (it is
// called at most once per process). Does not come back when the routine is
// found; returns without effect when it is not.
void RaiseFailFastThroughSystem(PEXCEPTION_RECORD exceptionRecord, PCONTEXT contextRecord,
                                DWORD flags) noexcept;

}  // namespace pelorin
