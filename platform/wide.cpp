/*
 * Converts text between UTF-8 and UTF-16 one code point at a time: a decoder reads the code point
 * at a position, an encoder appends it in the other form. The decoders move the position only when
 * they succeed. On a bad sequence the strict conversions return false, while the display ones put
 * U+FFFD in its place, step over one unit and go on. No state is kept between calls.
 */
#include "platform/wide.h"

namespace os {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at in[*pos]; returns false on a malformed,
// overlong or surrogate sequence.
bool DecodeUtf8(std::string_view in, size_t* pos, char32_t* cp) {
  const unsigned char lead = static_cast<unsigned char>(in[*pos]);
  int extra;
  char32_t value;
  if (lead < 0x80) {
    *cp = lead;
    ++*pos;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    value = lead & 0x07;
  } else {
    return false;
  }
  // The last continuation byte must lie inside the input: with two bytes left, a lead of 0xE2
  // (extra = 2) is refused before any read past the end.
  if (*pos + static_cast<size_t>(extra) >= in.size()) return false;
  for (int i = 1; i <= extra; ++i) {
    const unsigned char c = static_cast<unsigned char>(in[*pos + i]);
    if ((c & 0xC0) != 0x80) return false;
    value = (value << 6) | (c & 0x3F);
  }
  // Smallest value each sequence length may carry, indexed by extra. The bytes C0 80 decode to 0,
  // below 0x80, so that overlong form is refused.
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (value < kMin[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return false;
  }
  *cp = value;
  *pos += extra + 1;
  return true;
}

void AppendWide(char32_t cp, WideString* out) {
  if (cp < 0x10000) {
    out->push_back(static_cast<WCHAR>(cp));
  } else {
    // U+1F600 leaves 0xF600, which splits into 0x3D and 0x200 and gives the pair D83D DE00.
    cp -= 0x10000;
    out->push_back(static_cast<WCHAR>(0xD800 + (cp >> 10)));
    out->push_back(static_cast<WCHAR>(0xDC00 + (cp & 0x3FF)));
  }
}

void AppendUtf8(char32_t cp, std::string* out) {
  char bytes[kMaxUtf8Bytes];
  out->append(bytes, EncodeUtf8(cp, bytes));
}

// Decodes one code point from UTF-16 at in[*pos]; false on an unpaired
// surrogate.
bool DecodeWide(WideStringView in, size_t* pos, char32_t* cp) {
  const char32_t unit = static_cast<uint16_t>(in[*pos]);
  if (unit < 0xD800 || unit > 0xDFFF) {
    *cp = unit;
    ++*pos;
    return true;
  }
  if (unit >= 0xDC00 || *pos + 1 >= in.size()) return false;
  const char32_t low = static_cast<uint16_t>(in[*pos + 1]);
  if (low < 0xDC00 || low > 0xDFFF) return false;
  *cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  *pos += 2;
  return true;
}

}  // namespace

// On failure, out keeps what was decoded before the bad sequence.
bool Utf8ToWide(std::string_view in, WideString* out) {
  out->clear();
  out->reserve(in.size());
  size_t pos = 0;
  while (pos < in.size()) {
    char32_t cp;
    if (!DecodeUtf8(in, &pos, &cp)) return false;
    AppendWide(cp, out);
  }
  return true;
}

bool WideToUtf8(WideStringView in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  size_t pos = 0;
  while (pos < in.size()) {
    char32_t cp;
    if (!DecodeWide(in, &pos, &cp)) return false;
    AppendUtf8(cp, out);
  }
  return true;
}

WideString WidenForDisplay(std::string_view in) {
  WideString out;
  size_t pos = 0;
  while (pos < in.size()) {
    char32_t cp;
    if (!DecodeUtf8(in, &pos, &cp)) {
      cp = kReplacement;
      // Only one byte is skipped, so decoding resumes at the next possible lead; a cut-off E2 82
      // gives two replacements.
      ++pos;
    }
    AppendWide(cp, &out);
  }
  return out;
}

std::string NarrowForDisplay(WideStringView in) {
  std::string out;
  size_t pos = 0;
  while (pos < in.size()) AppendUtf8(NextCodePointForDisplay(in, &pos), &out);
  return out;
}

size_t WideLength(const WCHAR* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Moves pos by at least one unit even on failure, so loops over it end; pos must be below
// in.size().
char32_t NextCodePointForDisplay(WideStringView in, size_t* pos) {
  char32_t cp;
  if (DecodeWide(in, pos, &cp)) return cp;
  ++*pos;
  return kReplacement;
}

size_t EncodeUtf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace os
