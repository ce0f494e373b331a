/*
 * Checks that the conversions between UTF-8 and UTF-16 give valid text back unchanged and refuse
 * malformed text in either direction.
 */
#include <gtest/gtest.h>

#include "platform/wide.h"

namespace {

struct Utf8Case {
  const char* utf8;
  WideString wide;
};

TEST(WideTest, RoundTripsValidText) {
  // U+1F600 needs a surrogate pair: less 0x10000 it is 0xF600, whose upper ten bits give 0xD83D
  // and lower ten 0xDE00.
  const Utf8Case cases[] = {
      {"", WIDE("")},
      {"plain", WIDE("plain")},
      {"\xC3\xA9t\xC3\xA9", WIDE("\u00E9t\u00E9")},
      {"\xF0\x9F\x98\x80", WideString{static_cast<WCHAR>(0xD83D), static_cast<WCHAR>(0xDE00)}},
  };
  for (const auto& c : cases) {
    WideString wide;
    ASSERT_TRUE(os::Utf8ToWide(c.utf8, &wide)) << c.utf8;
    EXPECT_EQ(wide, c.wide) << c.utf8;
    std::string back;
    ASSERT_TRUE(os::WideToUtf8(wide, &back)) << c.utf8;
    EXPECT_EQ(back, c.utf8);
  }
}

TEST(WideTest, RefusesMalformedInput) {
  // In order: a cut sequence, an overlong slash, an encoded surrogate, a value beyond U+10FFFF and
  // a byte that UTF-8 never uses.
  const char* bad[] = {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"};
  for (const char* text : bad) {
    WideString wide;
    EXPECT_FALSE(os::Utf8ToWide(text, &wide)) << testing::PrintToString(std::string(text));
  }
  std::string narrow;
  EXPECT_FALSE(os::WideToUtf8(WideString{static_cast<WCHAR>(0xD800)}, &narrow));
  EXPECT_FALSE(os::WideToUtf8(WideString{static_cast<WCHAR>(0xDC00), WIDE('a')}, &narrow));
}

}  // namespace
