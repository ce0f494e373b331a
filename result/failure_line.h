// The log line of one failure record, in UTF-16.
#pragma once

#include <cstddef>

#include "platform/types.h"
#include "result/failure_record.h"

namespace pelorin {

// Both users (the debugger output and ResultException::what) pass this many
// units.
constexpr size_t kFailureLineCapacity = 2048;

// Writes the record's line into buffer (capacity in UTF-16 units), cut to
// capacity - 1 units and always terminated. A null buffer or capacity 0
// writes nothing. Reads only the record; keeps no state.
void FormatFailureLine(WCHAR* buffer, size_t capacity, const FailureRecord& record) noexcept;

// Formats (Windows wide-format rules) into [position, end), cutting what does
// not fit and leaving a terminating zero when there is room for one. Gives
// back the position of that zero, or position itself when position == end.
WCHAR* AppendFormatted(WCHAR* position, WCHAR* end, const WCHAR* format, ...) noexcept;

}  // namespace pelorin
