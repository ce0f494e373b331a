// The one conversion of errno values into Win32 errors and NTSTATUS values,
// for the code that runs on Linux: the platform's stand-ins and the store.
// Linux only.
#pragma once

#include "platform/types.h"

namespace codes {

// The Win32 error a Windows caller would see for `err`. ENOENT is
// ERROR_FILE_NOT_FOUND; a caller that knows a parent directory is missing
// reports ERROR_PATH_NOT_FOUND itself. ERROR_GEN_FAILURE for an errno value
// without a counterpart.
DWORD Win32FromErrno(int err);

// Win32FromErrno(err) as an HRESULT: what the store's calls answer.
HRESULT HresultFromErrno(int err);

// The NTSTATUS for `err`, for the native calls. STATUS_UNSUCCESSFUL for an
// errno value without a counterpart.
NTSTATUS NtStatusFromErrno(int err);

}  // namespace codes
