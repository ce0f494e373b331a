// Conversions between Win32 errors, NTSTATUS values and HRESULTs.
#include <cstdint>

#include "platform/codes.h"
#include "platform/seam.h"
#include "result/failure_record.h"
#include "result/hooks.h"
#include "result/report.h"

namespace pelorin {
namespace {

constexpr uint32_t kFacilityMask = 0x1FFF0000;
constexpr uint32_t kFacilityWin32 = FACILITY_WIN32 << 16;
constexpr uint32_t kFacilitySecurity = 0x00090000;
constexpr uint32_t kWin32ErrorMask = 0x0000FFFF;
constexpr uint32_t kWin32Status = 0xC0070000;
constexpr uint32_t kSecurityStatus = 0xC0090000;

NTSTATUS AsStatus(uint32_t value) { return static_cast<NTSTATUS>(value); }
HRESULT AsResult(uint32_t value) { return static_cast<HRESULT>(value); }

// The NTSTATUS of an HRESULT when the table fixes it rather than the rule.
bool ExactStatus(HRESULT hr, NTSTATUS* status) {
  if (hr == S_OK) {
    *status = STATUS_SUCCESS;
    return true;
  }
  const codes::Code* code = codes::FindResult(hr);
  // A counterpart of 0 marks an entry without a fixed status, which is left to the facility rules.
  if (code == nullptr || code->counterpart == 0) return false;
  *status = AsStatus(code->counterpart);
  return true;
}

}  // namespace

HRESULT Win32ToResult(DWORD error) noexcept { return HRESULT_FROM_WIN32(error); }

HRESULT StatusToResult(NTSTATUS status) noexcept {
  // Success and informational statuses alike become S_OK; which one it was is lost.
  if (status >= 0) return S_OK;
  if (status == STATUS_NO_MEMORY) return E_OUTOFMEMORY;
  if (NtStatusToWin32Hook != nullptr) {
    ULONG error = NtStatusToWin32Hook(status);
    if (error != ERROR_SUCCESS && error != ERROR_MR_MID_NOT_FOUND) return Win32ToResult(error);
  }
  // Reached without a hook, or when the hook has no Win32 error to give. The bit keeps the status
  // recoverable: 0xC0000005 becomes 0xD0000005, and ResultToStatus takes the bit off again.
  return AsResult(static_cast<uint32_t>(status) | FACILITY_NT_BIT);
}

NTSTATUS ResultToStatus(HRESULT hr) noexcept {
  NTSTATUS exact;
  if (ExactStatus(hr, &exact)) return exact;
  uint32_t value = static_cast<uint32_t>(hr);
  if ((value & FACILITY_NT_BIT) != 0) return AsStatus(value & ~static_cast<uint32_t>(FACILITY_NT_BIT));
  uint32_t facility = value & kFacilityMask;
  if (facility == kFacilityWin32) {
    if ((value & kWin32ErrorMask) == 0) return STATUS_SUCCESS;
    // Without a table entry 0x8007007B becomes 0xC007007B, the Win32 error still readable in the
    // low 16 bits.
    return AsStatus(kWin32Status | (value & kWin32ErrorMask));
  }
  if (facility == kFacilitySecurity) {
    // A failure such as 0x80090005 already reads as an error status; a positive code lacks the
    // severity, so 0x00090312 becomes 0xC0090312.
    if (hr <= 0) return AsStatus(value);
    return AsStatus(kSecurityStatus | (value & kWin32ErrorMask));
  }
  return STATUS_INTERNAL_ERROR;
}

HRESULT LastErrorAsResult() noexcept {
  // Read before anything else, since a later call may overwrite the thread's last error.
  DWORD error = os::GetLastError();
  // An error of 0 would turn into S_OK and tell the caller that nothing failed, so it is logged
  // and replaced.
  if (error == ERROR_SUCCESS) {
    LogCode(nullptr, 0, nullptr, Win32ToResult(ERROR_ASSERTION_FAILURE));
    error = ERROR_ASSERTION_FAILURE;
  }
  return Win32ToResult(error);
}

FailureCodes CodesFromResult(HRESULT hr) noexcept {
  return FailureCodes{hr, ResultToStatus(hr), false};
}

FailureCodes CodesFromStatus(NTSTATUS status) noexcept {
  return FailureCodes{StatusToResult(status), status, true};
}

}  // namespace pelorin
