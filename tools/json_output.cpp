/*
 * Turns names, failures and times into JSON values, which a command gathers in one document and
 * hands to PrintJson last.
 */
#include "tools/json_output.h"

#include <cstdio>

#include "tools/command_support.h"
#include "tools/time_text.h"
#include "tools/utf8.h"

namespace pelorin::tools {

void SetText(Json* object, const std::string& field, std::string_view bytes) {
  std::string text;
  bool valid = true;
  for (size_t at = 0; at < bytes.size();) {
    uint32_t codePoint = 0;
    const size_t length = Utf8SequenceAt(bytes, at, &codePoint);
    if (length == 0) {
      // Only one byte is skipped, not a whole broken sequence, so each bad byte gives its own
      // U+FFFD: a, 0xFF, b becomes a, U+FFFD, b.
      text += "\xEF\xBF\xBD";  // U+FFFD
      valid = false;
      ++at;
      continue;
    }
    text.append(bytes.substr(at, length));
    at += length;
  }
  (*object)[field] = text;
  if (valid) return;
  Json all = Json::array();
  // Without the cast a byte such as 0xFF would be stored as -1 where char is signed.
  for (const char c : bytes) all.push_back(static_cast<unsigned char>(c));
  (*object)[field + "_bytes"] = std::move(all);
}

Json FailureJson(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  Json failure = Json::object();
  failure["code"] = code;
  failure["message"] = Narrow(zarnfs::DescribeResult(hr));
  return failure;
}

std::string JsonTime(int64_t seconds, uint32_t nanoseconds) {
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%09u", nanoseconds);
  std::string text = FormatUtcTime(seconds, "%Y-%m-%dT%H:%M:%S");
  return text + fraction + "Z";
}

void PrintJson(const Json& document) {
  const std::string text = document.dump() + "\n";
  // stdout is buffered, so a full disk may show only at the flush.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    Fail("standard output", HRESULT_FROM_WIN32(ERROR_WRITE_FAULT));
  }
}

}  // namespace pelorin::tools
