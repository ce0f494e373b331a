/*
 * Builds a throwaway directory tree on the real file system and lets tests fake ntfs attributes on
 * its entries. LinuxTree makes the directory in its constructor, resolves the relative paths of
 * its methods beneath it and deletes it on destruction. FakeNtfsAttributes swaps the current xattr
 * reader for FakeGet and FakeList, which work with one map shared by all instances, and puts the
 * previous reader back when destroyed.
 */
#include "tests/capture/linux_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace capture_test {
namespace {

using Key = std::pair<uint64_t, uint64_t>;
// Keyed by device and inode, so an entry is found however its path is spelled, and hard links
// share their attributes.
std::map<Key, std::map<std::string, std::vector<uint8_t>>> g_injected;

int FakeGet(const os::lnx::XattrTarget& target, const char* name, std::vector<uint8_t>* value) {
  auto file = g_injected.find({target.device, target.inode});
  // One injected attribute claims the whole system.ntfs_ prefix for that file: names not injected
  // answer ENODATA instead of reaching the real reader.
  if (file != g_injected.end() && std::string(name).rfind("system.ntfs_", 0) == 0) {
    auto attribute = file->second.find(name);
    if (attribute == file->second.end()) return ENODATA;
    *value = attribute->second;
    return 0;
  }
  return os::lnx::RealXattrReader().get(target, name, value);
}

int FakeList(const os::lnx::XattrTarget& target, std::vector<std::string>* names) {
  return os::lnx::RealXattrReader().list(target, names);
}

// Moves the epoch from 1970 to 1601 and counts units of 100 ns, dropping the remainder: 1 s and
// 250 ns gives 116444736010000002.
int64_t FileTime(const struct timespec& t) {
  return (static_cast<int64_t>(t.tv_sec) + 11644473600LL) * 10000000LL + t.tv_nsec / 100;
}

}  // namespace

LinuxTree::LinuxTree() {
  std::string pattern = (std::filesystem::temp_directory_path() / "capture-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
  const char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  root_ = pattern;
}

LinuxTree::~LinuxTree() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(root_, ignored);
}

std::string LinuxTree::Path(const std::string& relative) const {
  return relative.empty() ? root_ : root_ + "/" + relative;
}

WideString LinuxTree::WinRoot() const { return WinPathOf(root_); }

void LinuxTree::WriteFile(const std::string& relative, const std::string& data) const {
  std::ofstream(Path(relative), std::ios::binary) << data;
}

void LinuxTree::MakeDirectory(const std::string& relative) const {
  std::filesystem::create_directories(Path(relative));
}

void LinuxTree::Symlink(const std::string& target, const std::string& relative) const {
  std::filesystem::create_symlink(target, Path(relative));
}

void LinuxTree::SetXattr(const std::string& relative, const std::string& name,
                         const std::string& value) const {
  ASSERT_EQ(::lsetxattr(Path(relative).c_str(), name.c_str(), value.data(), value.size(), 0), 0)
      << relative << " " << name << " errno " << errno;
}

void LinuxTree::SetTimes(const std::string& relative, int64_t accessSeconds, int64_t writeSeconds,
                         long nanoseconds) const {
  struct timespec times[2] = {{static_cast<time_t>(accessSeconds), nanoseconds},
                              {static_cast<time_t>(writeSeconds), nanoseconds}};
  // A symlink gets the times itself, not its target, which matches the lstat in TimesOf.
  ASSERT_EQ(::utimensat(AT_FDCWD, Path(relative).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

LinuxTree::Times LinuxTree::TimesOf(const std::string& relative) const {
  struct stat st {};
  EXPECT_EQ(::lstat(Path(relative).c_str(), &st), 0);
  return Times{FileTime(st.st_atim), FileTime(st.st_mtim), FileTime(st.st_ctim)};
}

FakeNtfsAttributes::FakeNtfsAttributes() : saved_(os::lnx::CurrentXattrReader()) {
  os::lnx::SetXattrReader({&FakeGet, &FakeList});
}

FakeNtfsAttributes::~FakeNtfsAttributes() {
  os::lnx::SetXattrReader(saved_);
  g_injected.clear();
}

void FakeNtfsAttributes::Set(const std::string& linuxPath, const std::string& name,
                             const std::vector<uint8_t>& value) {
  struct stat st {};
  // The entry must already exist, and recreating it later may give it another inode, which loses
  // the injected values.
  ASSERT_EQ(::lstat(linuxPath.c_str(), &st), 0) << linuxPath;
  g_injected[{st.st_dev, st.st_ino}][name] = value;
}

WideString WinPathOf(const std::string& linuxPath) {
  WideString out;
  EXPECT_TRUE(os::Utf8ToWide(linuxPath, &out));
  for (WCHAR& c : out) {
    if (c == u'/') c = u'\\';
  }
  return out;
}

}  // namespace capture_test
