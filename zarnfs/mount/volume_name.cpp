/*
 * Turns a volume GUID into braced upper-case text and reads it back. The parser first strips a
 * full pair of braces, then walks the remaining 36 characters with one cursor that the hex and
 * dash helpers share. A helper moves that cursor only on success, and the first mismatch ends the
 * parse with no value.
 */
#include "zarnfs/mount_names.h"

#include <cstdio>

namespace zarnfs {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hex digits at `text[*pos]`, moving `*pos` past them.
bool ReadHex(std::string_view text, size_t* pos, int digits, uint64_t* value) {
  if (*pos + digits > text.size()) return false;
  uint64_t v = 0;
  for (int i = 0; i < digits; ++i) {
    int d = HexValue(text[*pos + i]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  *pos += digits;
  *value = v;
  return true;
}

bool ReadDash(std::string_view text, size_t* pos) {
  if (*pos >= text.size() || text[*pos] != '-') return false;
  ++*pos;
  return true;
}

}  // namespace

std::string GuidToText(const GUID& guid) {
  // 38 characters plus the terminating NUL.
  char text[39];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

std::optional<GUID> GuidFromText(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  // 32 hex digits and 4 dashes. The reads below consume exactly 36, so no check for trailing text
  // is needed; a lone brace makes 37 and fails here.
  if (text.size() != 36) return std::nullopt;
  GUID guid{};
  size_t pos = 0;
  uint64_t v = 0;
  if (!ReadHex(text, &pos, 8, &v)) return std::nullopt;
  guid.Data1 = static_cast<uint32_t>(v);
  if (!ReadDash(text, &pos) || !ReadHex(text, &pos, 4, &v)) return std::nullopt;
  guid.Data2 = static_cast<uint16_t>(v);
  if (!ReadDash(text, &pos) || !ReadHex(text, &pos, 4, &v)) return std::nullopt;
  guid.Data3 = static_cast<uint16_t>(v);
  if (!ReadDash(text, &pos)) return std::nullopt;
  for (int i = 0; i < 8; ++i) {
    // The fourth group is the first two bytes of Data4, the fifth the other six.
    if (i == 2 && !ReadDash(text, &pos)) return std::nullopt;
    if (!ReadHex(text, &pos, 2, &v)) return std::nullopt;
    guid.Data4[i] = static_cast<uint8_t>(v);
  }
  return guid;
}

}  // namespace zarnfs
