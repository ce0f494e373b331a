// Conversions between Win32 errors, NTSTATUS values and HRESULTs.
#include <cstdint>

#include "platform/seam.h"
#include "result/failure_record.h"
#include "result/hooks.h"
#include "result/report.h"

namespace pelorin {
namespace {

constexpr uint32_t kFacilityNtBit = 0x10000000;
constexpr uint32_t kFacilityMask = 0x1FFF0000;
constexpr uint32_t kFacilityWin32 = 0x00070000;
constexpr uint32_t kFacilitySecurity = 0x00090000;
constexpr uint32_t kWin32ResultBase = 0x80070000;
constexpr uint32_t kStatusNoMemory = 0xC0000017;
constexpr uint32_t kResultOutOfMemory = 0x8007000E;
constexpr uint32_t kStatusInternalError = 0xC00000E5;
constexpr ULONG kConverterHasNoMapping = 317;  // ERROR_MR_MID_NOT_FOUND
constexpr DWORD kAssertionFailure = 668;        // ERROR_ASSERTION_FAILURE

struct ResultStatusPair {
  uint32_t hr;
  uint32_t status;
};

// HRESULTs whose NTSTATUS is fixed rather than worked out by rule.
constexpr ResultStatusPair kExactStatuses[] = {
    {0x00000000, 0x00000000},  // S_OK
    {0x80004005, 0xC0000001},  // E_FAIL, STATUS_UNSUCCESSFUL
    {0x80070001, 0xC0000002},  // ERROR_INVALID_FUNCTION, STATUS_NOT_IMPLEMENTED
    {0x80070002, 0xC0000034},  // ERROR_FILE_NOT_FOUND, STATUS_OBJECT_NAME_NOT_FOUND
    {0x80070003, 0xC000003A},  // ERROR_PATH_NOT_FOUND, STATUS_OBJECT_PATH_NOT_FOUND
    {0x8007000E, 0xC0000017},  // E_OUTOFMEMORY, STATUS_NO_MEMORY
    {0x80070057, 0xC000000D},  // E_INVALIDARG, STATUS_INVALID_PARAMETER
    {0x80070070, 0xC000007F},  // ERROR_DISK_FULL, STATUS_DISK_FULL
    {0x8007007A, 0xC0000023},  // ERROR_INSUFFICIENT_BUFFER, STATUS_BUFFER_TOO_SMALL
    {0x8007007B, 0xC0000033},  // ERROR_INVALID_NAME, STATUS_OBJECT_NAME_INVALID
    {0x8007007E, 0xC0000135},  // ERROR_MOD_NOT_FOUND, STATUS_DLL_NOT_FOUND
    {0x800700EA, 0x80000005},  // ERROR_MORE_DATA, STATUS_BUFFER_OVERFLOW
    {0x80070216, 0xC0000095},  // ERROR_ARITHMETIC_OVERFLOW, STATUS_INTEGER_OVERFLOW
    {0x8007023E, 0xC0000025},  // ERROR_UNHANDLED_EXCEPTION, STATUS_NONCONTINUABLE_EXCEPTION
    {0x80070246, 0xC0000161},  // ERROR_ILLEGAL_CHARACTER, STATUS_ILLEGAL_CHARACTER
    {0x80070247, 0xC0000163},  // ERROR_UNDEFINED_CHARACTER, STATUS_UNDEFINED_CHARACTER
    {0x80070272, 0xC0000273},  // ERROR_NO_MORE_MATCHES, STATUS_NO_MORE_MATCHES
    {0x8007047E, 0xC0000059},  // ERROR_OLD_WIN_VERSION, STATUS_REVISION_MISMATCH
    {0x8007050C, 0xC000042B},  // ERROR_IMPLEMENTATION_LIMIT, STATUS_IMPLEMENTATION_LIMIT
    {0x8007054F, 0xC00000E5},  // ERROR_INTERNAL_ERROR, STATUS_INTERNAL_ERROR
    {0x800705B9, 0xC000A083},  // ERROR_XML_PARSE_ERROR, STATUS_XML_PARSE_ERROR
};

NTSTATUS AsStatus(uint32_t value) { return static_cast<NTSTATUS>(value); }
HRESULT AsResult(uint32_t value) { return static_cast<HRESULT>(value); }

}  // namespace

HRESULT Win32ToResult(DWORD error) noexcept {
  if (static_cast<int32_t>(error) <= 0) return static_cast<HRESULT>(error);
  return AsResult(kWin32ResultBase | (error & 0xFFFF));
}

HRESULT StatusToResult(NTSTATUS status) noexcept {
  if (status >= 0) return S_OK;
  uint32_t value = static_cast<uint32_t>(status);
  if (value == kStatusNoMemory) return AsResult(kResultOutOfMemory);
  if (NtStatusToWin32Hook != nullptr) {
    ULONG error = NtStatusToWin32Hook(status);
    if (error != 0 && error != kConverterHasNoMapping) return Win32ToResult(error);
  }
  return AsResult(value | kFacilityNtBit);
}

NTSTATUS ResultToStatus(HRESULT hr) noexcept {
  uint32_t value = static_cast<uint32_t>(hr);
  for (const ResultStatusPair& pair : kExactStatuses) {
    if (pair.hr == value) return AsStatus(pair.status);
  }
  if ((value & kFacilityNtBit) != 0) return AsStatus(value & ~kFacilityNtBit);
  uint32_t facility = value & kFacilityMask;
  if (facility == kFacilityWin32) {
    if ((value & 0xFFFF) == 0) return 0;
    return AsStatus(0xC0070000 | (value & 0xFFFF));
  }
  if (facility == kFacilitySecurity) {
    if (hr <= 0) return AsStatus(value);
    return AsStatus(0xC0090000 | (value & 0xFFFF));
  }
  return AsStatus(kStatusInternalError);
}

HRESULT LastErrorAsResult() noexcept {
  DWORD error = os::GetLastError();
  if (error == 0) {
    LogCode(nullptr, 0, nullptr, Win32ToResult(kAssertionFailure));
    error = kAssertionFailure;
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
