// Linux stand-in: the NTSTATUS to Win32 error conversion, for the statuses of
// the table of codes.
#include "platform/codes.h"
#include "platform/linux/system_routines.h"

namespace os::lnx {
namespace {

constexpr uint32_t kStatusWin32Facility = 0xC0070000u;
constexpr uint32_t kWarningWin32Facility = 0x80070000u;
constexpr uint32_t kFacilityMask = 0xFFFF0000u;
constexpr uint32_t kWin32ErrorMask = 0x0000FFFFu;

}  // namespace

ULONG NTAPI RtlNtStatusToDosErrorNoTeb(NTSTATUS status) {
  if (status == STATUS_SUCCESS) return ERROR_SUCCESS;
  const uint32_t value = static_cast<uint32_t>(status);
  // A Win32 error carried in an NTSTATUS (FACILITY_WIN32 in the status space).
  if ((value & kFacilityMask) == kStatusWin32Facility ||
      (value & kFacilityMask) == kWarningWin32Facility) {
    return value & kWin32ErrorMask;
  }
  const codes::Code* code = codes::Find(codes::Family::kStatus, value);
  return code == nullptr ? ERROR_MR_MID_NOT_FOUND : code->counterpart;
}

}  // namespace os::lnx
