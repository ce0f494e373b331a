/*
 * Converts names and paths between Linux and Windows form so that names Windows forbids can make
 * the round trip. A forbidden character moves to the private range at U+F000, and a byte that is
 * not valid UTF-8 becomes a lone low surrogate. The path functions split at separators and hand
 * each component to the name functions, which undo each other's mapping.
 */
#include "platform/linux_names.h"

#include <algorithm>

namespace os {
namespace {

constexpr char32_t kPrivateBase = 0xF000;
constexpr char32_t kCarriedByteBase = 0xDC00;
constexpr char32_t kCarriedFirst = 0xDC80;
constexpr char32_t kCarriedLast = 0xDCFF;

// NUL and '/' are left out, as neither can occur in a Linux name.
bool IsForbidden(char32_t c) {
  if (c >= 0x01 && c < 0x20) return true;
  switch (c) {
    case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
      return true;
    default:
      return false;
  }
}

// Windows strips these at the end of a name but keeps them elsewhere, so position decides whether
// they are mapped.
bool IsTrailingOnly(char32_t c) { return c == '.' || c == ' '; }

// The code point of the valid UTF-8 sequence at name[*pos], advancing past
// it; false (and *pos unchanged) when the bytes there are not one.
bool DecodeAt(std::string_view name, size_t* pos, char32_t* out) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(name[i]); };
  const unsigned char lead = byte(*pos);
  size_t length = 0;
  char32_t cp = 0;
  char32_t least = 0;
  if (lead < 0x80) {
    *out = lead;
    ++*pos;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, least = 0x10000;
  } else {
    return false;
  }
  if (*pos + length > name.size()) return false;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(*pos + i);
    if ((next & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (next & 0x3F);
  }
  // The lower bound refuses overlong forms: C0 AF would decode to 0x2F, below 0x80. Encoded
  // surrogates are refused too, or ED B2 80 would give U+DC80 and look like a carried byte 0x80.
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  *out = cp;
  *pos += length;
  return true;
}

// U+1F600 less 0x10000 is 0xF600, which splits into 0xD83D and 0xDE00.
void AppendWide(char32_t cp, WideString* out) {
  if (cp < 0x10000) {
    out->push_back(static_cast<WCHAR>(cp));
    return;
  }
  cp -= 0x10000;
  out->push_back(static_cast<WCHAR>(0xD800 + (cp >> 10)));
  out->push_back(static_cast<WCHAR>(0xDC00 + (cp & 0x3FF)));
}

void AppendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

WideString WindowsNameFromLinux(std::string_view name) {
  WideString out;
  // The directory's own entries keep their meaning.
  if (name == "." || name == "..") return WideString(name.begin(), name.end());
  out.reserve(name.size());
  size_t pos = 0;
  while (pos < name.size()) {
    char32_t cp = 0;
    if (!DecodeAt(name, &pos, &cp)) {
      // An ASCII byte always decodes, so the byte here is at least 0x80 and the unit falls within
      // 0xDC80 to 0xDCFF, the range the way back looks for.
      out.push_back(static_cast<WCHAR>(kCarriedByteBase + static_cast<unsigned char>(name[pos])));
      ++pos;
      continue;
    }
    // DecodeAt has already moved past the character, so this is true for the final one. "a.."
    // keeps its first dot and ends in U+F02E.
    const bool last = pos == name.size();
    if (IsForbidden(cp) || (last && IsTrailingOnly(cp))) cp += kPrivateBase;
    AppendWide(cp, &out);
  }
  return out;
}

// On false the output holds what was converted before the bad unit.
bool LinuxNameFromWindows(WideStringView name, std::string* out) {
  out->clear();
  out->reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    char32_t c = name[i];
    // Has to come before the surrogate tests, which would refuse the lone unit. The low half of a
    // real pair does not get here, because the pair branch consumes both units.
    if (c >= kCarriedFirst && c <= kCarriedLast) {
      out->push_back(static_cast<char>(c - kCarriedByteBase));
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 &&
        name[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (name[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return false;
    }
    // U+F000 itself is excluded, so no NUL can enter a Linux name.
    if (c > kPrivateBase && c < kPrivateBase + 0x80) {
      const char32_t stands = c - kPrivateBase;
      // A name ends at a separator too when a whole path is converted.
      const bool ends = i + 1 == name.size() || name[i + 1] == '\\' || name[i + 1] == '/';
      // U+F03A turns back into ':' anywhere, but U+F02E into '.' just at the end of a name, the
      // one place where it is made. Other characters in the range, such as U+F041, stay as they
      // are.
      if (IsForbidden(stands) || (ends && IsTrailingOnly(stands))) c = stands;
    }
    AppendUtf8(c, out);
  }
  return true;
}

WideString WindowsPathFromLinux(std::string_view path) {
  WideString out;
  out.reserve(path.size());
  for (size_t start = 0;;) {
    // For the last component the search finds nothing and the minimum brings the end back to the
    // path's size. Empty components survive, so a leading or doubled '/' keeps its place.
    const size_t end = std::min(path.find('/', start), path.size());
    out += WindowsNameFromLinux(path.substr(start, end - start));
    if (end == path.size()) return out;
    out.push_back(WCHAR('\\'));
    start = end + 1;
  }
}

// Both separators are accepted and come out as '/'. On false the components before the bad one
// remain in the output.
bool LinuxPathFromWindows(WideStringView path, std::string* out) {
  out->clear();
  std::string name;
  for (size_t start = 0;;) {
    size_t end = start;
    while (end < path.size() && path[end] != '\\' && path[end] != '/') ++end;
    if (!LinuxNameFromWindows(path.substr(start, end - start), &name)) return false;
    *out += name;
    if (end == path.size()) return true;
    out->push_back('/');
    start = end + 1;
  }
}

}  // namespace os
