#include <dirent.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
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

// Whatever order the file system keeps, a directory lists as NTFS lists it:
// "." and "..", then by upper-cased units ('_' after the letters), names
// differing only in case by their exact units.
TEST(FindFileTest, ListsEveryEntryInNtfsOrderWithItsBits) {
  TempTree tree;
  tree.WriteFile("_x", "");
  tree.WriteFile("file", "12345");
  tree.WriteFile("a", "");
  tree.MakeDirectory("dir");
  tree.WriteFile("B", "");
  tree.Symlink("dir", "dirlink");
  tree.WriteFile("A", "");
  tree.Symlink("file", "filelink");
  WIN32_FIND_DATAW data;
  FindGuard find(os::FindFirstFileW((tree.WinPath() + u"\\*").c_str(), &data));
  ASSERT_NE(find.get(), INVALID_HANDLE_VALUE) << os::GetLastError();
  std::vector<std::string> names;
  do {
    const std::string name = Narrow(data.cFileName);
    names.push_back(name);
    const uint64_t size = static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
    if (name == "file") {
      EXPECT_EQ(data.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
      EXPECT_EQ(size, 5u);
      EXPECT_EQ(data.dwReserved0, 0u);
    } else if (name == "dir" || name == "." || name == "..") {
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
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  const std::vector<std::string> ntfsOrder = {".", "..", "A", "a", "B", "dir", "dirlink", "file", "filelink", "_x"};
  EXPECT_EQ(names, ntfsOrder);
  EXPECT_NE(ReaddirOrder(tree.Path()), ntfsOrder) << "the file system's own order shows nothing";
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


// Runs `body` in a child process and gives its exit code (the child reports
// what went wrong on stderr): for what changes the process, its credentials
// or its descriptor limit.
int InChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

int Failed(const char* what, DWORD error = 0) {
  std::fprintf(stderr, "%s (error %u)\n", what, static_cast<unsigned>(error));
  return 1;
}

// A directory the pass cannot read fails the listing of a file whose names
// it would hold, and of every file with several names after it (one of them
// may be written already as a file of its own): never a list that lacks
// them. Root reads any directory, so the lister is another user.
TEST(LinkNamesScanTest, ADirectoryThatCannotBeReadFailsTheListing) {
  TempTree tree;
  tree.MakeDirectory("src/locked");
  tree.WriteFile("src/a", "shared");
  tree.HardLink("src/a", "src/locked/b");
  tree.WriteFile("src/x", "other");
  tree.HardLink("src/x", "src/y");
  constexpr uid_t kNobody = 65534;
  for (const char* path : {"", "src", "src/locked", "src/locked/b", "src/x"}) {
    ASSERT_EQ(::lchown(tree.Path(path).c_str(), kNobody, kNobody), 0) << path;
  }
  ASSERT_EQ(::chmod(tree.Path("src/locked").c_str(), 0), 0);
  const int result = InChild([&] {
    const gid_t group = kNobody;
    if (::setgroups(1, &group) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      return Failed("credentials not taken");
    }
    WIN32_FIND_DATAW data;
    FindGuard walk(os::FindFirstFileW((tree.WinPath("src") + u"\\*").c_str(), &data));
    if (walk.get() == INVALID_HANDLE_VALUE) return Failed("src not listed", os::GetLastError());
    std::vector<WCHAR> buffer(0x7FFF);
    for (const char* name : {"src/a", "src/x"}) {
      DWORD length = 0x7FFF;
      HANDLE names = os::FindFirstFileNameW(tree.WinPath(name).c_str(), 0, &length, buffer.data());
      if (names != INVALID_HANDLE_VALUE) {
        os::FindClose(names);
        return Failed(name);
      }
      if (os::GetLastError() != ERROR_ACCESS_DENIED) return Failed(name, os::GetLastError());
    }
    return 0;
  });
  EXPECT_EQ(result, 0) << "names listed without those of the unreadable directory";
  ASSERT_EQ(::chmod(tree.Path("src/locked").c_str(), 0755), 0);
}

size_t OpenDescriptors() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) count += entry.exists() ? 1 : 0;
  return count;
}

// A walk keeps a few directories open however deep it goes: a chain of 200
// enumerations open at once, an entry opened at each level, and each
// enumeration taken up again on the way back, under a hard limit of 64
// descriptors (that a raise cannot lift).
TEST(EnumerationDescriptorsTest, ADeepWalkKeepsFewDescriptorsOpen) {
  TempTree tree;
  constexpr int kDepth = 200;
  std::string relative;
  for (int i = 0; i < kDepth; ++i) {
    relative += (i ? "/" : "") + std::string("d");
    tree.MakeDirectory(relative);
    tree.WriteFile(relative + "/file", "x");
  }
  const int result = InChild([&] {
    const size_t before = OpenDescriptors();
    const struct rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return Failed("limit not set");
    std::vector<HANDLE> open;
    WideString path = tree.WinPath();
    WIN32_FIND_DATAW data;
    for (int i = 0; i <= kDepth; ++i) {
      HANDLE find = os::FindFirstFileW((path + u"\\*").c_str(), &data);
      if (find == INVALID_HANDLE_VALUE) return Failed("enumeration not opened", os::GetLastError());
      open.push_back(find);
      if (i > 0) {
        FileHandle entry(files_test::OpenEntry(path + u"\\file"));
        if (!entry.valid()) return Failed("entry not opened", os::GetLastError());
      }
      path += u"\\d";
    }
    // One descriptor per directory kept open, and the kept ones are few.
    if (OpenDescriptors() > before + os::lnx::kEnumeratedDirectoriesKept + 4) return Failed("too many open");
    while (!open.empty()) {
      while (os::FindNextFileW(open.back(), &data)) {
      }
      if (os::GetLastError() != ERROR_NO_MORE_FILES) return Failed("enumeration not taken up", os::GetLastError());
      os::FindClose(open.back());
      open.pop_back();
    }
    return 0;
  });
  EXPECT_EQ(result, 0);
}

// A directory closed while deeper ones were in use is opened again only if
// it is still the directory the enumeration listed: one put in its place
// fails the enumeration, never lists in its stead.
TEST(EnumerationDescriptorsTest, ADirectoryReplacedUnderTheWalkFailsItsEnumeration) {
  TempTree tree;
  std::string relative = "top";
  for (size_t i = 0; i <= os::lnx::kEnumeratedDirectoriesKept + 1; ++i) {
    tree.MakeDirectory(relative);
    relative += "/d";
  }
  tree.WriteFile("top/later", "x");
  WIN32_FIND_DATAW data;
  FindGuard root(os::FindFirstFileW((tree.WinPath() + u"\\*").c_str(), &data));
  std::vector<std::unique_ptr<FindGuard>> open;
  WideString path = tree.WinPath("top");
  for (size_t i = 0; i <= os::lnx::kEnumeratedDirectoriesKept + 1; ++i) {
    open.push_back(std::make_unique<FindGuard>(os::FindFirstFileW((path + u"\\*").c_str(), &data)));
    ASSERT_NE(open.back()->get(), INVALID_HANDLE_VALUE) << os::GetLastError();
    path += u"\\d";
  }
  ASSERT_EQ(::rename(tree.Path("top").c_str(), tree.Path("moved").c_str()), 0);
  tree.MakeDirectory("top");
  tree.WriteFile("top/later", "another");
  EXPECT_FALSE(os::FindNextFileW(open.front()->get(), &data));
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // Opened again through ".." of the one below it as that one closes, as a
  // walk closes them, it is the directory it was, wherever that went.
  while (open.size() > 1) open.pop_back();
  EXPECT_TRUE(os::FindNextFileW(open.front()->get(), &data)) << os::GetLastError();
}

}  // namespace
