// The Linux stand-ins for the system routines that the failure layer finds by
// name at run time (GetModuleHandleW + GetProcAddress of "ntdll.dll" and
// "kernelbase.dll"). RtlDisownModuleHeapAllocation has no stand-in, so its
// caller's fallback is the one taken on Linux.
#pragma once

#include "platform/types.h"

namespace os::lnx {

// ntstatus_errors.cpp: the Win32 error of an NTSTATUS, 317
// (ERROR_MR_MID_NOT_FOUND) for a status without one.
ULONG NTAPI RtlNtStatusToDosErrorNoTeb(NTSTATUS status);

// system_routines.cpp: true once the process has begun to exit.
BOOLEAN NTAPI RtlDllShutdownInProgress();

// system_routines.cpp: writes the exception record to stderr and ends the
// process through the fast-fail request with the record's fast-fail code.
[[noreturn]] void WINAPI RaiseFailFastException(PEXCEPTION_RECORD exceptionRecord,
                                                PCONTEXT contextRecord, DWORD flags);

// system_routines.cpp: makes the shutdown flag rise at exit before the exit
// functions that the calling module registered so far run. Called when a
// module announces its load (DisableThreadLibraryCalls).
void WatchExitOfLoadedModule();

}  // namespace os::lnx
