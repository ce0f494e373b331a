/*
 * Checks that the Windows file calls of the seam give Windows answers for Linux files: open
 * errors, sequential reads, sizes, times, attributes, symbolic link data and access rights. Each
 * FilesTest fills a new temporary tree in SetUp, opens entries in it, mostly through OpenEntry,
 * and leaves the closing to FileHandle. What comes back is compared with fixed values or with what
 * the Linux calls report. Error codes are read straight after the call that failed, because a
 * later call may replace them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "platform/linux/file_attributes.h"
#include "platform/seam.h"
#include "tests/platform_files/file_handle.h"
#include "tests/support/temp_tree.h"
#include "tests/support/values.h"

namespace {

using files_test::FileHandle;
using files_test::OpenEntry;
using test_support::Bytes;
using test_support::TempTree;

// Reads to the end in small pieces, so the file position has to advance correctly between calls:
// with the default chunk, the 11 bytes of "hello world" take several reads. The end is a
// successful read of zero bytes. As got is cleared before each call, a failing read that leaves it
// alone also ends the loop.
std::string ReadAll(HANDLE handle, DWORD chunk = 3) {
  std::string out;
  std::vector<char> buffer(chunk);
  for (;;) {
    DWORD got = 0;
    EXPECT_TRUE(os::ReadFile(handle, buffer.data(), chunk, &got, nullptr)) << os::GetLastError();
    if (got == 0) return out;
    out.append(buffer.data(), got);
  }
}

// A failed query is recorded without ending the test; the structure starts zeroed, so the caller
// never compares uninitialized memory.
FILE_BASIC_INFO BasicInfo(HANDLE handle) {
  FILE_BASIC_INFO info{};
  EXPECT_TRUE(os::GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof(info)))
      << os::GetLastError();
  return info;
}


class FilesTest : public ::testing::Test {
 protected:
  // The three links cover a relative target, an absolute one that is a directory, and one that
  // does not exist. Tests lean on these exact contents, such as the 11 bytes of file.txt and the
  // missing write bits of "readonly".
  void SetUp() override {
    tree.WriteFile("file.txt", "hello world");
    tree.WriteFile("empty", "");
    tree.WriteFile("readonly", "r", 0444);
    tree.MakeDirectory("dir");
    tree.Symlink("file.txt", "rel-link");
    tree.Symlink(tree.Path("dir"), "abs-dir-link");
    tree.Symlink("missing", "broken-link");
  }
  // googletest builds a new fixture for each test, so a mode changed in one does not reach
  // another. As a member it also outlives the handles that a test body opens.
  TempTree tree;
};

TEST_F(FilesTest, ReadsAFileSequentiallyWithItsSize) {
  FileHandle file(OpenEntry(tree.WinPath("file.txt")));
  ASSERT_TRUE(file.valid()) << os::GetLastError();
  LARGE_INTEGER size{};
  ASSERT_TRUE(os::GetFileSizeEx(file.get(), &size));
  EXPECT_EQ(size.QuadPart, 11);
  // Asking for the basic information between reads keeps the position.
  char first[5];
  DWORD part = 0;
  ASSERT_TRUE(os::ReadFile(file.get(), first, sizeof(first), &part, nullptr));
  EXPECT_EQ(std::string(first, part), "hello");
  BasicInfo(file.get());
  EXPECT_EQ(ReadAll(file.get()), " world");
  // Starts at a value other than 0, so the zero checked below must come from the call.
  DWORD got = 7;
  char byte;
  EXPECT_TRUE(os::ReadFile(file.get(), &byte, 1, &got, nullptr));
  EXPECT_EQ(got, 0u);  // at the end: success with nothing read
}

TEST_F(FilesTest, ForwardSlashesAndTheRootEntryForm) {
  WideString forward;
  ASSERT_TRUE(os::Utf8ToWide(tree.Path("file.txt"), &forward));
  FileHandle file(OpenEntry(forward));
  EXPECT_TRUE(file.valid());
  // The root entry is opened as its path and one backslash.
  FileHandle root(OpenEntry(tree.WinPath() + u"\\"));
  ASSERT_TRUE(root.valid()) << os::GetLastError();
  EXPECT_EQ(BasicInfo(root.get()).FileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  LARGE_INTEGER size{};
  ASSERT_TRUE(os::GetFileSizeEx(root.get(), &size));
  // A directory has size 0 here, whatever size Linux gives for it.
  EXPECT_EQ(size.QuadPart, 0);
  // A source root that is a link to a directory is that directory, as the
  // listing of "root\*" shows its content.
  FileHandle linked(OpenEntry(tree.WinPath("abs-dir-link") + u"\\"));
  ASSERT_TRUE(linked.valid()) << os::GetLastError();
  // No reparse bit, although OpenEntry asks for the link itself: the trailing backslash selects
  // the directory behind it. Without the backslash the same link shows both bits, as
  // AttributeBitsOfEachKind checks.
  EXPECT_EQ(BasicInfo(linked.get()).FileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
}

struct OpenErrorCase {
  const char* name;
  std::string relative;
  DWORD flags;
  DWORD creation;
  DWORD error;
};

TEST_F(FilesTest, OpenFailuresGiveTheWindowsCodes) {
  // A missing last name and a missing parent have different Windows codes, while Linux reports
  // ENOENT for both. A plain file used as a parent counts as a missing path too.
  const OpenErrorCase cases[] = {
      {"missing file", "nothing", FILE_FLAG_BACKUP_SEMANTICS, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {"missing parent", "nodir/x", FILE_FLAG_BACKUP_SEMANTICS, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
      {"file as parent", "file.txt/x", FILE_FLAG_BACKUP_SEMANTICS, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
      {"directory without backup semantics", "dir", 0, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {"broken link followed", "broken-link", FILE_FLAG_BACKUP_SEMANTICS, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {"creating", "new", 0, CREATE_NEW, ERROR_NOT_SUPPORTED},
      {"stream of a plain file", "file.txt:s:$DATA", 0, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
  };
  for (const OpenErrorCase& c : cases) {
    // Clears the code of the case before. Neighbouring cases expect the same code, so an open that
    // failed without setting one could otherwise pass.
    os::SetLastError(0);
    HANDLE handle = os::CreateFileW(tree.WinPath(c.relative).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    c.creation, c.flags, nullptr);
    // Closes the handle should an open succeed against expectation; an invalid one is left alone.
    FileHandle owned(handle);
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE) << c.name;
    EXPECT_EQ(os::GetLastError(), c.error) << c.name;
  }
  // Linux would allow the star in a name, but an unmapped forbidden character is an invalid name
  // and not merely a missing file.
  HANDLE bad = os::CreateFileW(u"\\tmp\\a*b", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(bad, INVALID_HANDLE_VALUE);
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
}

TEST_F(FilesTest, CallsOnABadHandleFail) {
  // No open gave out this value, so the call has to report it as invalid and not use it.
  HANDLE bogus = reinterpret_cast<HANDLE>(0x1234);
  LARGE_INTEGER size;
  EXPECT_FALSE(os::GetFileSizeEx(bogus, &size));
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  DWORD got;
  char byte;
  EXPECT_FALSE(os::ReadFile(INVALID_HANDLE_VALUE, &byte, 1, &got, nullptr));
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(FilesTest, BasicInformationOfAPlainFile) {
  struct statx st;
  // Taken without reading the file before the comparison, as a read could move the access time.
  // The link flag makes no difference for a plain file.
  ASSERT_EQ(::statx(AT_FDCWD, tree.Path("file.txt").c_str(), AT_SYMLINK_NOFOLLOW, STATX_ALL, &st), 0);
  FileHandle file(OpenEntry(tree.WinPath("file.txt")));
  const FILE_BASIC_INFO info = BasicInfo(file.get());
  EXPECT_EQ(info.FileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
  const auto ft = [](const struct statx_timestamp& t) { return os::lnx::FileTimeFromUnix(t.tv_sec, t.tv_nsec); };
  EXPECT_EQ(info.LastWriteTime.QuadPart, ft(st.stx_mtime));
  EXPECT_EQ(info.LastAccessTime.QuadPart, ft(st.stx_atime));
  EXPECT_EQ(info.ChangeTime.QuadPart, ft(st.stx_ctime));
  // Not every file system records a birth time. The mask tells whether statx supplied one; if not,
  // the last write time is expected in its place.
  EXPECT_EQ(info.CreationTime.QuadPart, (st.stx_mask & STATX_BTIME) ? ft(st.stx_btime) : ft(st.stx_mtime));
  FILE_BASIC_INFO small;
  // The structure takes 40 bytes: four 8-byte times and 4 bytes of attributes, padded to a
  // multiple of 8. One byte less must be refused.
  EXPECT_FALSE(os::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &small, 39));
}

TEST(FileTimeTest, ConvertsFromTheUnixEpoch) {
  // File times count units of 100 ns from 1601. The Unix epoch lies 11644473600 seconds later,
  // which times 10000000 is this number.
  EXPECT_EQ(os::lnx::FileTimeFromUnix(0, 0), 116444736000000000);
  // One second adds 10000000 units; 999 ns adds 9 whole units, and the remaining 99 ns are
  // dropped.
  EXPECT_EQ(os::lnx::FileTimeFromUnix(1, 999), 116444736010000009);
  // One second before 1601 would be negative, so the result stops at 0.
  EXPECT_EQ(os::lnx::FileTimeFromUnix(-11644473601, 0), 0);
}

TEST_F(FilesTest, AttributeBitsOfEachKind) {
  const int hole = ::open(tree.Path("sparse").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(hole, 0);
  // One byte written at offset 1 MiB leaves a hole before it, which makes the file sparse.
  ASSERT_EQ(::pwrite(hole, "x", 1, 1 << 20), 1);
  ::close(hole);
  // A link shows the directory bit when its target is a directory, so the target's kind matters
  // even though the link itself is opened. A broken link has no target to ask and shows the
  // reparse bit alone. The empty file must not count as sparse.
  struct Case {
    std::string relative;
    DWORD attributes;
  } cases[] = {
      {"file.txt", FILE_ATTRIBUTE_ARCHIVE},
      {"readonly", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY},
      {"dir", FILE_ATTRIBUTE_DIRECTORY},
      {"rel-link", FILE_ATTRIBUTE_REPARSE_POINT},
      {"abs-dir-link", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY},
      {"broken-link", FILE_ATTRIBUTE_REPARSE_POINT},
      {"sparse", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_SPARSE_FILE},
      {"empty", FILE_ATTRIBUTE_ARCHIVE},
  };
  for (const Case& c : cases) {
    FileHandle file(OpenEntry(tree.WinPath(c.relative)));
    ASSERT_TRUE(file.valid()) << c.relative << " " << os::GetLastError();
    EXPECT_EQ(BasicInfo(file.get()).FileAttributes, c.attributes) << c.relative;
    EXPECT_EQ(os::GetFileAttributesW(tree.WinPath(c.relative).c_str()), c.attributes) << c.relative;
  }
  // Comes after the loop, which expects "dir" without the read-only bit. Mode 0555 has no write
  // bit for anyone.
  ASSERT_EQ(::chmod(tree.Path("dir").c_str(), 0555), 0);
  EXPECT_EQ(os::GetFileAttributesW(tree.WinPath("dir").c_str()),
            static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(os::GetFileAttributesW(tree.WinPath("nothing").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(FilesTest, ALinkOpensAsItselfAndIsNeverFollowed) {
  FileHandle link(OpenEntry(tree.WinPath("rel-link")));
  ASSERT_TRUE(link.valid()) << os::GetLastError();
  LARGE_INTEGER size{};
  ASSERT_TRUE(os::GetFileSizeEx(link.get(), &size));
  // Linux would give the length of the target text, 8 for "file.txt"; the Windows size of a link
  // is 0.
  EXPECT_EQ(size.QuadPart, 0);
  char byte;
  // Starts at 5 to show that a failing read clears the count too.
  DWORD got = 5;
  EXPECT_FALSE(os::ReadFile(link.get(), &byte, 1, &got, nullptr));
  EXPECT_EQ(got, 0u);
  // A broken link opens too.
  FileHandle broken(OpenEntry(tree.WinPath("broken-link")));
  EXPECT_TRUE(broken.valid());
  // Without FILE_FLAG_OPEN_REPARSE_POINT the target opens.
  FileHandle target(os::CreateFileW(tree.WinPath("rel-link").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  ASSERT_TRUE(target.valid());
  EXPECT_EQ(ReadAll(target.get()), "hello world");
}

// Fills the buffer with 0xEE beforehand so that bytes the call did not write can be told from
// zeros. Callers read the last error after this returns, so no other seam call may follow the
// query here.
std::vector<uint8_t> ReparseOf(HANDLE handle, DWORD size, BOOL* ok, DWORD* returned) {
  std::vector<uint8_t> buffer(size, 0xEE);
  *returned = 12345;
  *ok = os::DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(), size, returned, nullptr);
  return buffer;
}

// Low byte first, as the reparse buffer stores its text: U+00E9 becomes E9 00.
std::vector<uint8_t> Utf16Bytes(const std::u16string& text) {
  std::vector<uint8_t> out;
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

TEST_F(FilesTest, SymlinkReparseBuffersByteForByte) {
  // The accented letter takes two bytes in UTF-8 but one UTF-16 unit, so lengths taken from the
  // Linux text would be wrong: 11 bytes there, 10 units here.
  tree.Symlink("sub/t\xC3\xA9.txt", "nested-link");
  struct Case {
    std::string link;
    std::u16string target;
    // 1 marks a relative target, 0 an absolute one.
    uint32_t flags;
  } cases[] = {
      {"nested-link", u"sub\\t\xE9.txt", 1},
      {"abs-dir-link", test_support::WinPathOf(tree.Path("dir")), 0},
  };
  for (const Case& c : cases) {
    FileHandle link(OpenEntry(tree.WinPath(c.link)));
    ASSERT_TRUE(link.valid());
    BOOL ok = FALSE;
    DWORD returned = 0;
    std::vector<uint8_t> buffer = ReparseOf(link.get(), MAXIMUM_REPARSE_DATA_BUFFER_SIZE, &ok, &returned);
    ASSERT_TRUE(ok) << c.link << " " << os::GetLastError();
    const uint16_t nameBytes = static_cast<uint16_t>(c.target.size() * 2);
    std::vector<uint8_t> expected = test_support::U32(IO_REPARSE_TAG_SYMLINK);
    // The data length leaves out the 8-byte header and counts 12 fixed bytes plus two copies of
    // the name. For nested-link nameBytes is 20, so it is 12 + 40 = 52, stored as 52, 0, and the
    // whole buffer has 60 bytes.
    test_support::Append(&expected, Bytes({(12 + 2 * nameBytes) & 0xFF, (12 + 2 * nameBytes) >> 8, 0, 0}));
    // Offset and length of the substitute name, then of the print name. Offsets count from the
    // start of the text, so the second name begins at nameBytes.
    test_support::Append(&expected, Bytes({0, 0, nameBytes & 0xFF, nameBytes >> 8, nameBytes & 0xFF, nameBytes >> 8,
                                         nameBytes & 0xFF, nameBytes >> 8}));
    test_support::Append(&expected, test_support::U32(c.flags));
    test_support::Append(&expected, Utf16Bytes(c.target));
    test_support::Append(&expected, Utf16Bytes(c.target));
    // Must hold before the next check, which uses returned as the end of a range in buffer.
    ASSERT_EQ(returned, expected.size()) << c.link;
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + returned), expected) << c.link;
  }
}

TEST_F(FilesTest, ReparseQueryOnSmallBuffersAndOnPlainFiles) {
  FileHandle link(OpenEntry(tree.WinPath("rel-link")));
  BOOL ok = TRUE;
  DWORD returned = 0;
  // Four bytes cannot hold even the 8-byte header, so nothing is returned.
  ReparseOf(link.get(), 4, &ok, &returned);
  EXPECT_FALSE(ok);
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(returned, 0u);
  // The link to "file.txt" needs 8 + 12 + 2 * 16 = 52 bytes. With 22 the header fits, so the
  // buffer is filled as far as it goes and the error says there is more.
  std::vector<uint8_t> partial = ReparseOf(link.get(), 22, &ok, &returned);
  EXPECT_FALSE(ok);
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(returned, 22u);
  EXPECT_EQ(std::vector<uint8_t>(partial.begin(), partial.begin() + 4), test_support::U32(IO_REPARSE_TAG_SYMLINK));

  FileHandle file(OpenEntry(tree.WinPath("file.txt")));
  ReparseOf(file.get(), MAXIMUM_REPARSE_DATA_BUFFER_SIZE, &ok, &returned);
  EXPECT_FALSE(ok);
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_NOT_A_REPARSE_POINT));
  EXPECT_FALSE(os::DeviceIoControl(file.get(), 0x90000, nullptr, 0, nullptr, 0, &returned, nullptr));
}

// As a user without the right to read a file: the open fails with
// ERROR_ACCESS_DENIED after RtlAcquirePrivilege succeeded. Run in a child
// that gives up root.
TEST_F(FilesTest, UnreadableFileFailsAtItsOpenForAnOrdinaryUser) {
  tree.WriteFile("secret", "s", 0600);
  // Lets the other user pass through the tree's directory. Otherwise every open below it would be
  // denied, whatever the mode of the file.
  ASSERT_EQ(::chmod(tree.Path().c_str(), 0755), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, since after setuid the process no longer has the right to change it.
    // The child leaves through _exit so that it does not carry on with the parent's tests or
    // destroy the fixture; each code from 10 to 14 names the step that failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    ULONG privileges[] = {8, 17};
    PVOID state = nullptr;
    if (os::RtlAcquirePrivilege(privileges, 2, 2, &state) != STATUS_SUCCESS) ::_exit(11);
    HANDLE h = OpenEntry(tree.WinPath("secret"));
    if (h != INVALID_HANDLE_VALUE) ::_exit(12);
    if (os::GetLastError() != ERROR_ACCESS_DENIED) ::_exit(13);
    // The counter-check: a file with an open mode can still be read, so the refusal above came
    // from the mode of "secret".
    HANDLE readable = OpenEntry(tree.WinPath("file.txt"));
    if (readable == INVALID_HANDLE_VALUE) ::_exit(14);
    os::CloseHandle(readable);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status below has a meaning only if the child ended normally and was not killed by a
  // signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Root with CAP_DAC_READ_SEARCH permitted reads what the mode forbids.
TEST_F(FilesTest, AcquiringPrivilegesReadsPastTheMode) {
  tree.WriteFile("secret", "s", 0000);
  ULONG privileges[] = {8, 17};
  PVOID state = reinterpret_cast<PVOID>(1);
  // Has to come before the open, because Linux checks the right to read when a file is opened.
  EXPECT_EQ(os::RtlAcquirePrivilege(privileges, 2, 2, &state), STATUS_SUCCESS);
  FileHandle file(OpenEntry(tree.WinPath("secret")));
  ASSERT_TRUE(file.valid()) << os::GetLastError();
  EXPECT_EQ(ReadAll(file.get()), "s");
}

}  // namespace
