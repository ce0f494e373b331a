#include "tests/result/captured_reports.h"

#include <cstdio>

namespace pelorin::testing {
namespace {

// A plain function pointer carries no context, so DebuggerAnswer reads its answer from here. No
// lock guards it: build the catcher before starting threads that report.
ReportCatcher::Debugger g_debugger = ReportCatcher::Debugger::Detached;

// Requires an empty context buffer of 1024 characters. The text is copied before the pointer is
// cleared, and hasMessage keeps a null message distinct from an empty one.
void CaptureReport(FailureRecord& record, char* contextText, size_t contextCapacity) {
  EXPECT_EQ(contextCapacity, 1024u);
  EXPECT_EQ(contextText[0], 0);
  CapturedReport report{record, {}, record.message != nullptr};
  if (record.message != nullptr) report.message = record.message;
  // The copy must not point into the reporting frame.
  report.record.message = nullptr;
  Captured& state = CapturedState();
  std::lock_guard<std::mutex> hold(state.lock);
  state.reports.push_back(report);
}

BOOL WINAPI DebuggerAnswer() {
  return g_debugger == ReportCatcher::Debugger::Attached ? TRUE : FALSE;
}

void WINAPI CaptureLine(LPCWSTR text) {
  Captured& state = CapturedState();
  std::lock_guard<std::mutex> hold(state.lock);
  state.lines.emplace_back(text);
}

DWORD WINAPI CountFormatMessage(DWORD flags, LPCVOID source, DWORD id, DWORD language,
                                LPWSTR buffer, DWORD size, va_list* arguments) {
  {
    // The inner block drops the lock before the real call, so other reporting threads need not
    // wait for it.
    Captured& state = CapturedState();
    std::lock_guard<std::mutex> hold(state.lock);
    ++state.formatMessageCalls;
  }
  // DefaultCalls is used because g_calls.FormatMessageW points at this very function while a
  // catcher lives, and calling through it would recurse.
  return os::DefaultCalls().FormatMessageW(flags, source, id, language, buffer, size, arguments);
}

}  // namespace

Captured& CapturedState() {
  static Captured state;
  return state;
}

ReportCatcher::ReportCatcher(Debugger debugger)
    : savedHistory_(FailureHistoryHook),
      isDebuggerPresent_(&DebuggerAnswer),
      outputDebugString_(&CaptureLine),
      savedFormatMessage_(os::g_calls.FormatMessageW) {
  os::g_calls.FormatMessageW = &CountFormatMessage;
  g_debugger = debugger;
  Captured& state = CapturedState();
  std::lock_guard<std::mutex> hold(state.lock);
  state.reports.clear();
  state.lines.clear();
  state.formatMessageCalls = 0;
  // Installed last, so this catcher's hook cannot add a report that the clearing above would then
  // discard.
  FailureHistoryHook = &CaptureReport;
}

ReportCatcher::~ReportCatcher() {
  os::g_calls.FormatMessageW = savedFormatMessage_;
  FailureHistoryHook = savedHistory_;
}

std::vector<CapturedReport> ReportCatcher::reports() {
  Captured& state = CapturedState();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.reports;
}

std::vector<WideString> ReportCatcher::lines() {
  Captured& state = CapturedState();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.lines;
}

int ReportCatcher::formatMessageCalls() {
  Captured& state = CapturedState();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.formatMessageCalls;
}

std::string Utf8(const WCHAR* text) { return text == nullptr ? "<null>" : os::NarrowForDisplay(text); }
std::string Utf8(const WideString& text) { return os::NarrowForDisplay(text); }

std::string SystemTextOf(HRESULT hr) {
  WCHAR text[256] = {};
  DWORD got = os::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(hr), 0x400, text, 256, nullptr);
  // FormatMessageW returns 0 on failure, which gives an empty string here.
  if (got == 0) text[0] = 0;
  return Utf8(text);
}

std::string ThreadIdHex() {
  // A 32-bit id needs at most 8 hex digits and a terminator, so 16 characters cannot truncate it.
  char text[16];
  std::snprintf(text, sizeof(text), "%x", static_cast<unsigned>(os::GetCurrentThreadId()));
  return text;
}

}  // namespace pelorin::testing
