// The fail-fast ending.
#include "result/fail_fast.h"

#include <cstdint>

#include "platform/seam.h"
#include "result/hooks.h"

namespace pelorin {
namespace {

constexpr DWORD kNonContinuable = 1;  // EXCEPTION_NONCONTINUABLE
constexpr DWORD kFastFailParameters = 3;

}  // namespace

void FastFailNow() noexcept { os::FastFail(FAST_FAIL_FATAL_APP_EXIT); }

void FailFastFromRecord(const FailureRecord& record) noexcept {
  EXCEPTION_RECORD exceptionRecord{};
  exceptionRecord.ExceptionCode = static_cast<DWORD>(STATUS_STACK_BUFFER_OVERRUN);
  exceptionRecord.ExceptionFlags = kNonContinuable;
  exceptionRecord.ExceptionAddress = record.returnAddress;
  exceptionRecord.NumberParameters = kFastFailParameters;
  exceptionRecord.ExceptionInformation[0] = FAST_FAIL_FATAL_APP_EXIT;
  exceptionRecord.ExceptionInformation[1] =
      static_cast<ULONG_PTR>(static_cast<int64_t>(record.hr));
  exceptionRecord.ExceptionInformation[2] = static_cast<ULONG_PTR>(record.line);
  RaiseFailFastAndExit(&exceptionRecord, 0);
}

void RaiseFailFastAndExit(PEXCEPTION_RECORD exceptionRecord, DWORD flags) noexcept {
#if !defined(_WIN32)
  // Linux has no crash report of its own: the platform's fast-fail writes
  // the record's code, HRESULT and line to standard error.
  os::NoteFailFastRecord(exceptionRecord);
#endif
  if (RaiseFailFastHook != nullptr) RaiseFailFastHook(exceptionRecord, nullptr, flags);
  FastFailNow();
}

}  // namespace pelorin
