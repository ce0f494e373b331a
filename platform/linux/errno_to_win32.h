// The one conversion of errno values into Win32 error codes and NTSTATUS
// values for the file stand-ins.
#pragma once

#include "platform/types.h"

namespace os::lnx {

// The Win32 error for `err`. ENOENT is ERROR_FILE_NOT_FOUND; the resolver maps
// a missing parent directory to ERROR_PATH_NOT_FOUND itself.
DWORD Win32FromErrno(int err);

// The NTSTATUS for `err`, for the native calls.
NTSTATUS NtStatusFromErrno(int err);

// Sets the thread's last error to Win32FromErrno(err).
void SetLastErrorFromErrno(int err);

}  // namespace os::lnx
