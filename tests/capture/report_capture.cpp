/*
 * Replaces two debugger calls for the life of a ReportCapture and parses what was written through
 * them. The replacements are plain functions, so lines collect in one global list that
 * construction and destruction both clear; results must be read while the capture is alive.
 */
#include "tests/capture/report_capture.h"

#include <cstdint>
#include <cstdlib>

namespace capture_test {
namespace {

std::vector<std::string> g_lines;

BOOL WINAPI DebuggerAttached() { return TRUE; }
void WINAPI KeepLine(LPCWSTR text) { g_lines.push_back(os::NarrowForDisplay(text)); }

}  // namespace

ReportCapture::ReportCapture() : debugger_(&DebuggerAttached), output_(&KeepLine) {
  g_lines.clear();
}

ReportCapture::~ReportCapture() { g_lines.clear(); }

const std::vector<std::string>& ReportCapture::lines() const { return g_lines; }

std::vector<std::string> ReportCapture::messages() const {
  std::vector<std::string> result;
  for (const std::string& line : g_lines) {
    const size_t start = line.find("Msg:[");
    const size_t end = line.rfind("] ");
    // In "Msg:[a] " start is 0 and end is 6, so one character is taken from offset 5. An unmatched
    // line still adds an empty string, keeping indexes aligned with lines().
    if (start == std::string::npos || end == std::string::npos || end < start + 5) {
      result.emplace_back();
    } else {
      result.push_back(line.substr(start + 5, end - start - 5));
    }
  }
  return result;
}

void* ReportCapture::callerOf(size_t index) const {
  if (index >= g_lines.size()) return nullptr;
  const std::string& line = g_lines[index];
  const size_t start = line.find("(caller: ");
  if (start == std::string::npos) return nullptr;
  std::string digits = line.substr(start + 9);
  if (digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0) digits = digits.substr(2);
  // strtoull stops at the closing parenthesis, so the rest of the line needs no trimming.
  return reinterpret_cast<void*>(static_cast<uintptr_t>(std::strtoull(digits.c_str(), nullptr, 16)));
}

bool IsInside(void* address, const void* function, size_t span) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  const auto start = reinterpret_cast<uintptr_t>(function);
  // The start itself is excluded because a return address follows a call instruction.
  return at > start && at < start + span;
}

}  // namespace capture_test
