// Test support: catches every report made while a fixture runs, and the lines
// an attached debugger would see.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/seam.h"
#include "platform/testing/seam_override.h"
#include "platform/wide.h"
#include "result/failure_record.h"
#include "result/hooks.h"

namespace pelorin::testing {

// A record with its texts copied, so it can be read after the report.
struct CapturedReport {
  FailureRecord record;
  WideString message;
  bool hasMessage;
};

// Everything caught, shared by the hook and the debugger stand-ins.
struct Captured {
  std::mutex lock;
  std::vector<CapturedReport> reports;
  std::vector<WideString> lines;
  int formatMessageCalls = 0;
};

Captured& CapturedState();

// Installs FailureHistoryHook (every report lands in CapturedState) and,
// with a debugger, stand-ins for IsDebuggerPresent and OutputDebugStringW.
// Without one, IsDebuggerPresent answers FALSE and FormatMessageW is
// counted. Restores everything when destroyed.
class ReportCatcher {
 public:
  enum class Debugger { Attached, Detached };
  explicit ReportCatcher(Debugger debugger);
  ~ReportCatcher();
  ReportCatcher(const ReportCatcher&) = delete;
  ReportCatcher& operator=(const ReportCatcher&) = delete;

  std::vector<CapturedReport> reports();
  std::vector<WideString> lines();
  int formatMessageCalls();

 private:
  FailureHistoryRoutine savedHistory_;
  os::testing::ScopedCall<&os::Calls::IsDebuggerPresent> isDebuggerPresent_;
  os::testing::ScopedCall<&os::Calls::OutputDebugStringW> outputDebugString_;
  // Swapped by hand: mingw's va_list carries an attribute that a template
  // argument would drop.
  decltype(os::Calls::FormatMessageW) savedFormatMessage_;
};

// Sets one hook slot for a scope.
template <class Routine>
class ScopedHook {
 public:
  ScopedHook(Routine& slot, Routine routine) : slot_(slot), saved_(slot) { slot_ = routine; }
  ~ScopedHook() { slot_ = saved_; }
  ScopedHook(const ScopedHook&) = delete;
  ScopedHook& operator=(const ScopedHook&) = delete;

 private:
  Routine& slot_;
  Routine saved_;
};

// UTF-16 to UTF-8 for readable comparisons.
std::string Utf8(const WCHAR* text);
std::string Utf8(const WideString& text);

// The platform's own text for an HRESULT, as the log line asks for it.
std::string SystemTextOf(HRESULT hr);

// The current thread id in lower-case hex, as the log line shows it.
std::string ThreadIdHex();

}  // namespace pelorin::testing
