// The caller's message of a formatted report.
#include "platform/wide_format.h"
#include "result/dispatch.h"

namespace pelorin {

void FormatCallerMessage(WCHAR* buffer, size_t capacity, const char* format,
                         va_list arguments) noexcept {
  if (buffer == nullptr || capacity == 0) return;
  buffer[0] = 0;
  if (format == nullptr) return;

  // Widened byte by byte, as the wide formatter widens a %hs argument.
  WCHAR wideFormat[kFailureMessageCapacity];
  size_t length = 0;
  while (length < kFailureMessageCapacity - 1 && format[length] != 0) {
    wideFormat[length] = static_cast<WCHAR>(static_cast<unsigned char>(format[length]));
    ++length;
  }
  wideFormat[length] = 0;

  size_t limit = capacity - 1;
  int written = os::FormatWideV(buffer, limit, wideFormat, arguments);
  if (written < 0 || static_cast<size_t>(written) >= limit) buffer[limit] = 0;
}

}  // namespace pelorin
