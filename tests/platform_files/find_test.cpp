/*
 * Checks the directory listing and the search for hard link names, both of which return a first
 * result at once, go on until a call fails with an end code, and are closed with FindClose. The
 * listing is compared with readdir. The link search draws on a directory listing that is open at
 * the time: it gives the names met there and, where these do not suffice, makes one pass over the
 * outermost listed directory. ScanOutermostDirectoryOnce returns true when it makes that pass
 * itself, so the tests use it to see whether the pass had already been made.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/enumeration_state.h"
#include "platform/seam.h"
#include "tests/platform_files/file_handle.h"
#include "tests/support/temp_tree.h"
#include "tests/support/values.h"

namespace {

using files_test::FileHandle;
using test_support::Narrow;
using test_support::TempTree;

// Keeps the order of readdir, with "." and ".." included, because the listing is expected to match
// it unsorted.
std::vector<std::string> ReaddirOrder(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  while (dirent* e = ::readdir(dir)) names.push_back(e->d_name);
  ::closedir(dir);
  return names;
}

// Ends a search when the scope is left, also after a failed ASSERT. Search handles need FindClose,
// so FileHandle, which calls CloseHandle, does not serve here.
class FindGuard {
 public:
  explicit FindGuard(HANDLE h) : h_(h) {}
  ~FindGuard() {
    if (h_ != INVALID_HANDLE_VALUE) os::FindClose(h_);
  }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

TEST(FindFileTest, ListsEveryEntryInFileSystemOrderWithItsBits) {
  TempTree tree;
  tree.WriteFile("file", "12345");
  tree.MakeDirectory("dir");
  tree.Symlink("dir", "dirlink");
  tree.Symlink("file", "filelink");
  WIN32_FIND_DATAW data;
  // The first entry is already in data when this returns, hence the do-while loop below.
  FindGuard find(os::FindFirstFileW((tree.WinPath() + u"\\*").c_str(), &data));
  ASSERT_NE(find.get(), INVALID_HANDLE_VALUE) << os::GetLastError();
  std::vector<std::string> names;
  do {
    const std::string name = Narrow(data.cFileName);
    names.push_back(name);
    // Widened before the shift, as shifting a 32-bit value by 32 is undefined.
    const uint64_t size = static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
    if (name == "file") {
      EXPECT_EQ(data.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
      EXPECT_EQ(size, 5u);
      EXPECT_EQ(data.dwReserved0, 0u);
    } else if (name == "dir" || name == "." || name == "..") {
      // Tests the one bit and not the whole value, because ".." lies outside the tree and may
      // carry other bits.
      EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY)) << name;
      EXPECT_EQ(size, 0u);
    } else if (name == "dirlink") {
      EXPECT_EQ(data.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY));
      EXPECT_EQ(data.dwReserved0, IO_REPARSE_TAG_SYMLINK);
    } else if (name == "filelink") {
      EXPECT_EQ(data.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT));
      EXPECT_EQ(data.dwReserved0, IO_REPARSE_TAG_SYMLINK);
      EXPECT_EQ(size, 0u);
    }
  } while (os::FindNextFileW(find.get(), &data));
  // Tells a listing that reached its end from one that broke off. Nothing may call the seam
  // between the loop and this line.
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_EQ(names, ReaddirOrder(tree.Path()));
  EXPECT_FALSE(os::FindNextFileW(find.get(), &data));
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
}

TEST(FindFileTest, FailuresGiveTheWindowsCodes) {
  TempTree tree;
  tree.WriteFile("file", "");
  WIN32_FIND_DATAW data;
  // A missing directory is a missing path, since it is the parent in the pattern. A pattern other
  // than a bare star is refused instead of listing everything.
  struct Case {
    WideString pattern;
    DWORD error;
  } cases[] = {
      {tree.WinPath("missing") + u"\\*", ERROR_PATH_NOT_FOUND},
      {tree.WinPath("missing/deeper") + u"\\*", ERROR_PATH_NOT_FOUND},
      {tree.WinPath("file") + u"\\*", ERROR_DIRECTORY},
      {tree.WinPath() + u"\\*.txt", ERROR_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os::FindFirstFileW(c.pattern.c_str(), &data), INVALID_HANDLE_VALUE) << Narrow(c.pattern);
    EXPECT_EQ(os::GetLastError(), c.error) << Narrow(c.pattern);
  }
  EXPECT_FALSE(os::FindClose(INVALID_HANDLE_VALUE));
  EXPECT_FALSE(os::FindNextFileW(reinterpret_cast<HANDLE>(0x42), &data));
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// Names that Windows cannot hold come through the listing unrenamed, and
// their open fails with a clear code.
// Names Windows cannot hold are listed in the form that gives them back, and
// that form opens them.
TEST(FindFileTest, NamesWindowsCannotHoldAreListedAndOpenInTheirWindowsForm) {
  TempTree tree;
  tree.WriteFile("bad\xFF", "");
  tree.WriteFile("a:b", "");
  tree.WriteFile("q?", "");
  tree.WriteFile("dot.", "");
  const std::u16string expected[] = {u"bad\xDCFF", u"a\uF03A" u"b", u"q\uF03F", u"dot\uF02E"};
  WIN32_FIND_DATAW data;
  FindGuard find(os::FindFirstFileW((tree.WinPath() + u"\\*").c_str(), &data));
  std::vector<WideString> names;
  // Each name is copied out before the next call overwrites data.
  do names.emplace_back(data.cFileName);
  while (os::FindNextFileW(find.get(), &data));
  for (const std::u16string& listed : expected) {
    SCOPED_TRACE(Narrow(listed));
    EXPECT_NE(std::find(names.begin(), names.end(), listed), names.end());
    // Uses the listed units as they are, the way a program that walks the tree would.
    FileHandle file(files_test::OpenEntry(tree.WinPath() + u"\\" + listed));
    EXPECT_TRUE(file.valid());
  }
  FileHandle bare(files_test::OpenEntry(tree.WinPath() + u"\\q?"));
  EXPECT_FALSE(bare.valid()) << "a character Windows refuses is refused as it is";
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
}

// Gives the names in the order the search delivers them, or none if it cannot start. On the way it
// checks the lengths, the end code and the closing.
std::vector<WideString> NamesOf(const WideString& path) {
  std::vector<WideString> names;
  std::vector<WCHAR> buffer(0x7FFF);
  DWORD length = 0x7FFF;
  HANDLE find = os::FindFirstFileNameW(path.c_str(), 0, &length, buffer.data());
  if (find == INVALID_HANDLE_VALUE) return names;
  names.emplace_back(buffer.data());
  // On success the length leaves out the terminator; when the buffer is too small it includes it,
  // as SmallBuffersAndMissingFiles checks.
  EXPECT_EQ(length, names.back().size());
  for (;;) {
    // The call takes the capacity in this variable and returns the length in it. Without the
    // reset, the next name would have just the room of the one before.
    length = 0x7FFF;
    if (!os::FindNextFileNameW(find, &length, buffer.data())) break;
    names.emplace_back(buffer.data());
  }
  // This search ends with its own code, not with the ERROR_NO_MORE_FILES of a directory listing.
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
  EXPECT_TRUE(os::FindClose(find));
  return names;
}

class LinkNamesTest : public ::testing::Test {
 protected:
  // One file has four names: three at different depths below src and one beside it, so a search
  // bounded by src must find exactly three.
  void SetUp() override {
    tree.MakeDirectory("src");
    tree.MakeDirectory("src/sub");
    tree.MakeDirectory("src/sub/deeper");
    tree.WriteFile("src/a", "shared");
    tree.HardLink("src/a", "src/sub/b");
    tree.HardLink("src/a", "src/sub/deeper/c");
    tree.HardLink("src/a", "outside");
    tree.WriteFile("src/single", "one");
  }
  WideString Name(const std::string& relative) { return tree.WinPath(relative); }
  TempTree tree;
};

TEST_F(LinkNamesTest, ThreeNamesInsideTheTreeAndNoneOutside) {
  WIN32_FIND_DATAW data;
  // Stays open during the search and makes src its bound. It has delivered just its first entry,
  // so the names in the subdirectories can come only from the pass.
  FindGuard walk(os::FindFirstFileW((Name("src") + u"\\*").c_str(), &data));
  ASSERT_NE(walk.get(), INVALID_HANDLE_VALUE);
  std::vector<WideString> names = NamesOf(Name("src/sub/b"));
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], Name("src/sub/b"));  // the name asked for comes first
  // The order after the first name is not fixed, so both lists are sorted.
  std::sort(names.begin(), names.end());
  std::vector<WideString> expected{Name("src/a"), Name("src/sub/b"), Name("src/sub/deeper/c")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  // The pass was made, once for the build.
  EXPECT_FALSE(os::lnx::ScanOutermostDirectoryOnce());
}

TEST_F(LinkNamesTest, AFileWithOneLinkCostsNoPass) {
  WIN32_FIND_DATAW data;
  FindGuard walk(os::FindFirstFileW((Name("src") + u"\\*").c_str(), &data));
  // A link count of 1 already says that there is no other name to look for.
  EXPECT_EQ(NamesOf(Name("src/single")), std::vector<WideString>{Name("src/single")});
  EXPECT_TRUE(os::lnx::ScanOutermostDirectoryOnce());  // not made before
}

TEST_F(LinkNamesTest, NamesMetByTheEnumerationNeedNoPass) {
  TempTree flat;
  flat.WriteFile("x", "");
  flat.HardLink("x", "y");
  WIN32_FIND_DATAW data;
  FindGuard walk(os::FindFirstFileW((flat.WinPath() + u"\\*").c_str(), &data));
  // Runs the listing to its end, so that both names have been met; they account for the link count
  // of 2. The handle stays open for the search.
  while (os::FindNextFileW(walk.get(), &data)) {
  }
  std::vector<WideString> names = NamesOf(flat.WinPath("y"));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<WideString>{flat.WinPath("x"), flat.WinPath("y")}));
  EXPECT_TRUE(os::lnx::ScanOutermostDirectoryOnce());
}

TEST_F(LinkNamesTest, WithoutAnEnumerationOnlyTheOwnName) {
  EXPECT_EQ(NamesOf(Name("src/a")), std::vector<WideString>{Name("src/a")});
  // False here because no directory is being listed, so there is nothing to scan.
  EXPECT_FALSE(os::lnx::ScanOutermostDirectoryOnce());
}

TEST_F(LinkNamesTest, SmallBuffersAndMissingFiles) {
  const WideString path = Name("src/single");
  DWORD length = 3;
  WCHAR small[3];
  EXPECT_EQ(os::FindFirstFileNameW(path.c_str(), 0, &length, small), INVALID_HANDLE_VALUE);
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(length, path.size() + 1);

  WIN32_FIND_DATAW data;
  FindGuard walk(os::FindFirstFileW((Name("src") + u"\\*").c_str(), &data));
  std::vector<WCHAR> buffer(0x7FFF);
  length = 0x7FFF;
  HANDLE find = os::FindFirstFileNameW(Name("src/a").c_str(), 0, &length, buffer.data());
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  length = 3;
  // The failed call must not use up the name. Of the three names inside src one has been given, so
  // exactly two more calls succeed before the end.
  EXPECT_FALSE(os::FindNextFileNameW(find, &length, small));
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_GT(length, 3u);
  length = 0x7FFF;
  EXPECT_TRUE(os::FindNextFileNameW(find, &length, buffer.data()));  // the same name, not skipped
  length = 0x7FFF;
  EXPECT_TRUE(os::FindNextFileNameW(find, &length, buffer.data()));
  length = 0x7FFF;
  EXPECT_FALSE(os::FindNextFileNameW(find, &length, buffer.data()));
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
  EXPECT_TRUE(os::FindClose(find));

  length = 0x7FFF;
  EXPECT_EQ(os::FindFirstFileNameW(Name("src/none").c_str(), 0, &length, buffer.data()), INVALID_HANDLE_VALUE);
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
