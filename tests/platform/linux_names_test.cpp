/*
 * Checks how Linux names, which are bytes, turn into Windows names, which are 16-bit units, and
 * back. A character that Windows forbids moves to U+F000 plus its code, and a byte that is not
 * valid UTF-8 becomes the unit 0xDC00 plus the byte, so both can be undone. The name tests convert
 * one name at a time; the path tests apply the same mapping to each name between separators.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/linux_names.h"

namespace {

struct NameCase {
  const char* what;
  std::string linuxName;
  WideString windowsName;
};

// Both directions of every case: the Windows form, and the same bytes back.
TEST(LinuxNamesTest, EveryLinuxNameHasAWindowsFormThatGivesItBack) {
  // A dot or space moves only at the end of a name: in "a.." the last dot becomes U+F02E, after
  // which the first one no longer ends the name. Likewise U+F02E inside a name comes back as
  // itself.
  const NameCase cases[] = {
      {"plain", "readme.txt", WIDE("readme.txt")},
      {"UTF-8", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", WIDE("\u00E9t\u00E9 \U0001F600")},
      {"colon", "std::vector.3", WIDE("std\uF03A\uF03Avector.3")},
      {"every forbidden character", "\\:*?\"<>|", WIDE("\uF05C\uF03A\uF02A\uF03F\uF022\uF03C\uF03E\uF07C")},
      {"control characters", "a\x01\x1F", WIDE("a\uF001\uF01F")},
      {"trailing dot", "name.", WIDE("name\uF02E")},
      {"trailing space", "name ", WIDE("name\uF020")},
      {"only the last dot", "a..", WIDE("a.\uF02E")},
      {"dots inside stay", "a.b c", WIDE("a.b c")},
      {"three dots", "...", WIDE("..\uF02E")},
      {"the directory itself", ".", WIDE(".")},
      {"its parent", "..", WIDE("..")},
      {"Latin-1 byte", "caf\xE9", WIDE("caf\xDCE9")},
      {"truncated sequence", "\xC3", WIDE("\xDCC3")},
      {"overlong slash", "\xC0\xAF", WIDE("\xDCC0\xDCAF")},
      {"encoded surrogate", "\xED\xA0\x80", WIDE("\xDCED\xDCA0\xDC80")},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", WIDE("\xDCF4\xDC90\xDC80\xDC80")},
      {"invalid byte before a trailing dot", "\xFF.", WIDE("\xDCFF\uF02E")},
      {"private-use character inside a name", "a\xEF\x80\xAE" "b", WIDE("a\uF02Eb")},
      {"private-use character that stands for nothing", "\xEF\x81\x81", WIDE("\uF041")},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(os::WindowsNameFromLinux(c.linuxName), c.windowsName) << c.what;
    std::string back;
    ASSERT_TRUE(os::LinuxNameFromWindows(c.windowsName, &back)) << c.what;
    EXPECT_EQ(back, c.linuxName) << c.what;
  }
}

// The one ambiguity: a Linux name that already holds a private-use character
// standing for a forbidden one comes back as that character.
TEST(LinuxNamesTest, APrivateUseCharacterAlreadyPresentComesBackAsWhatItStandsFor) {
  // The bytes EF 80 BA are U+F03A in UTF-8. The literal is split so that b is not read as one more
  // digit of the hex escape.
  const std::string withPrivate = "a\xEF\x80\xBA" "b";  // "a" U+F03A "b"
  const WideString windows = os::WindowsNameFromLinux(withPrivate);
  EXPECT_EQ(windows, WIDE("a\uF03Ab"));
  std::string back;
  ASSERT_TRUE(os::LinuxNameFromWindows(windows, &back));
  EXPECT_EQ(back, "a:b");
  ASSERT_TRUE(os::LinuxNameFromWindows(WIDE("x\uF02E"), &back));
  EXPECT_EQ(back, "x.");
}

TEST(LinuxNamesTest, PathsConvertNameByName) {
  std::string back;
  // U+F02E ends a name here because a separator follows, so it gives a dot. U+F05C gives a
  // backslash that belongs to the name.
  ASSERT_TRUE(os::LinuxNameFromWindows(WIDE("dir\uF02E\\a\uF05Cb/c\uF020"), &back));
  EXPECT_EQ(back, "dir.\\a\\b/c ") << "a name ends at a separator";
}

// Symbolic link targets: '/' and '\\' trade places with each name mapped.
TEST(LinuxNamesTest, PathsGoNameByNameBothWays) {
  const struct {
    std::string linuxPath;
    WideString windowsPath;
  } cases[] = {
      {"../a:b/c\\d", WIDE("..\\a\uF03Ab\\c\uF05Cd")},
      {"/abs/dot.", WIDE("\\abs\\dot\uF02E")},
      {"bad\xFF/x", WIDE("bad\xDCFF\\x")},
      {"", WIDE("")},
      {"a//b/", WIDE("a\\\\b\\")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os::WindowsPathFromLinux(c.linuxPath), c.windowsPath) << c.linuxPath;
    std::string back;
    ASSERT_TRUE(os::LinuxPathFromWindows(c.windowsPath, &back)) << c.linuxPath;
    EXPECT_EQ(back, c.linuxPath);
  }
}

TEST(LinuxNamesTest, UnitsWithoutALinuxFormAreRefused) {
  // Only 0xDC80 to 0xDCFF stand for bytes, as bytes below 0x80 are always valid UTF-8; 0xDC7F and
  // 0xDD00 lie just outside that range. The others are halves of surrogate pairs without their
  // partner.
  const WideString refused[] = {WIDE("\xD800"), WIDE("a\xDC00"), WIDE("\xDC7F"), WIDE("\xDD00"), WIDE("x\xD83D")};
  for (const WideString& name : refused) {
    std::string back;
    EXPECT_FALSE(os::LinuxNameFromWindows(name, &back)) << static_cast<unsigned>(name.back());
  }
}

}  // namespace
