/*
 * Builds a scratch tree for tests and reads its times back. Each method that takes a relative path
 * turns it into a full one through Path and hands that to a system call or stream. WriteFile and
 * MakeDirectory set the mode with a separate chmod, so the process's umask cannot narrow it. A
 * failed ASSERT ends just the method it stands in; the calling test runs on, already marked as
 * failed.
 */
#include "tests/support/temp_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace test_support {
namespace {

// Shifts the epoch from 1970 to 1601 and counts in units of 100 ns, dropping the rest: 1 s and 250
// ns after 1970 gives 116444736010000002.
int64_t FileTime(const struct timespec& t) {
  return (static_cast<int64_t>(t.tv_sec) + 11644473600LL) * 10000000LL + t.tv_nsec / 100;
}

}  // namespace

// Without a folder of its own (the test has failed then), paths are made
// below the temporary folder, as before.
TempTree::TempTree()
    : folder_("pelorin-tree"),
      root_(folder_.path().empty() ? std::filesystem::temp_directory_path().string() : folder_.path().string()) {}

std::string TempTree::Path(const std::string& relative) const {
  return relative.empty() ? root_ : root_ + "/" + relative;
}

WideString TempTree::WinPath(const std::string& relative) const { return WinPathOf(Path(relative)); }

void TempTree::WriteFile(const std::string& relative, const std::string& data, mode_t mode) const {
  std::ofstream(Path(relative), std::ios::binary) << data;
  ASSERT_EQ(::chmod(Path(relative).c_str(), mode), 0) << relative;
}

void TempTree::MakeDirectory(const std::string& relative, mode_t mode) const {
  const std::filesystem::path path = Path(relative);
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  ASSERT_FALSE(error) << relative << ": " << error.message();
  // Unlike the parents, the last folder must be new: mkdir fails with EEXIST when it is there
  // already.
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << relative << " errno " << errno;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << relative;
}

void TempTree::Symlink(const std::string& target, const std::string& relative) const {
  ASSERT_EQ(::symlink(target.c_str(), Path(relative).c_str()), 0) << relative;
}

void TempTree::HardLink(const std::string& existing, const std::string& relative) const {
  ASSERT_EQ(::link(Path(existing).c_str(), Path(relative).c_str()), 0) << relative;
}

void TempTree::SetXattr(const std::string& relative, const std::string& name,
                        const std::string& value) const {
  ASSERT_EQ(::lsetxattr(Path(relative).c_str(), name.c_str(), value.data(), value.size(), 0), 0)
      << relative << " " << name << " errno " << errno;
}

void TempTree::SetTimes(const std::string& relative, int64_t accessSeconds, int64_t writeSeconds,
                        long nanoseconds) const {
  // utimensat takes the access time first, then the write time; both get the same nanoseconds.
  struct timespec times[2] = {{static_cast<time_t>(accessSeconds), nanoseconds},
                              {static_cast<time_t>(writeSeconds), nanoseconds}};
  // The flag sets the times of a symbolic link itself, not of its target; TimesOf matches this
  // with lstat.
  ASSERT_EQ(::utimensat(AT_FDCWD, Path(relative).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TempTree::Times TempTree::TimesOf(const std::string& relative) const {
  struct stat st {};
  EXPECT_EQ(::lstat(Path(relative).c_str(), &st), 0);
  return Times{FileTime(st.st_atim), FileTime(st.st_mtim), FileTime(st.st_ctim)};
}

WideString WinPathOf(const std::string& linuxPath) {
  WideString out;
  EXPECT_TRUE(os::Utf8ToWide(linuxPath, &out));
  for (WCHAR& c : out) {
    if (c == u'/') c = u'\\';
  }
  return out;
}

}  // namespace test_support
