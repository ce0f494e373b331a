// The report entry points. Each is a real call (never inlined) so that its
// own return address is the point just behind the call in the checking code.
#include "result/report.h"

#include <cstdarg>

#include "platform/seam.h"
#include "result/dispatch.h"
#include "result/fail_fast.h"

// Turns a failed check into a DispatchFailure call whose FailureKind decides how the report ends.
// The entry points pack the call site into a FailureLocation, take their own return address and
// convert the code into both families with CodesFromResult or CodesFromStatus. Return and log
// reports come back to the checking code, while exception and fail-fast reports do not. Forms with
// a message format it into a stack buffer first. Forms that use the thread's last error must read
// it before any other call can change it.
#define PELORIN_ENTRY_POINT __attribute__((noinline))
// A macro, because it must expand inside the entry point itself. Used in a helper such as
// DispatchWithMessage, it would give an address in this file instead of one in the checking code.
#define OWN_RETURN_ADDRESS __builtin_return_address(0)

namespace pelorin {
namespace {

// The thread's last error, read first thing. A last error of 0 where a
// failure is expected is itself noted, at the same place, and taken as
// ERROR_ASSERTION_FAILURE.
DWORD ReadLastError(const FailureLocation& location, void* returnAddress) {
  DWORD error = os::GetLastError();
  if (error != 0) return error;
  // A last error of 0 therefore produces two reports from one check: this Log one, then the
  // caller's own with the substituted error. Without the substitution the caller would go on to
  // report a success code as a failure.
  DispatchFailure(FailureKind::Log, location, returnAddress,
                  CodesFromResult(Win32ToResult(ERROR_ASSERTION_FAILURE)), nullptr);
  return ERROR_ASSERTION_FAILURE;
}

// Formats the caller's message into the report's own buffer, then reports.
// For reports that come back: an exception report ends its arguments first.
void DispatchWithMessage(FailureKind kind, const FailureLocation& location, void* returnAddress,
                         const FailureCodes& codes, const char* format, va_list arguments) {
  // The record only points at this text, so the buffer has to outlive the DispatchFailure call,
  // which it does in this frame.
  WCHAR message[kFailureMessageCapacity];
  FormatCallerMessage(message, kFailureMessageCapacity, format, arguments);
  DispatchFailure(kind, location, returnAddress, codes, message);
}

}  // namespace

// Gives nothing back because the checking code already holds the HRESULT. hr is not tested here;
// deciding that it is a failure is the caller's part.
PELORIN_ENTRY_POINT void ReturnCode(void* callerAddress, unsigned line, const char* fileName,
                                    HRESULT hr) noexcept {
  DispatchFailure(FailureKind::Return, {callerAddress, line, fileName}, OWN_RETURN_ADDRESS,
                  CodesFromResult(hr), nullptr);
}

PELORIN_ENTRY_POINT HRESULT ReturnStatus(void* callerAddress, unsigned line, const char* fileName,
                                         NTSTATUS status) noexcept {
  // Converted once, for both the report and the return value: the caller passes an NTSTATUS and
  // gets an HRESULT to hand on.
  FailureCodes codes = CodesFromStatus(status);
  DispatchFailure(FailureKind::Return, {callerAddress, line, fileName}, OWN_RETURN_ADDRESS, codes,
                  nullptr);
  return codes.hr;
}

PELORIN_ENTRY_POINT HRESULT ReturnLastError(void* callerAddress, unsigned line,
                                            const char* fileName) noexcept {
  FailureLocation location{callerAddress, line, fileName};
  // Taken once, since a last error of 0 leads to two reports that must name the same place.
  void* returnAddress = OWN_RETURN_ADDRESS;
  HRESULT hr = Win32ToResult(ReadLastError(location, returnAddress));
  DispatchFailure(FailureKind::Return, location, returnAddress, CodesFromResult(hr), nullptr);
  return hr;
}

PELORIN_ENTRY_POINT void ReturnCodeFormatted(void* callerAddress, unsigned line,
                                             const char* fileName, HRESULT hr, const char* format,
                                             ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  DispatchWithMessage(FailureKind::Return, {callerAddress, line, fileName}, OWN_RETURN_ADDRESS,
                      CodesFromResult(hr), format, arguments);
  va_end(arguments);
}

PELORIN_ENTRY_POINT HRESULT ReturnWin32Formatted(void* callerAddress, unsigned line,
                                                 const char* fileName, DWORD error,
                                                 const char* format, ...) noexcept {
  // The error comes in as an argument, so the thread's last error is not consulted and the order
  // against the formatting does not matter.
  HRESULT hr = Win32ToResult(error);
  va_list arguments;
  va_start(arguments, format);
  DispatchWithMessage(FailureKind::Return, {callerAddress, line, fileName}, OWN_RETURN_ADDRESS,
                      CodesFromResult(hr), format, arguments);
  va_end(arguments);
  return hr;
}

PELORIN_ENTRY_POINT HRESULT ReturnLastErrorFormatted(void* callerAddress, unsigned line,
                                                     const char* fileName, const char* format,
                                                     ...) noexcept {
  FailureLocation location{callerAddress, line, fileName};
  void* returnAddress = OWN_RETURN_ADDRESS;
  // Must stay ahead of the message formatting, which could overwrite the thread's last error.
  HRESULT hr = Win32ToResult(ReadLastError(location, returnAddress));
  va_list arguments;
  va_start(arguments, format);
  DispatchWithMessage(FailureKind::Return, location, returnAddress, CodesFromResult(hr), format,
                      arguments);
  va_end(arguments);
  return hr;
}

PELORIN_ENTRY_POINT HRESULT ReturnStatusFormatted(void* callerAddress, unsigned line,
                                                  const char* fileName, NTSTATUS status,
                                                  const char* format, ...) noexcept {
  FailureCodes codes = CodesFromStatus(status);
  va_list arguments;
  va_start(arguments, format);
  DispatchWithMessage(FailureKind::Return, {callerAddress, line, fileName}, OWN_RETURN_ADDRESS,
                      codes, format, arguments);
  va_end(arguments);
  return codes.hr;
}

// Not noexcept, unlike the Return forms: the exception has to pass through this frame, and
// noexcept would end the process instead.
PELORIN_ENTRY_POINT void RaiseCode(void* callerAddress, unsigned line, const char* fileName,
                                   HRESULT hr) {
  DispatchFailure(FailureKind::Exception, {callerAddress, line, fileName}, OWN_RETURN_ADDRESS,
                  CodesFromResult(hr), nullptr);
  FastFailNow();  // not reached: an exception report does not come back
}

PELORIN_ENTRY_POINT NTSTATUS RaiseIfStatusFailedFormatted(void* callerAddress, unsigned line,
                                                          const char* fileName, NTSTATUS status,
                                                          const char* format, ...) {
  // Tests the sign bit. STATUS_PENDING (0x00000103) is positive and goes back unchanged, while
  // 0xC0000022 is negative and is raised. Warning statuses, which start at 0x80000000, are
  // negative too and also raise.
  if (status >= 0) return status;
  FailureCodes codes = CodesFromStatus(status);
  // The arguments are ended before the report raises its exception.
  WCHAR message[kFailureMessageCapacity];
  // DispatchWithMessage does not fit here: the exception would leave through it and skip the
  // va_end in this frame.
  va_list arguments;
  va_start(arguments, format);
  FormatCallerMessage(message, kFailureMessageCapacity, format, arguments);
  va_end(arguments);
  // Unwinding ends the life of message, so whatever the exception keeps of the text must be a
  // copy.
  DispatchFailure(FailureKind::Exception, {callerAddress, line, fileName}, OWN_RETURN_ADDRESS,
                  codes, message);
  FastFailNow();  // not reached
}

PELORIN_ENTRY_POINT void AbortLastError(void* callerAddress, unsigned line,
                                        const char* fileName) noexcept {
  FailureLocation location{callerAddress, line, fileName};
  void* returnAddress = OWN_RETURN_ADDRESS;
  // With a last error of 0 a Log report is made first, and the process then ends with
  // ERROR_ASSERTION_FAILURE as the cause.
  HRESULT hr = Win32ToResult(ReadLastError(location, returnAddress));
  DispatchFailure(FailureKind::FailFast, location, returnAddress, CodesFromResult(hr), nullptr);
  FastFailNow();  // not reached
}

PELORIN_ENTRY_POINT void AbortUnexpected(void* callerAddress, unsigned line,
                                         const char* fileName) noexcept {
  // The check supplies no code of its own, so E_UNEXPECTED stands in for one.
  DispatchFailure(FailureKind::FailFast, {callerAddress, line, fileName}, OWN_RETURN_ADDRESS,
                  CodesFromResult(E_UNEXPECTED), nullptr);
  FastFailNow();  // not reached
}

PELORIN_ENTRY_POINT void LogCode(void* callerAddress, unsigned line, const char* fileName,
                                 HRESULT hr) noexcept {
  // The Log kind notes the failure and comes back, so the checking code carries on after the call.
  DispatchFailure(FailureKind::Log, {callerAddress, line, fileName}, OWN_RETURN_ADDRESS,
                  CodesFromResult(hr), nullptr);
}

}  // namespace pelorin
