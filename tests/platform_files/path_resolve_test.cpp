/*
 * Checks how Windows paths are split into Linux names and a stream, and that opening and walking
 * still work beyond the usual system limits. The parser is tested from a table; the other two
 * tests build real trees and go through the public os calls, one with a path of over 4096
 * characters, one with more open searches than the soft descriptor limit allows. The last runs in
 * a forked child, which reports through its exit code.
 */
#include "platform/linux/path_resolve.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/seam.h"
#include "tests/support/temp_tree.h"
#include "tests/support/values.h"

namespace {

using os::lnx::WindowsPath;
using test_support::Narrow;

// When `error` is not 0 the fields after it are not compared. `hasStream` is separate from
// `stream` because "\f::$DATA" names a stream whose name is empty.
struct ParseCase {
  const char16_t* path;
  DWORD error;
  bool absolute;
  std::vector<std::string> names;
  bool hasStream;
  std::string stream;
};

// Both slashes separate names, empty names and "." are dropped, and ".." is kept. The type "$DATA"
// may be left out or written in any case; another type is refused.
TEST(ParseWindowsPathTest, SplitsNamesAndStreams) {
  const ParseCase cases[] = {
      {u"\\tmp\\a", 0, true, {"tmp", "a"}, false, ""},
      {u"/tmp/a", 0, true, {"tmp", "a"}, false, ""},
      {u"\\tmp/a\\\\b\\", 0, true, {"tmp", "a", "b"}, false, ""},
      {u"rel\\.\\x", 0, false, {"rel", "x"}, false, ""},
      {u"rel\\..\\x", 0, false, {"rel", "..", "x"}, false, ""},
      {u"\\", 0, true, {}, false, ""},
      {u"\\f:s:$DATA", 0, true, {"f"}, true, "s"},
      {u"\\f:s:$data", 0, true, {"f"}, true, "s"},
      {u"\\f:s", 0, true, {"f"}, true, "s"},
      {u"\\f::$DATA", 0, true, {"f"}, true, ""},
      {u"\\d\\:s:$DATA", 0, true, {"d"}, true, "s"},
      {u"\\f\xE9\\\xD83D\xDE00", 0, true, {"f\xC3\xA9", "\xF0\x9F\x98\x80"}, false, ""},
      {u"", ERROR_PATH_NOT_FOUND, false, {}, false, ""},
      {u"\\a:b\\c", ERROR_INVALID_NAME, false, {}, false, ""},
      {u"\\f:s:$INDEX", ERROR_INVALID_NAME, false, {}, false, ""},
      {u"\\f:", ERROR_INVALID_NAME, false, {}, false, ""},
      {u"\\a*b", ERROR_INVALID_NAME, false, {}, false, ""},
      {u"\\a?b", ERROR_INVALID_NAME, false, {}, false, ""},
      {u"\\a|b", ERROR_INVALID_NAME, false, {}, false, ""},
      {u"\\a\x01", ERROR_INVALID_NAME, false, {}, false, ""},
      // Linux names in their Windows form: forbidden characters and a
      // trailing dot as U+F000 + code, bytes that are not UTF-8 as U+DC00 + byte.
      {u"\\a\uF03Ab\uF05Cc\uF02E\\d\uF020", 0, true, {"a:b\\c.", "d "}, false, ""},
      {u"\\a\xDCFF", 0, true, {"a\xFF"}, false, ""},
      {u"\\f:s\uF03At", 0, true, {"f"}, true, "s:t"},
      {u"\\a\xDC3A", ERROR_NO_UNICODE_TRANSLATION, false, {}, false, ""},  // no byte below 0x80 is carried
      {u"\\a\xD800", ERROR_NO_UNICODE_TRANSLATION, false, {}, false, ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(Narrow(c.path));
    WindowsPath path;
    ASSERT_EQ(os::lnx::ParseWindowsPath(c.path, &path), c.error);
    if (c.error != 0) continue;
    EXPECT_EQ(path.absolute, c.absolute);
    std::vector<std::string> names;
    for (size_t i = 0; i < path.NameCount(); ++i) names.push_back(path.Name(i));
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(path.hasStream, c.hasStream);
    EXPECT_EQ(path.streamName, c.stream);
  }
}

// A chain of directories whose path is far longer than PATH_MAX.
TEST(PathResolveTest, OpensAPathLongerThanPathMax) {
  test_support::TempTree tree;
  const std::string name(200, 'd');
  std::string relative;
  // 25 names of 200 characters and 24 slashes make 5024 characters, while each name stays below
  // the limit of 255.
  for (int i = 0; i < 25; ++i) relative += (i ? "/" : "") + name;
  // Made through descriptors: the full path is too long for mkdir(2).
  int dir = ::open(tree.Path().c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(::mkdirat(dir, name.c_str(), 0755), 0);
    const int next = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY);
    ::close(dir);
    // The parent is closed once the child is open, so one descriptor is held between steps. The
    // check comes after the assignment and catches a failed openat.
    dir = next;
    ASSERT_GE(dir, 0);
  }
  const int file = ::openat(dir, "deep.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "deep", 4), 4);
  ::close(file);
  ::close(dir);

  const WideString path = tree.WinPath(relative + "/deep.txt");
  // Guards the test itself: a shorter path would not reach the case it is for.
  ASSERT_GT(path.size(), 4096u);
  HANDLE handle = os::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE) << os::GetLastError();
  char buffer[16] = {};
  DWORD got = 0;
  ASSERT_TRUE(os::ReadFile(handle, buffer, sizeof(buffer), &got, nullptr));
  EXPECT_EQ(std::string(buffer, got), "deep");
  EXPECT_TRUE(os::CloseHandle(handle));

  EXPECT_EQ(os::GetFileAttributesW(path.c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
  const WideString pattern = tree.WinPath(relative) + u"\\*";
  WIN32_FIND_DATAW data;
  HANDLE find = os::FindFirstFileW(pattern.c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE) << os::GetLastError();
  EXPECT_TRUE(os::FindClose(find));
  // The absent name is not the last one, hence "path not found" and not "file not found".
  const WideString missing = tree.WinPath(relative + "/none/x");
  EXPECT_EQ(os::GetFileAttributesW(missing.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

}  // namespace

namespace {

// A walk holds one directory per level: a tree deeper than the soft limit
// on descriptors still walks, the limit being raised to the hard one.
TEST(PathResolveTest, ADeepWalkRaisesTheDescriptorLimit) {
  test_support::TempTree tree;
  // With the root this makes 201 open searches, well above the soft limit of 64 set below.
  constexpr int kDepth = 200;
  std::string relative;
  for (int i = 0; i < kDepth; ++i) {
    relative += (i ? "/" : "") + std::string("d");
    tree.MakeDirectory(relative);
  }
  // The limit applies to a whole process, so it is lowered in a child. The child leaves through
  // _exit, which skips destructors and so keeps it from removing the parent's tree.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit limit;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 1024) ::_exit(0);  // nothing to raise to
    // Only the soft limit drops; the hard one must stay high for the code under test to raise it
    // again.
    limit.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(10);
    std::vector<HANDLE> open;
    WideString path = tree.WinPath();
    for (int i = 0; i <= kDepth; ++i) {
      WIN32_FIND_DATAW data;
      HANDLE find = os::FindFirstFileW((path + u"\\*").c_str(), &data);
      // The exit code tells the failing call: 20 to 69 for the search, 100 to 199 for the open.
      // The remainder keeps it within 8 bits, so error 4 gives 24 or 104.
      if (find == INVALID_HANDLE_VALUE) ::_exit(static_cast<int>(20 + os::GetLastError() % 50));
      HANDLE entry = os::CreateFileW((path + u"\\").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      if (entry == INVALID_HANDLE_VALUE) ::_exit(static_cast<int>(100 + os::GetLastError() % 100));
      os::CloseHandle(entry);
      // The search stays open while the entry was closed at once, so the number of descriptors in
      // use grows with each level.
      open.push_back(find);
      path += u"\\d";
    }
    for (HANDLE find : open) os::FindClose(find);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code to compare.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
