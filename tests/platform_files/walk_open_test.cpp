// Opens made during an enumeration: they start from what the enumeration saw
// of the entry and from its open directory, and still answer about what the
// entry is at the open.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/seam.h"
#include "tests/platform_files/file_handle.h"
#include "tests/support/temp_tree.h"
#include "tests/support/values.h"

namespace {

using files_test::FileHandle;
using files_test::OpenEntry;
using test_support::Narrow;
using test_support::TempTree;

class FindHandle {
 public:
  explicit FindHandle(HANDLE h) : h_(h) {}
  ~FindHandle() { Close(); }
  void Close() {
    if (h_ != INVALID_HANDLE_VALUE) os::FindClose(h_);
    h_ = INVALID_HANDLE_VALUE;
  }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Enumerates `tree` until it returns `name`, as a walk does before it opens
// the entry. The enumeration stays open.
HANDLE EnumerateUpTo(const TempTree& tree, const std::string& name) {
  WIN32_FIND_DATAW data;
  HANDLE find = os::FindFirstFileW((tree.WinPath() + u"\\*").c_str(), &data);
  EXPECT_NE(find, INVALID_HANDLE_VALUE) << os::GetLastError();
  if (find == INVALID_HANDLE_VALUE) return find;
  while (Narrow(data.cFileName) != name) {
    if (!os::FindNextFileW(find, &data)) {
      ADD_FAILURE() << name << " never listed";
      break;
    }
  }
  return find;
}

DWORD AttributesOf(HANDLE handle) {
  FILE_BASIC_INFO info{};
  EXPECT_TRUE(os::GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof(info)))
      << os::GetLastError();
  return info.FileAttributes;
}

TEST(WalkOpenTest, AnEntryReplacedSinceItWasListedOpensAsWhatItIsNow) {
  struct Case {
    const char* name;
    bool listedAsDirectory;
    std::function<void(const TempTree&, const std::string&)> replace;
    DWORD attributes;
    const char* data;  // what ReadFile gives, or nullptr when it must fail
  } cases[] = {
      {"file-now-dir-link", false,
       [](const TempTree& t, const std::string& p) { ::unlink(p.c_str()); t.Symlink(t.Path("target"), "file-now-dir-link"); },
       FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY, nullptr},
      // Opened as the file it was, a FIFO would hang the open. It is what
      // WSL makes of it: a reparse point.
      {"file-now-fifo", false,
       [](const TempTree&, const std::string& p) { ::unlink(p.c_str()); ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT, nullptr},
      {"file-now-dir", false,
       [](const TempTree&, const std::string& p) { ::unlink(p.c_str()); ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); },
       FILE_ATTRIBUTE_DIRECTORY, nullptr},
      // The enumeration opened the old file ahead of the walk.
      {"file-now-other-file", false,
       [](const TempTree&, const std::string& p) {
         ::unlink(p.c_str());
         FILE* f = std::fopen(p.c_str(), "w");
         std::fputs("new", f);
         std::fclose(f);
       },
       FILE_ATTRIBUTE_ARCHIVE, "new"},
      {"dir-now-file", true,
       [](const TempTree&, const std::string& p) {
         ::rmdir(p.c_str());
         FILE* f = std::fopen(p.c_str(), "w");
         std::fputs("new", f);
         std::fclose(f);
       },
       FILE_ATTRIBUTE_ARCHIVE, "new"},
      {"dir-now-link", true,
       [](const TempTree& t, const std::string& p) { ::rmdir(p.c_str()); t.Symlink(t.Path("target"), "dir-now-link"); },
       FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    tree.MakeDirectory("target");
    if (c.listedAsDirectory) {
      tree.MakeDirectory(c.name);
    } else {
      tree.WriteFile(c.name, "old");
    }
    FindHandle find(EnumerateUpTo(tree, c.name));
    c.replace(tree, tree.Path(c.name));
    FileHandle file(OpenEntry(tree.WinPath(c.name)));
    ASSERT_TRUE(file.valid()) << os::GetLastError();
    EXPECT_EQ(AttributesOf(file.get()), c.attributes);
    char buffer[8] = {};
    DWORD got = 0;
    const BOOL read = os::ReadFile(file.get(), buffer, sizeof(buffer), &got, nullptr);
    if (c.data == nullptr) {
      EXPECT_FALSE(read);
    } else {
      ASSERT_TRUE(read) << os::GetLastError();
      EXPECT_EQ(std::string(buffer, got), c.data);
    }
  }
}

TEST(WalkOpenTest, AHandleKeepsItsDirectoryWhenTheEnumerationCloses) {
  TempTree tree;
  tree.MakeDirectory("target");
  tree.Symlink(tree.Path("target"), "dir-link");
  tree.MakeDirectory("other");
  FindHandle find(EnumerateUpTo(tree, "dir-link"));
  FileHandle link(OpenEntry(tree.WinPath("dir-link")));
  ASSERT_TRUE(link.valid()) << os::GetLastError();
  find.Close();
  // The descriptor numbers the enumeration gave back now name another
  // directory, one without the link.
  const int reused = ::open(tree.Path("other").c_str(), O_RDONLY | O_DIRECTORY);
  const int reusedToo = ::open(tree.Path("other").c_str(), O_PATH | O_DIRECTORY);
  // Where the link points is asked through the directory that holds it.
  EXPECT_EQ(AttributesOf(link.get()),
            static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY));
  ::close(reused);
  ::close(reusedToo);
}

// The descriptors of the files an enumeration read ahead: each file listed,
// opened or not, and the enumeration closed leave none open.
size_t OpenDescriptors() {
  size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dir != nullptr && ::readdir(dir) != nullptr) ++count;
  if (dir != nullptr) ::closedir(dir);
  return count;
}

TEST(WalkOpenTest, FilesReadAheadLeaveNoDescriptorOpen) {
  TempTree tree;
  for (int i = 0; i < 100; ++i) tree.WriteFile("file" + std::to_string(i), "data");
  const size_t before = OpenDescriptors();
  {
    FindHandle find(EnumerateUpTo(tree, "file50"));
    FileHandle file(OpenEntry(tree.WinPath("file50")));
    ASSERT_TRUE(file.valid()) << os::GetLastError();
    char buffer[8] = {};
    DWORD got = 0;
    ASSERT_TRUE(os::ReadFile(file.get(), buffer, sizeof(buffer), &got, nullptr));
    EXPECT_EQ(std::string(buffer, got), "data");
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
