// The project's bounded UTF-16 formatter (Windows wide-format rules).
#include "platform/wide_format.h"

#include <cstdint>
#include <type_traits>

namespace os {
namespace {

// Counts every unit the text needs and keeps those that fit.
class UnitSink {
 public:
  UnitSink(WCHAR* buffer, size_t count) : buffer_(buffer), count_(count) {}

  // written_ goes on past count_, which is how FormatWideV tells text that fits from text that was
  // cut.
  void Put(WCHAR unit) {
    if (written_ < count_) buffer_[written_] = unit;
    ++written_;
  }
  void Repeat(WCHAR unit, size_t times) {
    for (size_t i = 0; i < times; ++i) Put(unit);
  }
  size_t written() const { return written_; }

 private:
  WCHAR* buffer_;
  size_t count_;
  size_t written_ = 0;
};

enum class Size { Default, Char, Short, Long32, Long64, Pointer };
enum class TextWidth { Wide, Narrow };

// One parsed conversion, filled in the order flags, width, precision, size. The size letters can
// set both size, used by integers, and narrowSize or wideSize, used by text and characters,
// because the conversion letter is not known yet when they are read.
struct Directive {
  bool leftJustify = false;
  bool plusSign = false;
  bool spaceSign = false;
  bool zeroPad = false;
  bool alternate = false;
  size_t width = 0;
  bool hasPrecision = false;
  size_t precision = 0;
  Size size = Size::Default;
  bool narrowSize = false;  // h or hh: a narrow text or char
  bool wideSize = false;    // l or w: a wide text or char
};

bool IsDigit(WCHAR c) { return c >= u'0' && c <= u'9'; }

// Returns 0 when there are no digits. Once the value reaches 0x10000000, further digits are
// consumed but ignored, so it stays below 2684354560 and cannot wrap a 32-bit size_t.
size_t ReadNumber(const WCHAR*& p) {
  size_t value = 0;
  while (IsDigit(*p)) {
    if (value < 0x10000000) value = value * 10 + static_cast<size_t>(*p - u'0');
    ++p;
  }
  return value;
}

// Accepts flags in any order and repeated. Leading zeros are taken here, so in %08d the 0 sets
// zeroPad and the width starts at 8.
void ReadFlags(const WCHAR*& p, Directive& directive) {
  for (;; ++p) {
    switch (*p) {
      case u'-': directive.leftJustify = true; break;
      case u'+': directive.plusSign = true; break;
      case u' ': directive.spaceSign = true; break;
      case u'0': directive.zeroPad = true; break;
      case u'#': directive.alternate = true; break;
      default: return;
    }
  }
}

// A * takes its int from args at once, so the arguments must come as width, precision, value.
void ReadWidthAndPrecision(const WCHAR*& p, Directive& directive, va_list* args) {
  if (*p == u'*') {
    ++p;
    int width = va_arg(*args, int);
    if (width < 0) {
      directive.leftJustify = true;
      width = -width;
    }
    directive.width = static_cast<size_t>(width);
  } else {
    directive.width = ReadNumber(p);
  }
  if (*p != u'.') return;
  ++p;
  // Set before any digits are seen: a lone dot, as in %.s, is precision 0.
  directive.hasPrecision = true;
  if (*p == u'*') {
    ++p;
    int precision = va_arg(*args, int);
    directive.hasPrecision = precision >= 0;
    directive.precision = precision >= 0 ? static_cast<size_t>(precision) : 0;
  } else {
    directive.precision = ReadNumber(p);
  }
}

// Sizes as the Windows formatter reads them: l is 32-bit on every target.
void ReadSize(const WCHAR*& p, Directive& directive) {
  switch (*p) {
    case u'h':
      ++p;
      directive.narrowSize = true;
      directive.size = Size::Short;
      if (*p == u'h') {
        ++p;
        directive.size = Size::Char;
      }
      return;
    case u'l':
      ++p;
      directive.wideSize = true;
      directive.size = Size::Long32;
      if (*p == u'l') {
        ++p;
        directive.size = Size::Long64;
      }
      return;
    case u'w':
      ++p;
      directive.wideSize = true;
      directive.size = Size::Long32;
      return;
    case u'L':
      ++p;
      directive.size = Size::Long64;
      return;
    case u'z':
    case u'j':
    case u't':
      ++p;
      directive.size = Size::Pointer;
      return;
    case u'I':
      ++p;
      if (p[0] == u'6' && p[1] == u'4') {
        p += 2;
        directive.size = Size::Long64;
      } else if (p[0] == u'3' && p[1] == u'2') {
        p += 2;
        directive.size = Size::Long32;
      } else {
        directive.size = Size::Pointer;
      }
      return;
    default:
      return;
  }
}

// Char and short arrive promoted to int, so they are fetched as int and then cut to size: %hhd
// with 300 prints 44. The type given to va_arg must match what the caller passed, or later
// arguments may be misread.
int64_t ReadSigned(const Directive& directive, va_list* args) {
  switch (directive.size) {
    case Size::Char: return static_cast<signed char>(va_arg(*args, int));
    case Size::Short: return static_cast<short>(va_arg(*args, int));
    case Size::Long64: return va_arg(*args, long long);
    case Size::Pointer: return static_cast<int64_t>(va_arg(*args, intptr_t));
    case Size::Default:
    case Size::Long32: break;
  }
  return va_arg(*args, int32_t);
}

// Same sizes as ReadSigned, but widened with zeros: %hx with -1 prints ffff.
uint64_t ReadUnsigned(const Directive& directive, va_list* args) {
  switch (directive.size) {
    case Size::Char: return static_cast<unsigned char>(va_arg(*args, unsigned int));
    case Size::Short: return static_cast<unsigned short>(va_arg(*args, unsigned int));
    case Size::Long64: return va_arg(*args, unsigned long long);
    case Size::Pointer: return static_cast<uint64_t>(va_arg(*args, uintptr_t));
    case Size::Default:
    case Size::Long32: break;
  }
  return va_arg(*args, uint32_t);
}

// Called once before and once after the text with the same length; leftJustify picks the one call
// that writes the spaces.
void PadAround(UnitSink& out, const Directive& directive, size_t length, bool before) {
  if (directive.width <= length) return;
  if (before != directive.leftJustify) out.Repeat(u' ', directive.width - length);
}

// A number: sign or prefix, zeros up to the precision, the digits.
void PutNumber(UnitSink& out, const Directive& directive, uint64_t magnitude, bool negative, unsigned base,
               bool upper, bool isSigned) {
  const char* digitSet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Room for the longest case, the 22 octal digits of a 64-bit value. Digits are stored lowest
  // first and written backwards.
  WCHAR digits[24];
  size_t count = 0;
  for (uint64_t v = magnitude; v != 0; v /= base) digits[count++] = static_cast<WCHAR>(digitSet[v % base]);
  // Zero yields no digits in the loop, so this minimum of 1 prints its 0; %.0d prints nothing for
  // it.
  size_t minimumDigits = directive.hasPrecision ? directive.precision : 1;

  WCHAR prefix[2];
  size_t prefixLength = 0;
  if (isSigned && negative) prefix[prefixLength++] = u'-';
  else if (isSigned && directive.plusSign) prefix[prefixLength++] = u'+';
  else if (isSigned && directive.spaceSign) prefix[prefixLength++] = u' ';
  if (directive.alternate && magnitude != 0 && base == 16) {
    prefix[prefixLength++] = u'0';
    prefix[prefixLength++] = upper ? u'X' : u'x';
  }
  // The # flag makes octal start with a 0 by asking for one digit more: 8 has the digits 10 and
  // prints as 010. When the precision already adds a zero, nothing changes.
  if (directive.alternate && base == 8 && count >= minimumDigits) minimumDigits = count + 1;

  size_t zeros = minimumDigits > count ? minimumDigits - count : 0;
  size_t length = prefixLength + zeros + count;
  // Zeros fill the width between prefix and digits: %05d with -42 has length 3, gains two zeros
  // and gives -0042. length then equals the width, so PadAround adds no spaces.
  if (directive.zeroPad && !directive.leftJustify && !directive.hasPrecision && directive.width > length) {
    zeros += directive.width - length;
    length = directive.width;
  }
  PadAround(out, directive, length, true);
  for (size_t i = 0; i < prefixLength; ++i) out.Put(prefix[i]);
  out.Repeat(u'0', zeros);
  while (count > 0) out.Put(digits[--count]);
  PadAround(out, directive, length, false);
}

// The precision is tested before text[length] is read, so a text with a precision needs no
// terminator within that many units. It also cuts the text shown for null: %.3s gives (nu.
template <class Unit>
void PutText(UnitSink& out, const Directive& directive, const Unit* text) {
  static constexpr char kNull[] = "(null)";
  if (text == nullptr) {
    PutText(out, directive, kNull);
    return;
  }
  size_t length = 0;
  while ((!directive.hasPrecision || length < directive.precision) && text[length] != 0) ++length;
  PadAround(out, directive, length, true);
  for (size_t i = 0; i < length; ++i) {
    // A narrow byte becomes the unit of the same value.
    out.Put(static_cast<WCHAR>(static_cast<std::make_unsigned_t<Unit>>(text[i])));
  }
  PadAround(out, directive, length, false);
}

void PutUnit(UnitSink& out, const Directive& directive, WCHAR unit) {
  PadAround(out, directive, 1, true);
  out.Put(unit);
  PadAround(out, directive, 1, false);
}

// One conversion after the '%'; false for a format error.
bool FormatOne(UnitSink& out, const WCHAR*& p, va_list* args) {
  Directive directive;
  ReadFlags(p, directive);
  ReadWidthAndPrecision(p, directive, args);
  ReadSize(p, directive);
  WCHAR conversion = *p;
  if (conversion == 0) return false;
  ++p;
  switch (conversion) {
    case u'd':
    case u'i': {
      int64_t value = ReadSigned(directive, args);
      // Negating as unsigned keeps the lowest int64_t, whose magnitude 2^63 has no signed form,
      // from overflowing.
      uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
      PutNumber(out, directive, magnitude, value < 0, 10, false, true);
      return true;
    }
    case u'u': PutNumber(out, directive, ReadUnsigned(directive, args), false, 10, false, false); return true;
    case u'o': PutNumber(out, directive, ReadUnsigned(directive, args), false, 8, false, false); return true;
    case u'x': PutNumber(out, directive, ReadUnsigned(directive, args), false, 16, false, false); return true;
    case u'X': PutNumber(out, directive, ReadUnsigned(directive, args), false, 16, true, false); return true;
    case u'p': {
      // A pointer has a fixed number of digits, 16 where pointers take 8 bytes; only the width and
      // left justification of the directive still count.
      Directive pointer = directive;
      pointer.hasPrecision = true;
      pointer.precision = 2 * sizeof(void*);
      pointer.alternate = false;
      pointer.zeroPad = false;
      uint64_t value = reinterpret_cast<uintptr_t>(va_arg(*args, void*));
      PutNumber(out, pointer, value, false, 16, true, false);
      return true;
    }
    case u'c':
    case u'C': {
      int value = va_arg(*args, int);
      // c and s are wide unless h is given; C and S are narrow unless l or w is given.
      bool narrow = directive.narrowSize || (conversion == u'C' && !directive.wideSize);
      PutUnit(out, directive, narrow ? static_cast<WCHAR>(static_cast<unsigned char>(value))
                                : static_cast<WCHAR>(value));
      return true;
    }
    case u's':
    case u'S': {
      bool narrow = directive.narrowSize || (conversion == u'S' && !directive.wideSize);
      if (narrow) PutText(out, directive, va_arg(*args, const char*));
      else PutText(out, directive, va_arg(*args, const WCHAR*));
      return true;
    }
    case u'%': out.Put(u'%'); return true;
    default: return false;  // %n, floating point and unknown conversions
  }
}

}  // namespace

// Returns the length when the text fits. Text of exactly count units returns count but has no
// terminator: with count 4, abcd gives 4, while abcde keeps abcd and gives -1. Callers must not
// take a result equal to count as a terminated string.
int FormatWideV(WCHAR* buffer, size_t count, const WCHAR* format, va_list arguments) {
  if (buffer == nullptr || format == nullptr) return -1;
  UnitSink out(buffer, count);
  va_list args;
  // The helpers advance the list through a va_list*. A va_list parameter may have decayed to a
  // pointer, so its address could have the wrong type; a local copy has the right one.
  va_copy(args, arguments);
  bool ok = true;
  for (const WCHAR* p = format; *p != 0 && ok;) {
    if (*p != u'%') {
      out.Put(*p++);
      continue;
    }
    ++p;
    ok = FormatOne(out, p, &args);
  }
  va_end(args);
  size_t length = out.written();
  if (!ok) {
    // What came before the bad conversion stays, terminated when it fits.
    if (length < count) buffer[length] = 0;
    return -1;
  }
  if (length < count) {
    buffer[length] = 0;
    return static_cast<int>(length);
  }
  if (length == count && count <= 0x7FFFFFFF) return static_cast<int>(length);
  return -1;
}

int FormatWide(WCHAR* buffer, size_t count, const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  int result = FormatWideV(buffer, count, format, args);
  va_end(args);
  return result;
}

}  // namespace os
