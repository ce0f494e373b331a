// The entry points through which every failure of the library is reported.
//
// Each entry point is a real call (never inlined) and takes its own return
// address as the record's return address. Call sites pass first where the
// checking function itself returns to (PELORIN_CALLER), the line of the check
// and the source file name (PELORIN_FILE). Formats are narrow texts applied as
// wide formats: a wide text argument is written %ls.
#pragma once

#include "platform/types.h"

// Where the function that makes the check returns to.
#define PELORIN_CALLER __builtin_return_address(0)
// The call site's source file name, without its directories.
#define PELORIN_FILE __FILE_NAME__

namespace pelorin {

// Return reports: the code goes back to the caller.
void ReturnCode(void* callerAddress, unsigned line, const char* fileName, HRESULT hr) noexcept;
HRESULT ReturnStatus(void* callerAddress, unsigned line, const char* fileName,
                     NTSTATUS status) noexcept;
HRESULT ReturnLastError(void* callerAddress, unsigned line, const char* fileName) noexcept;
void ReturnCodeFormatted(void* callerAddress, unsigned line, const char* fileName, HRESULT hr,
                         const char* format, ...) noexcept;
HRESULT ReturnWin32Formatted(void* callerAddress, unsigned line, const char* fileName, DWORD error,
                             const char* format, ...) noexcept;
HRESULT ReturnLastErrorFormatted(void* callerAddress, unsigned line, const char* fileName,
                                 const char* format, ...) noexcept;
HRESULT ReturnStatusFormatted(void* callerAddress, unsigned line, const char* fileName,
                              NTSTATUS status, const char* format, ...) noexcept;

// Exception reports: leave as a ResultException.
[[noreturn]] void RaiseCode(void* callerAddress, unsigned line, const char* fileName, HRESULT hr);
// Gives back a status that is not negative; raises for a negative one.
NTSTATUS RaiseIfStatusFailedFormatted(void* callerAddress, unsigned line, const char* fileName,
                                      NTSTATUS status, const char* format, ...);

// Fail-fast reports: end the process.
[[noreturn]] void AbortLastError(void* callerAddress, unsigned line, const char* fileName) noexcept;
[[noreturn]] void AbortUnexpected(void* callerAddress, unsigned line, const char* fileName) noexcept;

// Log report: the failure is noted and the caller goes on.
void LogCode(void* callerAddress, unsigned line, const char* fileName, HRESULT hr) noexcept;

// Conversions between the code families.
HRESULT Win32ToResult(DWORD error) noexcept;
HRESULT StatusToResult(NTSTATUS status) noexcept;
NTSTATUS ResultToStatus(HRESULT hr) noexcept;
HRESULT LastErrorAsResult() noexcept;

}  // namespace pelorin
