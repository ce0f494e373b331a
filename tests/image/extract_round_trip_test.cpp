// Round trip through extract: a tree captured with CreateAndAddToZARNFile,
// written back with ExtractImage, and captured again gives an image equal to
// the first entry by entry (all but the times Linux cannot set: birth and
// change, and the access times the second capture's reads may move).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux_names.h"
#include "platform/types.h"
#include "platform/wide.h"
#include "tests/image/image_comparison.h"
#include "tests/support/values.h"
#include "zarnfs/extract.h"
#include "zarnfs/reader.h"
#define PELORIN_PLATFORM_TYPES
#include "pelorin.h"

namespace {

namespace fs = std::filesystem;
using pelorin_test::ImageComparison;
using test_support::Pattern;
using zarnfs::ImageReader;

WideString LibraryPath(const fs::path& path) { return os::WindowsPathFromLinux(path.string()); }

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

void SetTimes(const fs::path& path, int64_t seconds, long nanoseconds) {
  const struct timespec times[2] = {{seconds - 5000, nanoseconds / 3}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void SetXattr(const fs::path& path, const std::string& name, const std::string& value) {
  ASSERT_EQ(::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << path << " " << name;
}

class ExtractRoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    work_ = fs::temp_directory_path() /
            ("pelorin-extract-round-trip-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_ / "tree");
    fs::create_directories(work_ / "images");
  }
  void TearDown() override {
    std::error_code ignored;
    // Read-only directories of the extracted tree must open for removal.
    std::system(("chmod -R u+rwx '" + work_.string() + "' 2>/dev/null").c_str());
    fs::remove_all(work_, ignored);
  }

  // Captures `source`, extracts it into `destination`, captures that, and
  // compares the two images.
  void RoundTrip(const fs::path& source, const fs::path& destination, bool treeMoved = false) {
    const fs::path first = work_ / "images" / "first.zarn";
    const fs::path second = work_ / "images" / "second.zarn";
    ASSERT_EQ(CreateAndAddToZARNFile(LibraryPath(first), LibraryPath(source), WideString()), 0);
    std::unique_ptr<ImageReader> a, b;
    ASSERT_EQ(ImageReader::OpenPath(LibraryPath(first), &a), S_OK);
    zarnfs::ExtractReport report;
    ASSERT_EQ(zarnfs::ExtractImage(*a, destination.string(), zarnfs::ExtractOptions(), &report), 0)
        << report.failedEntry;
    EXPECT_EQ(report.target, zarnfs::ExtractTarget::kLinux);
    EXPECT_EQ(report.entries, uint64_t(std::distance(fs::recursive_directory_iterator(source), {})) + 1);
    ExpectAccessTimes(*a, a->RootId(), destination);
    ASSERT_EQ(CreateAndAddToZARNFile(LibraryPath(second), LibraryPath(destination), WideString()), 0);
    ASSERT_EQ(ImageReader::OpenPath(LibraryPath(second), &b), S_OK);
    EXPECT_EQ(a->RecordCount(), b->RecordCount());
    ImageComparison comparison(*a, *b, ImageComparison::Times::kLastWrite);
    if (treeMoved) comparison.TreeMoved();
    comparison.CompareTree();
    compared_ = comparison.compared();
  }

  // Right after extract, before anything reads the tree: every entry's
  // access time is the image's.
  void ExpectAccessTimes(const ImageReader& reader, uint32_t id, const fs::path& path) {
    zarnfs::EntryInfo info;
    ASSERT_EQ(reader.GetEntry(id, &info), S_OK);
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    const int64_t filetime = (int64_t(st.st_atim.tv_sec) + 11644473600ll) * 10000000 + st.st_atim.tv_nsec / 100;
    EXPECT_EQ(filetime, info.lastAccessTime) << path;
    if (!S_ISDIR(st.st_mode)) return;
    std::vector<zarnfs::DirectoryEntry> entries;
    ASSERT_EQ(reader.ListDirectory(id, &entries), S_OK);
    for (const auto& entry : entries) {
      std::string name;
      ASSERT_TRUE(os::LinuxNameFromWindows(entry.name, &name));
      ExpectAccessTimes(reader, entry.recordId, path / name);
    }
  }

  fs::path work_;
  size_t compared_ = 0;
};

// Every kind of entry a Linux tree holds: directories (empty, read-only,
// set-group-id, sticky), files (empty, large, sparse, set-user-id, mode
// 0000), hard links across folders, symbolic links (relative, absolute,
// dangling, odd bytes), a FIFO, a socket, devices, user.* attributes, owners,
// times to the nanosecond, and names with ':', '\', invalid UTF-8, trailing
// dots and spaces and case-only differences.
TEST_F(ExtractRoundTripTest, AMadeTreeOfEveryKindComesBackEntryByEntry) {
  const fs::path t = work_ / "tree";
  fs::create_directories(t / "docs" / "deeper");
  fs::create_directories(t / "empty");
  WriteBytes(t / "docs" / "readme.txt", "read me\n");
  WriteBytes(t / "docs" / "deeper" / "big.bin", Pattern(3 * (1 << 20) + 17, 1));
  WriteBytes(t / "zero-length", "");
  WriteBytes(t / "a:b", "colon");
  WriteBytes(t / "what?", "question");
  WriteBytes(t / "back\\slash", "backslash");
  WriteBytes(t / "\xFF\xFE-not-utf8", "bytes");
  WriteBytes(t / "ends in a dot.", "dot");
  WriteBytes(t / "ends in a space ", "space");
  WriteBytes(t / "Case", "upper");
  WriteBytes(t / "case", "lower");
  WriteBytes(t / "no-access", "none");
  ASSERT_EQ(::chmod((t / "no-access").c_str(), 0), 0);
  WriteBytes(t / "set-user-id", "run me");
  ASSERT_EQ(::chmod((t / "set-user-id").c_str(), 04755), 0);
  fs::create_directories(t / "sticky");
  ASSERT_EQ(::chmod((t / "sticky").c_str(), 01777), 0);
  fs::create_directories(t / "set-group-id");
  ASSERT_EQ(::chmod((t / "set-group-id").c_str(), 02775), 0);
  fs::create_hard_link(t / "docs" / "readme.txt", t / "hard-link.txt");
  fs::create_hard_link(t / "docs" / "readme.txt", t / "sticky" / "third name");
  fs::create_symlink("docs/readme.txt", t / "link-to-file");
  fs::create_directory_symlink("docs", t / "link-to-dir");
  fs::create_symlink("/nowhere/at/all", t / "dangling-absolute");
  fs::create_symlink("../a:b/c\\d/\xFF.", t / "odd-target");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0640), 0);
  ASSERT_EQ(::mknod((t / "socket").c_str(), S_IFSOCK | 0755, 0), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::mknod((t / "char-device").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_EQ(::mknod((t / "block-device").c_str(), S_IFBLK | 0660, makedev(7, 200)), 0);
    ASSERT_EQ(::lchown((t / "docs" / "readme.txt").c_str(), 1234, 5678), 0);
    ASSERT_EQ(::lchown((t / "link-to-dir").c_str(), 4321, 8765), 0);
    ASSERT_EQ(::lchown((t / "empty").c_str(), 99, 98), 0);
  }
  SetXattr(t / "docs" / "readme.txt", "user.colour", "blue");
  SetXattr(t / "docs" / "readme.txt", "user.binary", std::string("\0\1\2\0", 4));
  SetXattr(t / "docs", "user.on-a-directory", std::string(3000, 'd'));
  {
    const int fd = ::open((t / "sparse.bin").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, "tail", 4, 8 << 20), 4);
    ::close(fd);
  }
  fs::create_directories(t / "read-only" / "inside");
  WriteBytes(t / "read-only" / "inside" / "file", "kept");
  SetTimes(t / "read-only" / "inside", 1000000000, 123456789);
  ASSERT_EQ(::chmod((t / "read-only").c_str(), 0555), 0);
  SetTimes(t / "docs" / "readme.txt", 1600000000, 987654321);
  SetTimes(t / "odd-target", 1500000000, 500);
  SetTimes(t / "fifo", 1400000000, 0);
  SetTimes(t / "read-only", 1300000000, 42);

  RoundTrip(t, work_ / "extracted");
  EXPECT_GE(compared_, 30u);
  struct stat st{};
  ASSERT_EQ(::lstat((work_ / "extracted" / "\xFF\xFE-not-utf8").c_str(), &st), 0) << "names come back byte for byte";
  ASSERT_EQ(::lstat((work_ / "extracted" / "sparse.bin").c_str(), &st), 0);
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the sparse file keeps its hole";
}

// A real tree of this machine as it is: /usr/share/doc (names that differ
// only in case, many symbolic links, some of them relative links out of the
// tree, which point elsewhere from the extracted copy).
TEST_F(ExtractRoundTripTest, ARealTreeOfThisMachineComesBackEntryByEntry) {
  const fs::path doc = "/usr/share/doc";
  if (!fs::is_directory(doc)) GTEST_SKIP() << "no " << doc;
  RoundTrip(doc, work_ / "extracted", true);
  std::printf("compared %zu records\n", compared_);
}

}  // namespace
