/*
 * Replaces the debugger check and debugger output, so that failure reports arrive as text lines a
 * test can search. KeepLine appends to the newest capture, and the accessors parse the stored
 * lines on demand. Captures must be destroyed in reverse order of construction.
 */
#include "tests/support/report_capture.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace test_support {
namespace {

// The capture in use: the seam's entries are plain functions.
ReportCapture* g_current = nullptr;

BOOL WINAPI DebuggerAttached() { return TRUE; }

}  // namespace

ReportCapture::ReportCapture()
    : debugger_(&DebuggerAttached), output_(&KeepLine), previous_(g_current) {
  g_current = this;
}

ReportCapture::~ReportCapture() { g_current = previous_; }

void WINAPI ReportCapture::KeepLine(LPCWSTR text) {
  g_current->lines_.push_back(os::NarrowForDisplay(text));
}

bool ReportCapture::AnyLineContains(const std::string& text) const {
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

std::vector<std::string> ReportCapture::messages() const {
  std::vector<std::string> result;
  for (const std::string& line : lines_) {
    const size_t start = line.find("Msg:[");
    const size_t end = line.rfind("] ");
    // The last "] " closes the message, so the text may hold brackets itself. In "Msg:[abc] "
    // start is 0 and end is 8, giving 3 characters from index 5. The final test keeps the unsigned
    // length from wrapping.
    if (start == std::string::npos || end == std::string::npos || end < start + 5) {
      result.emplace_back();
    } else {
      result.push_back(line.substr(start + 5, end - start - 5));
    }
  }
  return result;
}

void* ReportCapture::callerOf(size_t index) const {
  if (index >= lines_.size()) return nullptr;
  const std::string& line = lines_[index];
  const size_t start = line.find("(caller: ");
  if (start == std::string::npos) return nullptr;
  std::string digits = line.substr(start + 9);
  if (digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0) digits = digits.substr(2);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(std::strtoull(digits.c_str(), nullptr, 16)));
}

bool IsInside(const void* address, const void* function, size_t span) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  const auto start = reinterpret_cast<uintptr_t>(function);
  // Both bounds are exclusive: a return address follows a call, so it cannot equal the function's
  // start.
  return at > start && at < start + span;
}

}  // namespace test_support
