/*
 * Converts single names between UTF-8 and UTF-16 and marks what Windows cannot hold instead of
 * renaming it. Going to Windows, a name is tried whole first and taken apart when that fails.
 * Going back, a name with marked bytes is refused, so the marks serve to report a name and not to
 * open it.
 */
#include "platform/linux/windows_names.h"

namespace os::lnx {
namespace {

constexpr WCHAR kCarriedByteBase = 0xDC00;
// Forbidden characters are all ASCII and land below this unit, while bytes that are not valid
// UTF-8 are 0x80 or more and land at or above it. The unit alone thus tells the two causes apart.
constexpr WCHAR kCarriedInvalidUtf8First = 0xDC80;
constexpr WCHAR kCarriedLast = 0xDCFF;

bool IsForbiddenInName(char32_t c) {
  if (c < 0x20) return true;
  switch (c) {
    case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
      return true;
    default:
      return false;
  }
}

// Length of the valid UTF-8 sequence at name[pos], or 0.
size_t ValidSequenceLength(std::string_view name, size_t pos) {
  const unsigned char lead = static_cast<unsigned char>(name[pos]);
  // The lead byte just proposes a length; converting exactly that slice decides whether the
  // sequence is valid.
  const size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3
                        : (lead & 0xF8) == 0xF0 ? 4 : 0;
  if (length == 0 || pos + length > name.size()) return 0;
  WideString ignored;
  return Utf8ToWide(name.substr(pos, length), &ignored) ? length : 0;
}

}  // namespace

WideString WindowsNameFromLinux(std::string_view name, bool* exact) {
  WideString out;
  *exact = true;
  if (Utf8ToWide(name, &out) && IsHoldableWindowsName(out)) return out;
  // The whole-name attempt may have left text in the buffer. From here "a:b" becomes 0x61, 0xDC3A,
  // 0x62.
  out.clear();
  size_t pos = 0;
  while (pos < name.size()) {
    const unsigned char byte = static_cast<unsigned char>(name[pos]);
    const size_t length = ValidSequenceLength(name, pos);
    if (length == 0 || (length == 1 && IsForbiddenInName(byte))) {
      out.push_back(static_cast<WCHAR>(kCarriedByteBase + byte));
      *exact = false;
      // Moves one byte, so the rest of a broken sequence is judged afresh.
      ++pos;
      continue;
    }
    WideString piece;
    Utf8ToWide(name.substr(pos, length), &piece);
    out += piece;
    pos += length;
  }
  return out;
}

bool IsHoldableWindowsName(WideStringView name) {
  for (size_t i = 0; i < name.size(); ++i) {
    const WCHAR c = name[i];
    if (c < 0x80 && IsForbiddenInName(c)) return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= name.size() || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF) return false;
      // Steps over the low half, which would otherwise be taken for a lone one.
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

DWORD LinuxNameFromWindows(WideStringView name, std::string* out) {
  for (WCHAR c : name) {
    if (c < 0x80 && IsForbiddenInName(c)) return ERROR_INVALID_NAME;
    // A carried forbidden character: the Linux name had it, Windows cannot.
    if (c >= kCarriedByteBase && c < kCarriedInvalidUtf8First) return ERROR_INVALID_NAME;
  }
  if (!WideToUtf8(name, out)) return ERROR_NO_UNICODE_TRANSLATION;
  return 0;
}

static_assert(kCarriedLast == kCarriedByteBase + 0xFF, "one carried unit per byte value");

}  // namespace os::lnx
