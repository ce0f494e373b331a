// The log line of a failure record.
#include "result/failure_line.h"

#include <cstdarg>
#include <cstdint>

#include "platform/seam.h"
#include "platform/wide.h"
#include "platform/wide_format.h"
#include "result/hooks.h"

namespace pelorin {
namespace {

// Builds one text line from a failure record, piece by piece, in a buffer the caller supplies.
// FormatFailureLine first gets the kind word and the system's text for the code, then moves a
// cursor along the buffer through AppendFormatted. That routine returns the place of the
// terminating zero, so the next piece overwrites it. When the buffer is full the cursor rests on
// its last unit and later pieces add nothing, so the caller needs no overflow checks between
// pieces.
constexpr size_t kSystemTextCapacity = 256;
// System messages can contain inserts such as %1. No arguments are passed for them, so they must
// be left as plain text.
constexpr DWORD kResultMessageFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
constexpr DWORD kDefaultLanguage = 0x400;  // LANG_NEUTRAL, SUBLANG_DEFAULT
constexpr size_t kLargestRoom = 0x7FFFFFFF;

// A kind outside the four values falls past the switch and gives an empty word, so %hs still
// receives a valid string.
const char* KindWord(const FailureRecord& record) {
  bool fromStatus = (record.flags & kFailureFromNtStatus) != 0;
  switch (record.kind) {
    case FailureKind::Exception: return "Exception";
    case FailureKind::Return: return fromStatus ? "ReturnNt" : "ReturnHr";
    case FailureKind::Log: return fromStatus ? "LogNt" : "LogHr";
    case FailureKind::FailFast: return "FailFast";
  }
  return "";
}

// The system's text for the record's code, used as given; empty when the
// system has none.
void SystemText(const FailureRecord& record, WCHAR (&text)[kSystemTextCapacity]) {
  text[0] = 0;
  DWORD written = 0;
  if ((record.flags & kFailureFromNtStatus) != 0) {
    if (NtStatusMessageHook != nullptr) {
      written = NtStatusMessageHook(record.ntStatus, text, kSystemTextCapacity);
    }
  } else {
    written = os::FormatMessageW(kResultMessageFlags, nullptr, static_cast<DWORD>(record.hr),
                                 kDefaultLanguage, text, kSystemTextCapacity, nullptr);
  }
  // Forces a terminator whatever the routine left behind. A count of 0 means failure or no hook,
  // and then partial text is dropped too.
  text[kSystemTextCapacity - 1] = 0;
  if (written == 0) text[0] = 0;
}

}  // namespace

WCHAR* AppendFormatted(WCHAR* position, WCHAR* end, const WCHAR* format, ...) noexcept {
  if (position == end) return position;
  size_t room = static_cast<size_t>(end - position);
  // An end that lies before position also lands here, because the negative distance becomes a huge
  // size_t.
  if (room > kLargestRoom) {
    *position = 0;
    return position;
  }
  va_list arguments;
  va_start(arguments, format);
  int written = os::FormatWideV(position, room - 1, format, arguments);
  va_end(arguments);
  // One unit is held back for the zero. With room 10 the formatter may fill 9 units and leave no
  // terminator, so position[9] is set and the cursor stops at end - 1. A negative result is
  // treated as a cut as well.
  if (written < 0 || static_cast<size_t>(written) >= room - 1) position[room - 1] = 0;
  // The length is measured because written can be negative after a cut.
  return position + os::WideLength(position);
}

void FormatFailureLine(WCHAR* buffer, size_t capacity, const FailureRecord& record) noexcept {
  if (buffer == nullptr || capacity == 0) return;
  buffer[0] = 0;
  const char* kindWord = KindWord(record);
  WCHAR systemText[kSystemTextCapacity];
  SystemText(record, systemText);
  bool fromStatus = (record.flags & kFailureFromNtStatus) != 0;
  // Shows the code in the family it was reported in, so an NTSTATUS is not printed as its
  // converted HRESULT.
  uint32_t code = static_cast<uint32_t>(fromStatus ? record.ntStatus : record.hr);

  WCHAR* end = buffer + capacity;
  WCHAR* p = buffer;
  if (record.fileName != nullptr) {
    p = AppendFormatted(p, end, WIDE("%hs(%u)\\%hs!%p: "), record.fileName, record.line,
                        record.moduleName, record.returnAddress);
  } else {
    p = AppendFormatted(p, end, WIDE("%hs!%p: "), record.moduleName, record.returnAddress);
  }
  if (record.callerAddress != nullptr) {
    p = AppendFormatted(p, end, WIDE("(caller: %p) "), record.callerAddress);
  }
  p = AppendFormatted(p, end, WIDE("%hs(%d) tid(%x) %08X %ws"), kindWord, record.kindCount,
                      os::GetCurrentThreadId(), code, systemText);
  if (record.message == nullptr && record.callContext == nullptr &&
      record.functionName == nullptr) {
    return;
  }
  p = AppendFormatted(p, end, WIDE("    "));
  if (record.message != nullptr) p = AppendFormatted(p, end, WIDE("Msg:[%ws] "), record.message);
  if (record.callContext != nullptr) {
    p = AppendFormatted(p, end, WIDE("CallContext:[%hs] "), record.callContext);
  }
  // Whichever branch runs closes the line with a line break if it fits; the cursor is not kept
  // because nothing follows.
  if (record.codeText != nullptr) {
    AppendFormatted(p, end, WIDE("[%hs(%hs)]\n"), record.functionName, record.codeText);
  } else if (record.functionName != nullptr) {
    AppendFormatted(p, end, WIDE("[%hs]\n"), record.functionName);
  } else {
    AppendFormatted(p, end, WIDE("\n"));
  }
}

}  // namespace pelorin
