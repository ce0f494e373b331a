/*
 * Checks a printf-style formatter for wide text against the Windows rules for text, numbers,
 * pointers and bounded output. It gives the number of units written without the terminator, or -1
 * for a bad format or too little room. The tests of plain results go through the Format helper;
 * those that look at single units, the bound or what an error leaves behind call os::FormatWide on
 * a buffer of their own.
 */
#include "platform/wide_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/wide.h"

namespace {

// Formats into a roomy buffer and gives the text as UTF-8 for readable
// failures; -1 results give "<error>".
std::string Format(const WCHAR* format, ...) {
  WCHAR buffer[256];
  va_list args;
  va_start(args, format);
  int result = os::FormatWideV(buffer, 256, format, args);
  va_end(args);
  if (result < 0) return "<error>";
  // The length comes from the result and not from a terminator, since a text that fills the buffer
  // exactly has none.
  return os::NarrowForDisplay(WideStringView(buffer, static_cast<size_t>(result)));
}

TEST(WideFormatTest, TextArgumentsFollowTheWindowsWideRules) {
  EXPECT_EQ(Format(WIDE("[%hs]"), "narrow"), "[narrow]");
  EXPECT_EQ(Format(WIDE("[%ls]"), WIDE("wide")), "[wide]");
  EXPECT_EQ(Format(WIDE("[%ws]"), WIDE("wide")), "[wide]");
  // In the wide family a bare %s is a wide text and %S a narrow one.
  EXPECT_EQ(Format(WIDE("[%s]"), WIDE("wide")), "[wide]");
  EXPECT_EQ(Format(WIDE("[%S]"), "narrow"), "[narrow]");
  // The casts give the variadic call pointers of the type that each specifier reads.
  EXPECT_EQ(Format(WIDE("[%hs|%ls]"), static_cast<const char*>(nullptr),
                   static_cast<const WCHAR*>(nullptr)),
            "[(null)|(null)]");
  EXPECT_EQ(Format(WIDE("[%.2hs]"), "abc"), "[ab]");
  EXPECT_EQ(Format(WIDE("[%5ls]"), WIDE("ab")), "[   ab]");
  EXPECT_EQ(Format(WIDE("[%-5hs]"), "ab"), "[ab   ]");
  // A character argument travels as int through a variadic call; %c takes it as a wide character,
  // %hc as a narrow one.
  EXPECT_EQ(Format(WIDE("[%c%hc]"), static_cast<int>(u'w'), 'n'), "[wn]");
  EXPECT_EQ(Format(WIDE("100%%")), "100%");
}

TEST(WideFormatTest, NarrowTextIsWidenedByteByByte) {
  WCHAR buffer[8];
  // A lone E9 is not valid UTF-8, so this passes only if each byte becomes the unit of the same
  // value.
  ASSERT_EQ(os::FormatWide(buffer, 8, WIDE("%hs"), "\xE9\x41"), 2);
  EXPECT_EQ(buffer[0], 0xE9);
  EXPECT_EQ(buffer[1], 0x41);
  EXPECT_EQ(buffer[2], 0);
}

TEST(WideFormatTest, NumbersFollowTheWindowsRules) {
  EXPECT_EQ(Format(WIDE("%u"), 4294967295u), "4294967295");
  EXPECT_EQ(Format(WIDE("%d|%d"), -5, INT32_MIN), "-5|-2147483648");
  EXPECT_EQ(Format(WIDE("%x|%X"), 0xabcu, 0xabcu), "abc|ABC");
  EXPECT_EQ(Format(WIDE("%08X"), 0x5u), "00000005");
  EXPECT_EQ(Format(WIDE("%08X"), 0x80070005u), "80070005");
  // The sign counts towards the width and stands before the zeros: -42 in five places is -0042.
  EXPECT_EQ(Format(WIDE("%5d|%-5d|%05d|%05d"), 42, 42, 42, -42), "   42|42   |00042|-0042");
  EXPECT_EQ(Format(WIDE("%.3d|%+d|% d"), 42, 42, 42), "042|+42| 42");
  // Each star takes its width from the arguments, ahead of the number: 4 then 7, and 3 then 7.
  EXPECT_EQ(Format(WIDE("%*d|%-*d|"), 4, 7, 3, 7), "   7|7  |");
  EXPECT_EQ(Format(WIDE("%#x|%o"), 255u, 8u), "0xff|10");
  // l is 32-bit as on Windows; ll and I64 are 64-bit.
  EXPECT_EQ(Format(WIDE("%lu|%lx"), static_cast<ULONG>(0xFFFFFFFF), static_cast<ULONG>(0x10)),
            "4294967295|10");
  EXPECT_EQ(Format(WIDE("%llu|%I64X|%lld"), 18446744073709551615ull, 0x1234567890ABCDEFull,
                   -1ll),
            "18446744073709551615|1234567890ABCDEF|-1");
  EXPECT_EQ(Format(WIDE("%zu"), static_cast<size_t>(123456789012ull)), "123456789012");
  // h keeps the low 16 bits, 0x2345 or 9029, and hh the low 8, 0xFF or 255.
  EXPECT_EQ(Format(WIDE("%hu|%hhu"), 0x12345, 0x1FF), "9029|255");
}

TEST(WideFormatTest, PointersAreSixteenUpperCaseDigits) {
  EXPECT_EQ(Format(WIDE("%p"), reinterpret_cast<void*>(0xdeadbeefull)), "00000000DEADBEEF");
  EXPECT_EQ(Format(WIDE("%p"), static_cast<void*>(nullptr)), "0000000000000000");
  EXPECT_EQ(Format(WIDE("%p"), reinterpret_cast<void*>(0x00007FF612345678ull)),
            "00007FF612345678");
}

TEST(WideFormatTest, BoundedOutputAsTheWindowsCountedFormatter) {
  struct Case {
    size_t count;
    int result;
    const char* written;  // the units written, whether or not terminated
    bool terminated;
  };
  const Case cases[] = {
      {10, 6, "abcdef", true},   // shorter: terminated, length back
      {6, 6, "abcdef", false},   // exactly count: no terminator
      {4, -1, "abcd", false},    // longer: cut, no terminator, -1
      {0, -1, "", false},        // no room at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "count " << c.count);
    WCHAR buffer[16];
    // The filler tells a unit that was never written from a terminator.
    for (WCHAR& unit : buffer) unit = u'#';
    EXPECT_EQ(os::FormatWide(buffer, c.count, WIDE("abc%hs"), "def"), c.result);
    size_t length = std::char_traits<char>::length(c.written);
    EXPECT_EQ(os::NarrowForDisplay(WideStringView(buffer, length)), c.written);
    // With count 6 this is buffer[6], the first unit past the bound, which must still hold the
    // filler.
    EXPECT_EQ(buffer[length], c.terminated ? 0 : u'#');
  }
}

TEST(WideFormatTest, FormatErrorsGiveMinusOneAndKeepWhatCameBefore) {
  const WCHAR* bad[] = {WIDE("ab%n"), WIDE("ab%f"), WIDE("ab%"), WIDE("ab%q")};
  for (const WCHAR* format : bad) {
    SCOPED_TRACE(os::NarrowForDisplay(format));
    WCHAR buffer[16];
    int count = 0;
    EXPECT_EQ(os::FormatWide(buffer, 16, format, &count, 1.0), -1);
    // Reads up to the terminator, so a format error must leave the text terminated, unlike a cut
    // for lack of room.
    EXPECT_EQ(os::NarrowForDisplay(buffer), "ab");
  }
}

}  // namespace
