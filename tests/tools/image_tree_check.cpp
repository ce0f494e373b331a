/*
 * Walks an image and the directory extracted from it side by side, and reports each difference as
 * a test failure. CheckAgainstImage starts the recursion at one record; Check compares that entry
 * with its path, hands the bytes of regular files to SameData and calls itself for the names in a
 * directory. The counts gather in one TreeCheck passed down by pointer. TemporariesBelow stands
 * apart and looks only at names on disk.
 */
#include "tests/tools/image_tree_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "zarnfs/view/entry_view.h"

namespace pelorin_test {
namespace {

namespace fs = std::filesystem;

::testing::AssertionResult SameData(const zarnfs::ImageReader& reader, uint32_t id, uint64_t size,
                                    const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Buffers of the file's size, up to a megabyte: most files are small.
  const size_t buffer = static_cast<size_t>(std::min<uint64_t>(size, 1 << 20));
  std::vector<char> stored(buffer), written(buffer);
  uint64_t offset = 0;
  while (offset < size) {
    size_t got = 0;
    // A read of no bytes before the end counts as a failure, or the loop would never finish.
    if (reader.ReadData(id, offset, stored.data(), stored.size(), &got) != 0 || got == 0) {
      return ::testing::AssertionFailure() << "the image's data of " << path << " cannot be read at " << offset;
    }
    in.read(written.data(), std::streamsize(got));
    if (size_t(in.gcount()) != got || !std::equal(stored.begin(), stored.begin() + got, written.begin())) {
      return ::testing::AssertionFailure() << path << " differs from the image near offset " << offset;
    }
    offset += got;
  }
  // The loop compared `size` bytes; one more on disk means the file is too long. For an empty
  // entry this is the only check.
  if (in.get() != std::char_traits<char>::eof()) return ::testing::AssertionFailure() << path << " is longer";
  return ::testing::AssertionSuccess();
}

// A failed ASSERT leaves only this call, so the caller goes on with the next sibling.
void Check(const zarnfs::ImageReader& reader, uint32_t id, const fs::path& path, bool partial, TreeCheck* check) {
  zarnfs::EntryInfo info;
  zarnfs::LinuxView view;
  ASSERT_EQ(reader.GetEntry(id, &info), 0);
  ASSERT_EQ(zarnfs::ViewEntry(reader, info, &view), 0);
  struct stat st{};
  // lstat looks at a link itself, so a dangling one still counts as there. A missing directory
  // counts once, as its children are not visited.
  if (::lstat(path.c_str(), &st) != 0) {
    EXPECT_TRUE(partial) << path << " is missing";
    ++check->missing;
    return;
  }
  ++check->entries;
  ASSERT_EQ(st.st_mode & S_IFMT, view.mode & S_IFMT) << path;
  const bool directory = S_ISDIR(st.st_mode);
  // The mode and time of a symbolic link are not compared.
  if (!S_ISLNK(st.st_mode) && !(directory && partial)) {
    EXPECT_EQ(st.st_mode & 07777, view.mode & 07777) << path;
    EXPECT_EQ(st.st_mtim.tv_sec, view.mtime.tv_sec) << path;
    EXPECT_EQ(st.st_mtim.tv_nsec, view.mtime.tv_nsec) << path;
  }
  if (S_ISREG(st.st_mode)) {
    EXPECT_TRUE(SameData(reader, id, info.size, path));
  } else if (S_ISLNK(st.st_mode)) {
    ASSERT_TRUE(view.linkTarget.has_value()) << path;
    EXPECT_EQ(fs::read_symlink(path).string(), *view.linkTarget);
  } else if (directory) {
    std::vector<zarnfs::DirectoryEntry> entries;
    ASSERT_EQ(reader.ListDirectory(id, &entries), 0);
    std::set<std::string> names;
    for (const zarnfs::DirectoryEntry& entry : entries) {
      std::string name;
      ASSERT_TRUE(zarnfs::LinuxNameOf(entry.name, &name));
      names.insert(name);
      Check(reader, entry.recordId, path / name, partial, check);
    }
    // The other direction: a name on disk that the image does not have fails, in a partial tree
    // too.
    for (const auto& there : fs::directory_iterator(path)) {
      EXPECT_EQ(names.count(there.path().filename().string()), 1u) << there.path() << " is not the image's";
    }
  }
}

}  // namespace

TreeCheck CheckAgainstImage(const zarnfs::ImageReader& reader, uint32_t id, const fs::path& path, bool partial) {
  TreeCheck check;
  Check(reader, id, path, partial, &check);
  return check;
}

std::vector<std::string> TemporariesBelow(const fs::path& root) {
  std::vector<std::string> found;
  std::error_code error;
  // A root that does not exist sets `error` at once and gives an empty list.
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(".pelorin-tmp-", 0) == 0 || name.find(".zarn-tmp-") != std::string::npos) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

}  // namespace pelorin_test
