// Catches the failure lines that reports write to an attached debugger, and
// reads the message and the caller's address back out of each line.
#pragma once

#include <string>
#include <vector>

#include "platform/testing/seam_override.h"
#include "platform/wide.h"

namespace test_support {

// While alive, a debugger counts as attached and every OutputDebugStringW
// line is kept (narrowed for display). A capture made while another is
// alive takes the lines until it is destroyed.
class ReportCapture {
 public:
  ReportCapture();
  ~ReportCapture();

  ReportCapture(const ReportCapture&) = delete;
  ReportCapture& operator=(const ReportCapture&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }
  bool AnyLineContains(const std::string& text) const;
  // The "Msg:[...]" text of each line, in order; "" for a line without one.
  std::vector<std::string> messages() const;
  // The "(caller: %p)" address of line `index`, or null.
  void* callerOf(size_t index) const;

 private:
  static void WINAPI KeepLine(LPCWSTR text);

  std::vector<std::string> lines_;
  os::testing::ScopedCall<&os::Calls::IsDebuggerPresent> debugger_;
  os::testing::ScopedCall<&os::Calls::OutputDebugStringW> output_;
  ReportCapture* previous_ = nullptr;  // a capture this one stands in front of
};

// True when `address` lies inside the code of `function`, taken as the
// `span` bytes from its start: a return address into that function.
bool IsInside(const void* address, const void* function, size_t span = 4096);

// Keeps a call from becoming a tail call, so that the return address of the
// call lies inside the calling function.
#define TEST_SUPPORT_NO_TAIL_CALL() asm volatile("" ::: "memory")

}  // namespace test_support
