// GetExtendedAttributes: one native query for all EAs of an entry, repeated
// with a doubled buffer until everything fits.
#include "capture/extended_attributes.h"

#include <algorithm>
#include <limits>

#include "platform/seam.h"
#include "result/report.h"

namespace pelorin {
namespace {

constexpr ULONG kSmallestQueryLength = 256;

// 0, 256, 512, ...: twice the length before, at least 256.
ULONG NextQueryLength(ULONG length) { return std::max(length * 2, kSmallestQueryLength); }

bool CanGrow(ULONG length) { return length <= std::numeric_limits<ULONG>::max() / 2; }

}  // namespace

std::vector<uint8_t> GetExtendedAttributes(HANDLE file) {
  void* const caller = PELORIN_CALLER;
  std::vector<uint8_t> buffer;
  ULONG length = 0;
  for (;;) {
    buffer.resize(length);
    IO_STATUS_BLOCK ioStatus{};
    const NTSTATUS status =
        os::NtQueryEaFile(file, &ioStatus, buffer.empty() ? nullptr : buffer.data(), length,
                          FALSE, nullptr, 0, nullptr, TRUE);
    const bool tooSmall = status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL;
    // A chain that would need more than 32 bits of length fails with the
    // status of the last query rather than wrap around.
    if (tooSmall && CanGrow(length)) {
      length = NextQueryLength(length);
      continue;
    }
    if (status == STATUS_NO_EAS_ON_FILE) return {};
    RaiseIfStatusFailedFormatted(caller, __LINE__, PELORIN_FILE, status, "NtQueryEa Failed");
    buffer.resize(ioStatus.Information);
    return buffer;
  }
}

}  // namespace pelorin
