/*
 * Splits a count of seconds into calendar fields and lets strftime write them; a time the C
 * library cannot split comes out as the plain number.
 */
#include "tools/time_text.h"

#include <ctime>

namespace pelorin::tools {
namespace {

std::string Formatted(const std::tm& fields, const char* format) {
  char text[64];
  const size_t length = std::strftime(text, sizeof text, format, &fields);
  // strftime returns 0 when the text does not fit, which gives an empty string here.
  return std::string(text, length);
}

}  // namespace

std::string FormatUtcTime(int64_t seconds, const char* format) {
  const auto value = static_cast<std::time_t>(seconds);
  std::tm fields{};
  if (gmtime_r(&value, &fields) == nullptr) return std::to_string(seconds);
  return Formatted(fields, format);
}

std::string FormatLocalTime(int64_t seconds, const char* format) {
  const auto value = static_cast<std::time_t>(seconds);
  std::tm fields{};
  tzset();  // localtime_r need not read TZ itself
  if (localtime_r(&value, &fields) == nullptr) return std::to_string(seconds);
  return Formatted(fields, format);
}

}  // namespace pelorin::tools
