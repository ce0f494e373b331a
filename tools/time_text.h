// Times as the commands print them.
#pragma once

#include <cstdint>
#include <string>

namespace pelorin::tools {

// strftime's `format` of a time since 1970-01-01 UTC, in UTC or in the
// local zone (TZ, as ls takes it).
std::string FormatUtcTime(int64_t seconds, const char* format);
std::string FormatLocalTime(int64_t seconds, const char* format);

}  // namespace pelorin::tools
