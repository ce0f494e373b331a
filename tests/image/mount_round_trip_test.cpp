// Round trip through the mount: an image of a tree, mounted with MountZARN, is
// captured again from the mount with CreateAndAddToZARNFile; every entry of
// the two images is equal: names, metadata, data, named streams and links.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux_names.h"
#include "platform/seam.h"
#include "platform/types.h"
#include "platform/wide.h"
#include "tests/image/image_comparison.h"
#include "zarnfs/mount_names.h"
#include "zarnfs/reader.h"
#define PELORIN_PLATFORM_TYPES
#include "pelorin.h"
#include "tests/support/values.h"

namespace {

using test_support::Narrow;
using test_support::Pattern;

namespace fs = std::filesystem;
using zarnfs::ImageReader;
using pelorin_test::ImageComparison;

// The library takes paths in Windows form, so host paths go through here before they reach
// CreateAndAddToZARNFile, MountZARN or OpenPath.
WideString LibraryPath(const fs::path& path) { return os::WindowsPathFromLinux(path.string()); }

// Empty bytes still leave a file of length zero behind, because opening the stream creates it.
void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

class MountRoundTripTest : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, but googletest still calls TearDown, which then
  // finds mounted_ false and work_ empty.
  void SetUp() override {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse";
    // ctest runs each case in its own process, at the same time as others:
    // the folder and the volume are the process's own.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    work_ = fs::temp_directory_path() /
            ("pelorin-round-trip-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    // The process id replaces the first field of the fixed GUID, so cases running at the same time
    // in separate processes mount under different volume ids.
    volume_.Data1 = static_cast<uint32_t>(::getpid());
    // A process id can be used again, so a folder left by an earlier run is cleared before the
    // tree is built.
    fs::remove_all(work_);
    fs::create_directories(work_ / "tree");
    fs::create_directories(work_ / "images");
  }
  // A failed ASSERT returns from the test body at once, possibly with the image still mounted. The
  // unmount comes before the removal because the mounted image lies under work_. The error_code
  // form keeps a failed removal from throwing.
  void TearDown() override {
    if (mounted_) UnmountZARN(&volume_);
    std::error_code ignored;
    fs::remove_all(work_, ignored);
  }

  fs::path work_;
  GUID volume_{0x5e1f0a11, 0x7e57, 0x4d0e, {0x9a, 0x11, 0x6b, 0x03, 0x72, 0x1c, 0x44, 0x85}};
  // True from a successful MountZARN until the test's own UnmountZARN, so that TearDown unmounts
  // after an early return and does not do so twice.
  bool mounted_ = false;
};

TEST_F(MountRoundTripTest, AnImageCapturedFromItsMountIsEqualEntryByEntry) {
  const fs::path t = work_ / "tree";
  fs::create_directories(t / "docs" / "deeper");
  fs::create_directories(t / "empty");
  WriteBytes(t / "docs" / "readme.txt", "read me\n");
  // 327779 bytes: five whole 64 KiB pieces and 99 bytes, so the length is not a multiple of 64
  // KiB.
  WriteBytes(t / "docs" / "deeper" / "big.bin", Pattern(5 * 65536 + 99, 1));
  WriteBytes(t / "zero-length", "");
  WriteBytes(t / "read-only.txt", "locked");
  // Set after the content is written, since mode 0400 would stop an ordinary user from opening the
  // file for writing.
  fs::permissions(t / "read-only.txt", fs::perms::owner_read);
  // Both link targets are relative, so they resolve inside the tree and equally inside the mount.
  fs::create_symlink("docs/readme.txt", t / "link-to-file");
  fs::create_directory_symlink("docs", t / "link-to-dir");
  // Gives readme.txt a link count of 2 and a second path, so the comparison meets one record under
  // two names and checks that both images agree on it.
  fs::create_hard_link(t / "docs" / "readme.txt", t / "hard-link.txt");
  WriteBytes(t / "with-eas", "eas");
  ASSERT_EQ(std::system(("setfattr -n user.colour -v blue '" + (t / "with-eas").string() + "'").c_str()), 0);

  const fs::path first = work_ / "images" / "first.zarn";
  const fs::path second = work_ / "images" / "second.zarn";
  // With an empty third argument the tree's own entries land at the root of the image, which is
  // why docs is looked for directly below the mount point.
  ASSERT_EQ(CreateAndAddToZARNFile(LibraryPath(first), LibraryPath(t), WideString()), 0);
  ASSERT_EQ(MountZARN(LibraryPath(first), &volume_), 0);
  mounted_ = true;
  // MountZARN does not hand back where it mounted; the place is worked out from the mount root and
  // the volume id.
  const fs::path mountPoint = zarnfs::PathsOfVolume(zarnfs::MountRoot(), volume_).mountPoint;
  ASSERT_TRUE(fs::exists(mountPoint / "docs" / "readme.txt")) << mountPoint;
  ASSERT_EQ(CreateAndAddToZARNFile(LibraryPath(second), LibraryPath(mountPoint), WideString()), 0);
  EXPECT_EQ(UnmountZARN(&volume_), 0);
  mounted_ = false;

  std::unique_ptr<ImageReader> a, b;
  ASSERT_EQ(ImageReader::OpenPath(LibraryPath(first), &a), S_OK);
  ASSERT_EQ(ImageReader::OpenPath(LibraryPath(second), &b), S_OK);
  // CompareTree walks just what can be reached from the roots, so the record totals are compared
  // separately.
  EXPECT_EQ(a->RecordCount(), b->RecordCount());
  // Times::kAll is the default, so creation, change and last access times must survive the second
  // capture too, not just the last write time.
  ImageComparison(*a, *b).CompareTree();
}

// A tree of this machine and the same tree seen through the mount of its
// image: every directory lists the same names byte for byte, and every entry
// has the same kind, mode, owner, times (to 100 ns), link identity, data and
// link target.
class MountedTreeComparison {
 public:
  // Recurses through both trees in step. lstat looks at a link itself rather than its target. A
  // failed ASSERT ends the call for this one pair; the caller goes on with the next name, so one
  // bad entry does not hide the others.
  void Compare(const fs::path& source, const fs::path& mounted) {
    SCOPED_TRACE(source.string());
    struct stat a{}, b{};
    ASSERT_EQ(::lstat(source.c_str(), &a), 0);
    ASSERT_EQ(::lstat(mounted.c_str(), &b), 0) << mounted;
    EXPECT_EQ(a.st_mode, b.st_mode);
    EXPECT_EQ(a.st_uid, b.st_uid);
    EXPECT_EQ(a.st_gid, b.st_gid);
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
    // Both sides are cut to 100 ns units: a source value of 123456789 and a mounted value of
    // 123456700 both give 1234567 and count as equal.
    EXPECT_EQ(a.st_mtim.tv_nsec / 100, b.st_mtim.tv_nsec / 100);
    ++entries_;
    // Directory link counts are left out because file systems differ in how they count
    // subdirectories.
    if (!S_ISDIR(a.st_mode)) {
      EXPECT_EQ(a.st_nlink, b.st_nlink);
      if (a.st_nlink > 1) {
        // The first name met of a multi-link file records its pair of inodes, and later names must
        // agree. If source inode 10 was first seen as 70 in the mount, its second name must show
        // 70 as well.
        auto [at, fresh] = inodes_.try_emplace(a.st_ino, b.st_ino);
        EXPECT_EQ(at->second, b.st_ino) << "the names of one file are one inode";
      }
    }
    if (S_ISLNK(a.st_mode)) {
      // Compares the stored target text without following it, so a dangling link can be compared
      // too.
      EXPECT_EQ(fs::read_symlink(source), fs::read_symlink(mounted));
    } else if (S_ISREG(a.st_mode)) {
      EXPECT_EQ(a.st_size, b.st_size);
      EXPECT_TRUE(SameBytes(source, mounted));
    } else if (S_ISDIR(a.st_mode)) {
      const std::vector<std::string> names = Names(source);
      // Stops before descending when the lists differ, since the loop below takes its names from
      // the source and expects each to exist on both sides.
      ASSERT_EQ(names, Names(mounted));
      NoteNames(names);
      for (const std::string& name : names) Compare(source / name, mounted / name);
    }
  }

  size_t entries() const { return entries_; }
  size_t caseOnlyNames() const { return caseOnly_; }
  size_t colonNames() const { return colon_; }

 private:
  // Directory iteration order is unspecified, so the names are sorted. They stay as native bytes,
  // with no conversion that could make two different names look equal.
  static std::vector<std::string> Names(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().native());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Reads both files in step, 1 MiB at a time. A file of 2.5 MiB gives counts of 1 MiB, 1 MiB, 0.5
  // MiB and 0, and the zero ends the loop with success. Different lengths show up as different
  // counts. The reported offset is the start of the chunk, not the exact byte.
  static ::testing::AssertionResult SameBytes(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(1 << 20), q(1 << 20);
    for (uint64_t offset = 0;; offset += p.size()) {
      x.read(p.data(), std::streamsize(p.size()));
      y.read(q.data(), std::streamsize(q.size()));
      if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), size_t(x.gcount())) != 0) {
        return ::testing::AssertionFailure() << b << " differs near offset " << offset;
      }
      if (x.gcount() == 0) return ::testing::AssertionSuccess();
    }
  }

  void NoteNames(const std::vector<std::string>& names) {
    // Local to the call, so names are matched within one directory and not across the tree.
    std::map<std::string, int> folded;
    for (const std::string& name : names) {
      std::string lower = name;
      // The cast to unsigned char is needed because tolower is undefined for negative values,
      // which bytes of non-ASCII names can have where char is signed.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Counts when a folded name is met for the second time, so README, Readme and readme in one
      // directory add one, not two.
      if (++folded[lower] == 2) ++caseOnly_;
      if (name.find(':') != std::string::npos) ++colon_;
    }
  }

  std::map<ino_t, ino_t> inodes_;
  size_t entries_ = 0;
  size_t caseOnly_ = 0;
  size_t colon_ = 0;
};

// Real trees of this machine, taken as they are: /usr/share/doc (names that
// differ only in case) and /usr/share/man/man3 (names with ':').
TEST_F(MountRoundTripTest, RealTreesOfThisMachineComeBackThroughTheMountAsTheyAre) {
  const fs::path doc = "/usr/share/doc";
  const fs::path man3 = "/usr/share/man/man3";
  if (!fs::is_directory(doc)) GTEST_SKIP() << "no " << doc;
  const fs::path image = work_ / "images" / "real.zarn";
  ASSERT_EQ(CreateAndAddToZARNFile(LibraryPath(image), LibraryPath(doc), WIDE("doc")), 0);
  const bool withMan3 = fs::is_directory(man3);
  if (withMan3) {
    // A second call on the same image adds another tree beside the first; both must then show in
    // one mount, under the names given as the third argument.
    ASSERT_EQ(CreateAndAddToZARNFile(LibraryPath(image), LibraryPath(man3), WIDE("man3")), 0);
  }
  ASSERT_EQ(MountZARN(LibraryPath(image), &volume_), 0);
  mounted_ = true;
  const fs::path mountPoint = zarnfs::PathsOfVolume(zarnfs::MountRoot(), volume_).mountPoint;
  // One object serves both trees, so the printed totals cover the two together.
  MountedTreeComparison comparison;
  comparison.Compare(doc, mountPoint / "doc");
  if (withMan3) comparison.Compare(man3, mountPoint / "man3");
  EXPECT_EQ(UnmountZARN(&volume_), 0);
  mounted_ = false;
  // The counts depend on what this machine has installed, so they are printed rather than checked.
  std::printf("compared %zu entries; %zu names differ from another only in case, %zu hold ':'\n",
              comparison.entries(), comparison.caseOnlyNames(), comparison.colonNames());
}

// FIFOs, sockets and devices of a plain Linux tree go in in WSL's form and
// the mount shows each as what it was, with its device number; set-user-id,
// set-group-id and sticky bits come back. Captured again from the mount, the
// image is the same.
TEST_F(MountRoundTripTest, SpecialFilesAndModeBitsComeBackThroughTheMount) {
  const fs::path t = work_ / "tree";
  // The umask can take bits from the modes given to mkfifo and mknod, so the checks below read the
  // expected mode back from the source entry.
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0640), 0);
  // Making device nodes needs privilege; without it the test fails here rather than skipping.
  ASSERT_EQ(::mknod((t / "char-device").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  ASSERT_EQ(::mknod((t / "block-device").c_str(), S_IFBLK | 0660, makedev(7, 200)), 0);
  ASSERT_EQ(::mknod((t / "socket").c_str(), S_IFSOCK | 0755, 0), 0);
  WriteBytes(t / "set-user-id", "run me");
  // chmod comes after the write because writing can clear the set-user-id bit, and unlike creation
  // it is not cut by the umask.
  ASSERT_EQ(::chmod((t / "set-user-id").c_str(), 04755), 0);
  fs::create_directories(t / "sticky");
  ASSERT_EQ(::chmod((t / "sticky").c_str(), 01777), 0);
  fs::create_directories(t / "set-group-id");
  ASSERT_EQ(::chmod((t / "set-group-id").c_str(), 02775), 0);
  WriteBytes(t / "plain", "plain");
  // The target points nowhere and is only read back as text. It holds a colon, a backslash, a byte
  // that is not valid UTF-8 and a final dot, which a conversion through Windows path rules could
  // alter.
  fs::create_symlink("../a:b/c\\d/\xFF.", t / "odd-target");

  const fs::path first = work_ / "images" / "first.zarn";
  const fs::path second = work_ / "images" / "second.zarn";
  ASSERT_EQ(CreateAndAddToZARNFile(LibraryPath(first), LibraryPath(t), WideString()), 0);
  ASSERT_EQ(MountZARN(LibraryPath(first), &volume_), 0);
  mounted_ = true;
  const fs::path mountPoint = zarnfs::PathsOfVolume(zarnfs::MountRoot(), volume_).mountPoint;
  for (const char* name : {"fifo", "char-device", "block-device", "socket", "set-user-id", "sticky",
                           "set-group-id", "plain"}) {
    SCOPED_TRACE(name);
    struct stat a{}, b{};
    ASSERT_EQ(::lstat((t / name).c_str(), &a), 0);
    ASSERT_EQ(::lstat((mountPoint / name).c_str(), &b), 0);
    // st_mode holds the kind along with the permission and special bits: set-user-id must read
    // 0104755 on both sides.
    EXPECT_EQ(a.st_mode, b.st_mode);
    EXPECT_EQ(a.st_uid, b.st_uid);
    if (S_ISCHR(a.st_mode) || S_ISBLK(a.st_mode)) {
      EXPECT_EQ(a.st_rdev, b.st_rdev);
    }
  }
  EXPECT_EQ(fs::read_symlink(mountPoint / "odd-target"), fs::read_symlink(t / "odd-target"))
      << "a link target comes back byte for byte";
  ASSERT_EQ(CreateAndAddToZARNFile(LibraryPath(second), LibraryPath(mountPoint), WideString()), 0);
  EXPECT_EQ(UnmountZARN(&volume_), 0);
  mounted_ = false;
  std::unique_ptr<ImageReader> a, b;
  ASSERT_EQ(ImageReader::OpenPath(LibraryPath(first), &a), S_OK);
  ASSERT_EQ(ImageReader::OpenPath(LibraryPath(second), &b), S_OK);
  ImageComparison(*a, *b).CompareTree();
}

// Where a file holds data, as lseek's SEEK_DATA and SEEK_HOLE walk it:
// [start, end) of each run of data, in order.
using DataRuns = std::vector<std::pair<uint64_t, uint64_t>>;

// Alternates the two seeks until no data is left. For hole-in-middle, data at 0 ends at 1 MiB, the
// next data is at 5 MiB, and its hole is the end of the file, since lseek counts the end as a
// hole. An all-hole file gives an empty list.
DataRuns WalkData(const fs::path& path) {
  DataRuns runs;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << path;
    return runs;
  }
  for (off_t at = 0;;) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) {
      // ENXIO is the normal end: no data from this offset on. Another errno is recorded as a
      // failure.
      EXPECT_EQ(errno, ENXIO) << path << " at " << at;
      break;
    }
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    // Catches a failed seek, which gives -1, and a hole that does not lie past the data, which
    // would keep the loop from advancing.
    if (hole <= data) {
      ADD_FAILURE() << path << ": no hole after data at " << data;
      break;
    }
    runs.emplace_back(uint64_t(data), uint64_t(hole));
    at = hole;
  }
  ::close(fd);
  return runs;
}

// A failed stat is recorded and yields a zeroed structure, so the caller's comparisons still run.
struct stat StatOf(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// The first line a shell command prints.
std::string FirstLineOf(const std::string& command) {
  std::string line;
  FILE* pipe = ::popen(command.c_str(), "r");
  // An empty result stands for a pipe that could not be opened or a command that printed nothing.
  // Lines over 511 characters are cut to the buffer.
  if (pipe == nullptr) return line;
  char buffer[512];
  if (std::fgets(buffer, sizeof buffer, pipe) != nullptr) line = buffer;
  ::pclose(pipe);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;

// Sparse files of a tree seen through the mount: st_blocks counts the data
// stored, du shows it, SEEK_DATA and SEEK_HOLE walk the same runs as in the
// source file, and cp and tar, which trust those, keep the holes.
TEST_F(MountRoundTripTest, SparseFilesShowTheirHolesThroughTheMount) {
  struct Case {
    const char* name;
    uint64_t size;
    DataRuns data;  // runs of data, 64 KiB-aligned (the holes an image keeps) or at the end
  };
  const Case cases[] = {
      {"hole-at-start", 8 * kMiB, {{6 * kMiB, 8 * kMiB}}},
      {"hole-in-middle", 6 * kMiB + 128 * kKiB, {{0, 1 * kMiB}, {5 * kMiB, 6 * kMiB + 128 * kKiB}}},
      {"hole-at-end", 10 * kMiB, {{0, 2 * kMiB}}},
      {"holes-inside-one-megabyte", 1 * kMiB, {{64 * kKiB, 128 * kKiB}, {256 * kKiB, 320 * kKiB}}},
      {"data-in-the-last-bytes", 3 * kMiB + 1000, {{3 * kMiB, 3 * kMiB + 1000}}},
      {"all-holes", 7 * kMiB, {}},
      {"no-holes", 3 * kMiB + 5, {{0, 3 * kMiB + 5}}},
  };
  const fs::path t = work_ / "tree";
  for (const Case& c : cases) {
    const int fd = ::open((t / c.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    uint32_t seed = 1;
    for (const auto& [start, end] : c.data) {
      // The pattern must not contain long runs of zeros: cp --sparse=always turns those into
      // holes, and the copy's runs would no longer match c.data.
      const std::string bytes = Pattern(end - start, seed++);
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(start)), ssize_t(bytes.size()));
    }
    // Writing past the end leaves the earlier holes; this makes the last one. hole-at-end grows
    // from 2 to 10 MiB and all-holes from 0 to 7 MiB without storing data.
    ASSERT_EQ(::ftruncate(fd, off_t(c.size)), 0);
    ::close(fd);
  }
  const fs::path image = work_ / "images" / "sparse.zarn";
  ASSERT_EQ(CreateAndAddToZARNFile(LibraryPath(image), LibraryPath(t), WideString()), 0);
  ASSERT_EQ(MountZARN(LibraryPath(image), &volume_), 0);
  mounted_ = true;
  const fs::path mountPoint = zarnfs::PathsOfVolume(zarnfs::MountRoot(), volume_).mountPoint;
  const fs::path copies = work_ / "copies";
  fs::create_directories(copies);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = t / c.name;
    const fs::path mounted = mountPoint / c.name;
    uint64_t stored = 0;
    for (const auto& [start, end] : c.data) stored += end - start;
    // Rounds up to 512-byte blocks: 1000 stored bytes make 2 blocks, so du must print 1024; 3 MiB
    // and 5 bytes make 6145 blocks, or 3146240.
    const uint64_t storedBlocks = (stored + 511) / 512;

    const struct stat st = StatOf(mounted);
    EXPECT_EQ(uint64_t(st.st_size), c.size);
    EXPECT_EQ(uint64_t(st.st_blocks), storedBlocks) << "st_blocks counts the stored data";
    EXPECT_EQ(FirstLineOf("du -B1 '" + mounted.string() + "'"),
              std::to_string(storedBlocks * 512) + "\t" + mounted.string());
    // Checked before the mount, so a file system under work_ that reports other runs shows up as
    // the source's difference and not just the mount's.
    EXPECT_EQ(WalkData(source), c.data) << "the source file's runs";
    EXPECT_EQ(WalkData(mounted), c.data) << "the mount's runs";

    // Copies keep the holes: each takes what the source file takes.
    const uint64_t sourceBlocks = uint64_t(StatOf(source).st_blocks);
    for (const char* sparse : {"auto", "always"}) {
      SCOPED_TRACE(std::string("cp --sparse=") + sparse);
      const fs::path copy = copies / (std::string(c.name) + "." + sparse);
      ASSERT_EQ(std::system(("cp --sparse=" + std::string(sparse) + " '" + mounted.string() + "' '" +
                             copy.string() + "'").c_str()), 0);
      // Source and copy both lie under work_, so their block counts come from the same file
      // system's allocation and can be compared directly.
      EXPECT_EQ(uint64_t(StatOf(copy).st_blocks), sourceBlocks);
      EXPECT_EQ(WalkData(copy), c.data);
    }
    // tar -S stores the same map of holes from the mount as from the source.
    const fs::path fromMount = copies / (std::string(c.name) + ".mount.tar");
    const fs::path fromSource = copies / (std::string(c.name) + ".source.tar");
    // With -C both archives store the same short member name, so the differing folder paths do not
    // affect their sizes.
    ASSERT_EQ(std::system(("tar -S -cf '" + fromMount.string() + "' -C '" + mountPoint.string() + "' " + c.name).c_str()), 0);
    ASSERT_EQ(std::system(("tar -S -cf '" + fromSource.string() + "' -C '" + t.string() + "' " + c.name).c_str()), 0);
    EXPECT_EQ(fs::file_size(fromMount), fs::file_size(fromSource));
    // Allows 64 KiB for headers, the hole map and padding. all-holes stores nothing, so its
    // archive must stay under 64 KiB although the file is 7 MiB long.
    EXPECT_LT(fs::file_size(fromMount), stored + 64 * kKiB);
  }
  EXPECT_EQ(UnmountZARN(&volume_), 0);
  mounted_ = false;
}

// Failures are negative HRESULT values. No image was mounted under this volume id, so the unmount
// must fail as well, and mounted_ stays false.
TEST_F(MountRoundTripTest, MountOfAMissingImageFailsAndUnmountOfAnUnknownVolumeFails) {
  EXPECT_LT(MountZARN(LibraryPath(work_ / "images" / "missing.zarn"), &volume_), 0);
  EXPECT_LT(UnmountZARN(&volume_), 0);
}

}  // namespace
