// Catches the failure lines that reports write to an attached debugger, and
// reads the message and the caller's address back out of each line.
#pragma once

#include <string>
#include <vector>

#include "platform/testing/seam_override.h"
#include "platform/wide.h"

namespace capture_test {

// While alive, a debugger counts as attached and every OutputDebugStringW
// line is kept (narrowed for display).
class ReportCapture {
 public:
  ReportCapture();
  ~ReportCapture();

  const std::vector<std::string>& lines() const;
  // The "Msg:[...]" text of each line, in order; "" for a line without one.
  std::vector<std::string> messages() const;
  // The "(caller: %p)" address of line `index`, or null.
  void* callerOf(size_t index) const;

 private:
  os::testing::ScopedCall<&os::Calls::IsDebuggerPresent> debugger_;
  os::testing::ScopedCall<&os::Calls::OutputDebugStringW> output_;
};

// True when `address` lies inside the code of `function`, taken as the
// `span` bytes from its start: a return address into that function.
bool IsInside(void* address, const void* function, size_t span = 4096);

}  // namespace capture_test
