/*
 * Builds a throwaway folder tree for the file tests, and swaps the extended attribute reader for
 * one that answers from a table. FakeNtfsAttributes installs FakeGet and FakeList, Set fills the
 * table, and the destructor puts the earlier reader back. The fake readers are free functions with
 * no object behind them, so the table is shared through Injected(). The byte helpers at the end
 * build attribute values in little-endian order.
 */
#include "tests/platform_files/test_tree.h"

#include <ftw.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace files_test {
namespace {

using Key = std::pair<uint64_t, uint64_t>;
// Keyed by device and inode, so a file is found under any of its hard links. The device is needed
// because inode numbers repeat between file systems.
std::map<Key, std::map<std::string, std::vector<uint8_t>>>& Injected() {
  static std::map<Key, std::map<std::string, std::vector<uint8_t>>> injected;
  return injected;
}

bool IsNtfsName(const char* name) { return std::string(name).rfind("system.ntfs_", 0) == 0; }

// Looks in the table first, then asks the real reader. Returns 0 or an errno value.
int FakeGet(const os::lnx::XattrTarget& target, const char* name, std::vector<uint8_t>* value) {
  auto file = Injected().find({target.device, target.inode});
  if (file != Injected().end()) {
    auto attribute = file->second.find(name);
    if (attribute != file->second.end()) {
      *value = attribute->second;
      return 0;
    }
    // Once a file has any injected attribute, the NTFS names it was not given count as absent,
    // without asking the real file system.
    if (IsNtfsName(name)) return ENODATA;
  }
  return os::lnx::RealXattrReader().get(target, name, value);
}

// The real names, then the injected ones that listxattr would show.
int FakeList(const os::lnx::XattrTarget& target, std::vector<std::string>* names) {
  if (int err = os::lnx::RealXattrReader().list(target, names)) return err;
  auto file = Injected().find({target.device, target.inode});
  if (file == Injected().end()) return 0;
  for (const auto& [name, value] : file->second) {
    if (!IsNtfsName(name.c_str())) names->push_back(name);
  }
  return 0;
}

// remove() deletes both files and empty directories. A non-zero result ends the walk.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

}  // namespace

TestTree::TestTree() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/pelorin-files-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
  root_ = made == nullptr ? "/tmp" : made;
}

// FTW_DEPTH visits a directory after its contents, when it can be removed. FTW_PHYS keeps the walk
// from following links and deleting what they point to outside the tree.
TestTree::~TestTree() { ::nftw(root_.c_str(), &RemoveEntry, 64, FTW_DEPTH | FTW_PHYS); }

std::string TestTree::Path(const std::string& relative) const {
  return relative.empty() ? root_ : root_ + "/" + relative;
}

WideString TestTree::WinPath(const std::string& relative) const { return WinPathOf(Path(relative)); }

void TestTree::WriteFile(const std::string& relative, const std::string& data, mode_t mode) const {
  // The temporary stream is closed at the end of this statement, so the data is written before the
  // mode can take away write permission.
  std::ofstream(Path(relative), std::ios::binary) << data;
  ASSERT_EQ(::chmod(Path(relative).c_str(), mode), 0);
}

void TestTree::MakeDirectory(const std::string& relative, mode_t mode) const {
  ASSERT_EQ(::mkdir(Path(relative).c_str(), mode), 0) << relative;
  // mkdir's mode is reduced by the umask, 0777 becoming 0755 under 022; chmod sets it exactly.
  ASSERT_EQ(::chmod(Path(relative).c_str(), mode), 0);
}

void TestTree::Symlink(const std::string& target, const std::string& relative) const {
  ASSERT_EQ(::symlink(target.c_str(), Path(relative).c_str()), 0) << relative;
}

void TestTree::HardLink(const std::string& existing, const std::string& relative) const {
  ASSERT_EQ(::link(Path(existing).c_str(), Path(relative).c_str()), 0) << relative;
}

// Acts on a link itself, not on its target, and creates or replaces the attribute.
void TestTree::SetXattr(const std::string& relative, const std::string& name, const std::string& value) const {
  ASSERT_EQ(::lsetxattr(Path(relative).c_str(), name.c_str(), value.data(), value.size(), 0), 0)
      << relative << " " << name << " errno " << errno;
}

WideString WinPathOf(const std::string& linuxPath) {
  WideString out;
  EXPECT_TRUE(os::Utf8ToWide(linuxPath, &out));
  for (WCHAR& c : out) {
    if (c == u'/') c = u'\\';
  }
  return out;
}

std::string Narrow(WideStringView text) { return os::NarrowForDisplay(text); }

// The current reader is saved before the body installs the fake. Keep one instance alive at a
// time, since the destructor empties the shared table.
FakeNtfsAttributes::FakeNtfsAttributes() : saved_(os::lnx::CurrentXattrReader()) {
  os::lnx::SetXattrReader({&FakeGet, &FakeList});
}

FakeNtfsAttributes::~FakeNtfsAttributes() {
  os::lnx::SetXattrReader(saved_);
  Injected().clear();
}

void FakeNtfsAttributes::Set(const std::string& linuxPath, const std::string& name,
                             const std::vector<uint8_t>& value) {
  struct stat st;
  // lstat, so that a link gets attributes of its own. The file must exist already, and one later
  // created in its place under another inode does not have them.
  ASSERT_EQ(::lstat(linuxPath.c_str(), &st), 0) << linuxPath;
  Injected()[{st.st_dev, st.st_ino}][name] = value;
}

// Keeps the low 8 bits of each value.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// Lowest byte first: 0x01020304 gives 04 03 02 01.
std::vector<uint8_t> U32(uint32_t value) {
  std::vector<uint8_t> out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return out;
}

std::vector<uint8_t> U64(uint64_t value) {
  std::vector<uint8_t> out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return out;
}

// The two vectors must be different objects, as insert may not take its range from the vector it
// grows.
void Append(std::vector<uint8_t>* out, const std::vector<uint8_t>& more) {
  out->insert(out->end(), more.begin(), more.end());
}

}  // namespace files_test
