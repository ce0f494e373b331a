// Whole volumes: an image written through the store, mounted, read back
// through the file system and compared; the life of a mount; hostile images.
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "tests/support/values.h"
#include "platform/layout/linux_metadata.h"
#include "platform/layout/ntfs_xattrs.h"
#include "tests/zarnfs_mount/mount_fixture.h"
#include "zarnfs/format/format.h"
#include "zarnfs/mount/mount_paths.h"
#include "zarnfs/reader.h"
#include "zarnfs/zarnfs.h"

namespace zarnfs::testing {
namespace {

// Windows attribute bits as the image stores them; entries combine them with |.
constexpr uint32_t kDirectory = 0x10;
constexpr uint32_t kArchive = 0x20;
constexpr uint32_t kReadonly = 0x01;
constexpr uint32_t kReparsePoint = 0x400;
// A FILETIME, counted in ticks of 100 ns since 1601.
constexpr int64_t kBaseTime = 133000000000000000LL;  // 2022

std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  const std::string bytes = test_support::Pattern(size, seed);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::u16string LongName() {
  std::u16string name;
  // The limit for a Linux name is 255 bytes, so this one is too long for the mount although it has
  // only 100 UTF-16 units.
  for (int i = 0; i < 100; ++i) name += u"\u20AC";  // 300 bytes in UTF-8
  return name;
}

// Gives the four times of an entry different values, and different ones for each seed: seed 2 adds
// 2001, 2002, 2003 and 2004 ticks to the base. A mount that swapped two times, took them from
// another entry or dropped the last 100 ns digit would fail the comparison.
TestEntry Entry(std::u16string path, uint32_t attributes, int64_t timeSeed) {
  TestEntry e;
  e.path = std::move(path);
  e.attributes = attributes;
  e.creationTime = kBaseTime + timeSeed * 1000 + 1;
  e.lastWriteTime = kBaseTime + timeSeed * 1000 + 2;
  e.lastAccessTime = kBaseTime + timeSeed * 1000 + 3;
  e.changeTime = kBaseTime + timeSeed * 1000 + 4;
  return e;
}

// Every kind of entry the mount shows.
std::vector<TestEntry> SampleTree() {
  std::vector<TestEntry> tree;
  // The root is the entry with the empty path, and its descriptor is what the mount point's own
  // mode and owner come from.
  TestEntry root = Entry(u"", kDirectory, 1);
  root.descriptor = UnixDescriptor(1234, 5678, 0750, true);
  tree.push_back(root);

  TestEntry file = Entry(u"file.txt", kArchive, 2);
  // Bigger than ReadFile's buffer of 65536 bytes, so reading it whole takes several calls.
  const std::string bytes = test_support::Pattern(300000, 7);
  file.data.assign(bytes.begin(), bytes.end());
  file.descriptor = UnixDescriptor(1000, 100, 0640, false);
  // One value has a zero byte in the middle and the other is empty with a flag set, so neither a C
  // string copy nor a skipped empty record would pass.
  file.ea = FullEaChain({{"FIRST", {1, 0, 2}, 0}, {"SECOND.EA", {}, 0x80}});
  // The empty stream must still show up as an attribute, with a value of length 0.
  file.streams = {{u"stream one", {'a', 0, 'b', 0}}, {u"empty", {}}};
  tree.push_back(file);

  // No descriptor here: mode and owner must come from the attributes and the mounting user, which
  // gives 0444 instead of 0644.
  TestEntry readOnly = Entry(u"readonly.bin", kArchive | kReadonly, 3);
  readOnly.data = {'r', 'o'};
  tree.push_back(readOnly);

  tree.push_back(Entry(u"empty", kArchive, 4));
  tree.push_back(Entry(u"dir", kDirectory, 5));

  TestEntry relative = Entry(u"dir\\link-rel", kArchive | kReparsePoint, 6);
  // The second argument marks the target as relative; the absolute link below passes false.
  relative.reparse = SymlinkReparse(u"..\\file.txt", true);
  tree.push_back(relative);

  TestEntry absolute = Entry(u"abs-link", kDirectory | kReparsePoint, 7);
  absolute.reparse = SymlinkReparse(u"\\etc", false);
  tree.push_back(absolute);

  TestEntry junction = Entry(u"junction", kDirectory | kReparsePoint, 8);
  junction.reparse = MountPointReparse(u"\\?\?\\C:\\target");
  tree.push_back(junction);

  TestEntry other = Entry(u"dedup", kArchive | kReparsePoint, 9);
  // A reparse buffer by hand, little-endian: the tag 0x80000013, the data length 4, two reserved
  // bytes, then the four data bytes. The tag is neither a symlink's nor a mount point's, so the
  // entry must show as a regular file with its data.
  other.reparse = {0x13, 0, 0, 0x80, 4, 0, 0, 0, 9, 8, 7, 6};
  other.data = {'d', 'a', 't', 'a'};
  tree.push_back(other);

  // Present in the image but expected to be missing from the listing, with a note in the server's
  // log.
  tree.push_back(Entry(LongName(), kArchive, 10));

  // A hard link carries only its own path and the path it links to. It has no data or times here,
  // so the tests compare it with the entry of file.txt.
  TestEntry link;
  link.path = u"dir\\hard.txt";
  link.linkTo = u"file.txt";
  tree.push_back(link);
  return tree;
}

// Looks an entry up by its path in the image, with '\' between names. The reference points into
// the tree passed in, which must outlive it; a path that is not there throws and so fails the
// test.
const TestEntry& Find(const std::vector<TestEntry>& tree, const std::u16string& path) {
  for (const TestEntry& e : tree) {
    if (e.path == path) return e;
  }
  throw std::runtime_error("no such sample entry");
}

// Converts the stored time with the layout code and compares seconds and nanoseconds apart, so
// that a failure shows which part is off.
void ExpectTime(const struct timespec& got, int64_t filetime, const char* what) {
  struct timespec want = layout::TimespecFromFiletime(filetime);
  EXPECT_EQ(got.tv_sec, want.tv_sec) << what;
  EXPECT_EQ(got.tv_nsec, want.tv_nsec) << what;
}

// Writes the sample tree and mounts it afresh for each test, so a test may kill the server or
// dismount the volume without harm to the next one. tree_ stays as the expected side of the
// comparisons.
class MountedSample : public MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    // GTEST_SKIP only returns from the base SetUp, so without this check the mount would be tried
    // on a machine without /dev/fuse.
    if (IsSkipped()) return;
    tree_ = SampleTree();
    ASSERT_EQ(WriteImage(imageDirectory_, "sample.zarn", tree_), 0);
    volume_ = NewGuid();
    ASSERT_EQ(Mount("sample.zarn", volume_), 0);
    top_ = MountPoint(volume_);
  }
  // An empty relative path gives the mount point with a trailing slash, which still names the
  // root.
  std::string At(const std::string& relative) const { return top_ + "/" + relative; }

  std::vector<TestEntry> tree_;
  GUID volume_{};
  std::string top_;
};

TEST_F(MountedSample, ShowsModeOwnerSizeAndTimesOfEveryEntry) {
  struct Case {
    const char* path;
    std::u16string imagePath;
    mode_t mode;
    uid_t uid;
    gid_t gid;
  };
  // The first two rows take mode and owner from their descriptors. The others have none and fall
  // back to 0755 for a directory, 0644 for a file or 0444 for a read-only one, owned by the user
  // who mounted.
  const Case cases[] = {
      {"", u"", S_IFDIR | 0750, 1234, 5678},
      {"file.txt", u"file.txt", S_IFREG | 0640, 1000, 100},
      {"readonly.bin", u"readonly.bin", S_IFREG | 0444, getuid(), getgid()},
      {"empty", u"empty", S_IFREG | 0644, getuid(), getgid()},
      {"dir", u"dir", S_IFDIR | 0755, getuid(), getgid()},
      {"dedup", u"dedup", S_IFREG | 0644, getuid(), getgid()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st{};
    ASSERT_EQ(lstat(At(c.path).c_str(), &st), 0) << strerror(errno);
    // The expected size and times come from the entry itself; only mode and owner are spelled out
    // in the table.
    const TestEntry& entry = Find(tree_, c.imagePath);
    EXPECT_EQ(st.st_mode, c.mode);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
    // The size of a directory has no counterpart in the entry, so it is not compared.
    if (!S_ISDIR(st.st_mode)) {
      EXPECT_EQ(static_cast<size_t>(st.st_size), entry.data.size());
    }
    ExpectTime(st.st_mtim, entry.lastWriteTime, "mtime");
    ExpectTime(st.st_atim, entry.lastAccessTime, "atime");
    ExpectTime(st.st_ctim, entry.changeTime, "ctime");
  }
}

TEST_F(MountedSample, ReadsEveryByteOfTheData) {
  for (const char* path : {"file.txt", "readonly.bin", "empty", "dedup", "dir/hard.txt"}) {
    std::vector<uint8_t> data;
    ASSERT_TRUE(ReadFile(At(path), &data)) << path;
    // The hard link's entry in the tree has no data of its own; what must be read is the data of
    // the file it links to.
    std::u16string imagePath = std::string(path) == "dir/hard.txt" ? u"file.txt" : std::u16string();
    if (imagePath.empty()) os::Utf8ToWide(path, &imagePath);
    EXPECT_EQ(data, Find(tree_, imagePath).data) << path;
  }
  // Reads at odd offsets, across and past the end.
  int fd = open(At("file.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const std::vector<uint8_t>& want = Find(tree_, u"file.txt").data;
  // The offset 131071 is the last byte before 128 KiB, so that read crosses the boundary.
  for (off_t offset : {off_t{0}, off_t{1}, off_t{131071}, off_t{299990}, off_t{300000}, off_t{400000}}) {
    uint8_t buffer[100];
    ssize_t n = pread(fd, buffer, sizeof(buffer), offset);
    // At 299990 only 10 bytes are left, so the read is short; at 300000 and 400000 it returns 0,
    // the end of the file, and not an error.
    size_t expected = offset >= 300000 ? 0 : std::min<size_t>(100, 300000 - offset);
    ASSERT_EQ(n, static_cast<ssize_t>(expected)) << offset;
    EXPECT_TRUE(std::equal(buffer, buffer + n, want.begin() + offset)) << offset;
  }
  close(fd);
}

// Both paths must give the same inode number and a count of 2. The unrelated file shows that
// numbers are not shared and that an entry without links counts 1.
TEST_F(MountedSample, HardLinksAreOneInodeWithItsLinkCount) {
  struct stat a{}, b{};
  ASSERT_EQ(stat(At("file.txt").c_str(), &a), 0);
  ASSERT_EQ(stat(At("dir/hard.txt").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_nlink, 2u);
  EXPECT_EQ(b.st_nlink, 2u);
  struct stat other{};
  ASSERT_EQ(stat(At("readonly.bin").c_str(), &other), 0);
  EXPECT_NE(other.st_ino, a.st_ino);
  EXPECT_EQ(other.st_nlink, 1u);
}

TEST_F(MountedSample, SymbolicLinksAndMountPointsAreSymlinksInLinuxForm) {
  struct Case {
    const char* path;
    const char* target;
  };
  const Case cases[] = {{"dir/link-rel", "../file.txt"},
                        {"abs-link", "/etc"},
                        {"junction", "/mnt/c/target"}};
  for (const Case& c : cases) {
    struct stat st{};
    // With stat the links would be followed, and S_ISLNK could not be true.
    ASSERT_EQ(lstat(At(c.path).c_str(), &st), 0) << c.path;
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.path;
    char target[256] = {};
    ssize_t n = readlink(At(c.path).c_str(), target, sizeof(target) - 1);
    ASSERT_GT(n, 0) << c.path;
    // readlink adds no NUL, so the string is built from the returned length.
    EXPECT_EQ(std::string(target, static_cast<size_t>(n)), c.target) << c.path;
    // Linux reports the length of the target as the size of a symlink.
    EXPECT_EQ(st.st_size, n) << c.path;
  }
  // The relative link leads to the file's data.
  std::vector<uint8_t> data;
  ASSERT_TRUE(ReadFile(At("dir/link-rel"), &data));
  EXPECT_EQ(data, Find(tree_, u"file.txt").data);
}

TEST_F(MountedSample, ListsNamesAndLeavesOutNamesTooLongForLinux) {
  // LongName is in the image's root but not in this list; leaving it out must not disturb the
  // names around it.
  EXPECT_EQ(ListDirectory(top_),
            (std::vector<std::string>{".", "..", "abs-link", "dedup", "dir", "empty", "file.txt",
                                      "junction", "readonly.bin"}));
  EXPECT_EQ(ListDirectory(At("dir")), (std::vector<std::string>{".", "..", "hard.txt", "link-rel"}));
  // Inodes seen by readdir match those of stat.
  DIR* dir = opendir(top_.c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    // The parent of the mount's root lies in another file system, so its inode number need not
    // match.
    if (name == "." || name == "..") continue;
    struct stat st{};
    ASSERT_EQ(lstat(At(name).c_str(), &st), 0) << name;
    EXPECT_EQ(entry->d_ino, st.st_ino) << name;
  }
  closedir(dir);
  // Builds the log's path from the last part of the mount point: /root/{GUID} becomes
  // /root/.{GUID}.log.
  std::ifstream log(mountRoot_ + "/." + [&] {
    std::string p = MountPoint(volume_);
    return p.substr(p.rfind('/') + 1);
  }() + ".log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("left out"), std::string::npos) << text;
}

TEST_F(MountedSample, ShowsTheWindowsMetadataAsNtfs3gExtendedAttributes) {
  const TestEntry& file = Find(tree_, u"file.txt");
  std::vector<uint8_t> ntfsEa;
  // The image keeps EAs as a chain of full EA records, but the mount shows them in the layout of
  // ntfs-3g, so the expected value goes through the same conversion.
  ASSERT_TRUE(layout::NtfsEaFromFullEa(file.ea, &ntfsEa));
  struct Case {
    const char* path;
    const char* name;
    std::vector<uint8_t> value;
  };
  // Each row is one attribute and its exact bytes. Descriptor and reparse data must come back as
  // they were written, and the streams appear as user.* with their contents as the value.
  const Case cases[] = {
      {"file.txt", "system.ntfs_attrib", layout::NtfsAttribValue(kArchive)},
      {"file.txt", "system.ntfs_times",
       layout::NtfsTimesValue(file.creationTime, file.lastWriteTime, file.lastAccessTime, file.changeTime)},
      {"file.txt", "system.ntfs_acl", file.descriptor},
      {"file.txt", "system.ntfs_ea", ntfsEa},
      {"file.txt", "user.stream one", {'a', 0, 'b', 0}},
      {"file.txt", "user.empty", {}},
      {"readonly.bin", "system.ntfs_attrib", layout::NtfsAttribValue(kArchive | kReadonly)},
      {"dir/link-rel", "system.ntfs_reparse_data", Find(tree_, u"dir\\link-rel").reparse},
      {"junction", "system.ntfs_reparse_data", Find(tree_, u"junction").reparse},
      {"dedup", "system.ntfs_reparse_data", Find(tree_, u"dedup").reparse},
      {"", "system.ntfs_attrib", layout::NtfsAttribValue(kDirectory)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.name);
    std::vector<uint8_t> value;
    // GetXattr also returns true for an empty value, so the user.empty row tells an empty stream
    // from a missing one.
    ASSERT_TRUE(GetXattr(At(c.path), c.name, &value)) << strerror(errno);
    EXPECT_EQ(value, c.value);
  }
  // ntfs-3g's form: the last EA record's offset is not 0.
  EXPECT_NE(ntfsEa[16], 0);
  std::vector<std::string> names = ListXattr(At("file.txt"));
  // Sorted, so that the test does not depend on the order in which the server lists the names.
  std::sort(names.begin(), names.end());
  // There is no system.ntfs_reparse_data here, because file.txt has no reparse data: a name is
  // listed only when the entry has something to show under it.
  EXPECT_EQ(names, (std::vector<std::string>{"system.ntfs_acl", "system.ntfs_attrib", "system.ntfs_ea",
                                             "system.ntfs_times", "user.empty", "user.stream one"}));
  names = ListXattr(At("junction"));
  std::sort(names.begin(), names.end());
  // The junction has no descriptor, EAs or streams, so those names are absent.
  EXPECT_EQ(names, (std::vector<std::string>{"system.ntfs_attrib", "system.ntfs_reparse_data",
                                             "system.ntfs_times"}));
}

TEST_F(MountedSample, ExtendedAttributeSizesAndMissingNames) {
  // Three bytes are fewer than either value read into it, 32 bytes of times and 4 bytes of stream.
  char small[3];
  EXPECT_EQ(getxattr(At("file.txt").c_str(), "system.ntfs_times", small, sizeof(small)), -1);
  EXPECT_EQ(errno, ERANGE);
  // A size of 0 asks only for the length: four times of 8 bytes each.
  EXPECT_EQ(getxattr(At("file.txt").c_str(), "system.ntfs_times", nullptr, 0), 32);
  EXPECT_EQ(getxattr(At("file.txt").c_str(), "user.stream one", small, sizeof(small)), -1);
  EXPECT_EQ(errno, ERANGE);
  // Listing follows the same rule; one byte cannot hold even the first name.
  char one[1];
  EXPECT_EQ(listxattr(At("file.txt").c_str(), one, sizeof(one)), -1);
  EXPECT_EQ(errno, ERANGE);
  // An unknown name, a known name that this entry has no data for, a foreign namespace and a
  // prefix with nothing after it must all read as absent, not as an I/O error.
  for (const char* name : {"user.missing", "system.ntfs_reparse_data", "trusted.x", "user."}) {
    EXPECT_EQ(getxattr(At("file.txt").c_str(), name, nullptr, 0), -1) << name;
    EXPECT_EQ(errno, ENODATA) << name;
  }
  EXPECT_EQ(getxattr(At("empty").c_str(), "system.ntfs_ea", nullptr, 0), -1);
  EXPECT_EQ(errno, ENODATA);
}

// Tries each kind of change once: writing, creating a file and a directory, removing, setting an
// attribute and changing the mode. The errno must be EROFS each time, since a permission error
// would also make the calls fail.
TEST_F(MountedSample, IsReadOnly) {
  errno = 0;
  EXPECT_LT(open(At("file.txt").c_str(), O_WRONLY), 0);
  EXPECT_EQ(errno, EROFS);
  EXPECT_LT(open(At("new").c_str(), O_CREAT | O_WRONLY, 0644), 0);
  EXPECT_EQ(errno, EROFS);
  EXPECT_NE(mkdir(At("newdir").c_str(), 0755), 0);
  EXPECT_EQ(errno, EROFS);
  EXPECT_NE(unlink(At("empty").c_str()), 0);
  EXPECT_EQ(errno, EROFS);
  EXPECT_NE(setxattr(At("file.txt").c_str(), "user.x", "1", 1, 0), 0);
  EXPECT_EQ(errno, EROFS);
  EXPECT_NE(chmod(At("file.txt").c_str(), 0777), 0);
  EXPECT_EQ(errno, EROFS);
  struct statvfs vfs{};
  ASSERT_EQ(statvfs(top_.c_str(), &vfs), 0);
  // Programs that ask before writing look at this flag.
  EXPECT_NE(vfs.f_flag & ST_RDONLY, 0u);
  // The mount table names the image and the file system type.
  std::ifstream table("/proc/self/mountinfo");
  std::string line, found;
  while (std::getline(table, line)) {
    // No break: if several lines match, the last one is kept, which is the latest mount at that
    // path.
    if (line.find(" " + top_ + " ") != std::string::npos) found = line;
  }
  EXPECT_NE(found.find("fuse.zarnfs"), std::string::npos) << found;
  EXPECT_NE(found.find("sample.zarn"), std::string::npos) << found;
  EXPECT_NE(found.find(" ro"), std::string::npos) << found;
}

TEST_F(MountedSample, DismountRemovesTheMountAndEndsTheServer) {
  // Taken while the volume is mounted, so that there is a pid to check after the dismount.
  pid_t server = ServerPid(volume_);
  ASSERT_TRUE(ProcessAlive(server));
  ASSERT_EQ(Dismount(volume_), 0);
  EXPECT_FALSE(IsMountedAt(top_));
  EXPECT_NE(access(top_.c_str(), F_OK), 0);
  EXPECT_FALSE(ProcessAlive(server));
  // Calls the API directly for a volume already gone; the code is the same as for one that was
  // never mounted.
  EXPECT_EQ(ZarnDismountImage(&volume_), static_cast<HRESULT>(0x80070490u));
}

TEST_F(MountedSample, DismountOfABusyVolumeStillSucceeds) {
  // An open file keeps the file system in use, and a plain unmount would fail with EBUSY.
  int fd = open(At("file.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  pid_t server = ServerPid(volume_);
  EXPECT_EQ(Dismount(volume_), 0);
  EXPECT_FALSE(IsMountedAt(top_));
  // The server must be gone although the descriptor is still open; it is closed only after the
  // checks.
  EXPECT_FALSE(ProcessAlive(server));
  close(fd);
}

TEST_F(MountedSample, ASecondMountUnderTheSameGuidIsRefused) {
  // Mount notes a volume only on success, so this refusal does not put the same GUID into mounted_
  // twice.
  EXPECT_EQ(Mount("sample.zarn", volume_), static_cast<HRESULT>(0x800700B7u));
  // The first mount still serves.
  struct stat st{};
  EXPECT_EQ(stat(At("file.txt").c_str(), &st), 0);
  // Another GUID mounts the same image again.
  GUID other = NewGuid();
  // The GUID is what must be unique, not the image: the two mounts have their own mount points,
  // and dismounting one is asked for by its GUID.
  ASSERT_EQ(Mount("sample.zarn", other), 0);
  EXPECT_EQ(stat((MountPoint(other) + "/file.txt").c_str(), &st), 0);
  EXPECT_EQ(Dismount(other), 0);
}

TEST_F(MountedSample, AKilledServerLeavesAMountThatDismountStillRemoves) {
  pid_t server = ServerPid(volume_);
  ASSERT_TRUE(ProcessAlive(server));
  // SIGKILL leaves the server no chance to clean up, so its mount point is still in the mount
  // table afterwards.
  ASSERT_EQ(kill(server, SIGKILL), 0);
  // Waits for at most 200 times 10 ms, two seconds. ProcessAlive counts a zombie as dead, so the
  // loop does not depend on somebody reaping it.
  for (int i = 0; i < 200 && ProcessAlive(server); ++i) usleep(10000);
  ASSERT_FALSE(ProcessAlive(server));
  struct stat st{};
  // A dead FUSE connection: ENOTCONN, or ECONNABORTED while the kernel
  // is still aborting it.
  EXPECT_NE(stat(At("file.txt").c_str(), &st), 0);
  EXPECT_TRUE(errno == ENOTCONN || errno == ECONNABORTED) << strerror(errno);
  EXPECT_EQ(Dismount(volume_), 0);
  EXPECT_FALSE(IsMountedAt(top_));
  EXPECT_NE(access(top_.c_str(), F_OK), 0);
  // The GUID can be used again.
  ASSERT_EQ(Mount("sample.zarn", volume_), 0);
  EXPECT_EQ(Dismount(volume_), 0);
}

// Has the directories but no ready image, for tests that write their own or expect the mount to
// fail.
class MountCalls : public MountTest {};

TEST_F(MountCalls, RefusesBadArgumentsMissingImagesAndUnknownVolumes) {
  ASSERT_EQ(WriteImage(imageDirectory_, "a.zarn", {Entry(u"", kDirectory, 1)}), 0);
  GUID volume = NewGuid();
  std::u16string dir = StoreDirectory();
  // A flags value other than the 0 used elsewhere is refused with the same code as a null GUID.
  EXPECT_EQ(ZarnMountImage(dir.c_str(), u"a.zarn", 1, &volume), static_cast<HRESULT>(0x80070057u));
  EXPECT_EQ(ZarnMountImage(dir.c_str(), u"a.zarn", 0, nullptr), static_cast<HRESULT>(0x80070057u));
  // The GUID is new and the arguments are sound, so only the absent image can be the reason.
  EXPECT_EQ(ZarnMountImage(dir.c_str(), u"missing.zarn", 0, &volume), static_cast<HRESULT>(0x80070002u));
  EXPECT_EQ(ZarnDismountImage(&volume), static_cast<HRESULT>(0x80070490u));
  EXPECT_EQ(ZarnDismountImage(nullptr), static_cast<HRESULT>(0x80070057u));
  // Nothing was left behind by the refused calls.
  EXPECT_NE(access(MountPoint(volume).c_str(), F_OK), 0);
  // A path with '/' between names works as well as '\'.
  std::u16string slashes;
  os::Utf8ToWide(imageDirectory_, &slashes);
  ASSERT_EQ(ZarnMountImage(slashes.c_str(), u"a.zarn", 0, &volume), 0);
  // The volume was mounted without the Mount helper, so it is noted by hand; otherwise TearDown
  // would not know of it if a later check failed.
  mounted_.push_back(volume);
  // The image holds nothing but its root, so only the two dot names appear.
  EXPECT_EQ(ListDirectory(MountPoint(volume)), (std::vector<std::string>{".", ".."}));
  EXPECT_EQ(Dismount(volume), 0);
}

// A mount that fails leaves nothing in the mount root, and the caller is
// told the server's reason.
TEST_F(MountCalls, AFileThatIsNotAnImageIsRefusedWithTheReadersCodeAndReason) {
  std::ofstream(imageDirectory_ + "/junk.zarn") << "not an image at all";
  GUID volume = NewGuid();
  ::testing::internal::CaptureStderr();
  HRESULT hr = Mount("junk.zarn", volume);
  // Must follow the mount directly, as capturing goes on until this call.
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(hr, static_cast<HRESULT>(0x8007000Bu));
  EXPECT_NE(access(MountPoint(volume).c_str(), F_OK), 0);
  // Stricter than the check of the mount point: no pid record and no log may remain either.
  EXPECT_EQ(ListDirectory(mountRoot_), (std::vector<std::string>{".", ".."}));
  // The text carries the full path of the image and the same code that the call returned.
  EXPECT_NE(said.find("opening " + imageDirectory_ + "/junk.zarn failed: 0x8007000B"), std::string::npos)
      << said;
  EXPECT_EQ(ZarnDismountImage(&volume), static_cast<HRESULT>(0x80070490u));
}

TEST_F(MountCalls, TheMountOutlivesTheProcessThatAskedForIt) {
  std::vector<TestEntry> tree = {Entry(u"", kDirectory, 1), Entry(u"f", kArchive, 2)};
  tree[1].data = {'x', 'y', 'z'};
  ASSERT_EQ(WriteImage(imageDirectory_, "b.zarn", tree), 0);
  GUID volume = NewGuid();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves with _exit, so it does not run the fixture's TearDown, which would dismount
  // the volume and remove the directories the parent still needs.
  if (child == 0) _exit(Mount("b.zarn", volume) == 0 ? 0 : 1);
  int status = 0;
  // The parent goes on only once the child has ended, so the read below proves that the mount does
  // not depend on it.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child noted the volume in its own copy of mounted_, which the parent cannot see.
  mounted_.push_back(volume);
  std::vector<uint8_t> data;
  ASSERT_TRUE(ReadFile(MountPoint(volume) + "/f", &data));
  EXPECT_EQ(data, tree[1].data);
  EXPECT_EQ(Dismount(volume), 0);
}

// Reads the rchar line of /proc/<pid>/io, the bytes a process has asked for through read calls,
// whether they came from the disk or from the page cache. The lines are pairs such as "rchar:
// 4096". The result is 0 if the process is gone or may not be inspected, so callers compare two
// readings of a live server.
uint64_t BytesReadBy(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// An entry's Linux metadata makes its mode, owner and group, and each of its
// attributes is shown as it was given, beside the system.ntfs_* names; a
// type it claims that the record cannot be stays the record's. An entry
// without Linux metadata and without streams shows its EAs as user.*.
TEST_F(MountCalls, LinuxMetadataGivesModeOwnerAndEveryAttributeVerbatim) {
  // Starts with a zero byte and ends with 0xFF, so a value handled as text would be cut or
  // changed.
  const std::vector<uint8_t> binary = {0, 'a', 0, 0xFF};
  // 65536 bytes is the largest attribute value that Linux accepts.
  const std::vector<uint8_t> largest = Pattern(65536, 7);
  std::vector<TestEntry> tree = {Entry(u"", kDirectory, 1), Entry(u"f", kArchive, 2), Entry(u"claims-dir", kArchive, 3),
                                 Entry(u"older", kArchive, 4)};
  tree[1].data = {'x'};
  tree[1].descriptor = UnixDescriptor(5, 6, 0644, false);  // what a Windows reader sees
  // The mode 0104750 is a regular file (0100000) with the set-user-ID bit (04000) and permissions
  // 0750. Mode and owner differ from those in the descriptor above, so the checks show which of
  // the two wins.
  tree[1].linuxMetadata = layout::BuildLinuxMetadata(
      layout::LinuxMetadataHeader{0104750, 1000, 100, 0, 0, 0},
      {{"user.largest", largest}, {"trusted.binary", binary}, {"security.capability", {1, 0, 0, 2}}});
  // Claims to be a directory (0040000) on a record that is a file. The mount must keep the type of
  // the record and take only 0700 and the owner.
  tree[2].linuxMetadata = layout::BuildLinuxMetadata(layout::LinuxMetadataHeader{0040700, 7, 8, 0, 0, 0}, {});
  // An entry without Linux metadata: colour must appear as user.colour, while $LXMOD, whose bytes
  // read 0x81A4 or mode 0100644, must not be listed as a user attribute.
  tree[3].ea = FullEaChain({{"colour", {'b', 'l', 'u', 'e'}}, {"$LXMOD", {0xA4, 0x81, 0, 0}}});
  ASSERT_EQ(WriteImage(imageDirectory_, "x.zarn", tree), 0);
  GUID volume = NewGuid();
  ASSERT_EQ(Mount("x.zarn", volume), 0);
  const std::string f = MountPoint(volume) + "/f";
  struct stat st{};
  ASSERT_EQ(lstat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, static_cast<mode_t>(0104750));
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 100u);
  std::vector<std::string> names = ListXattr(f);
  std::sort(names.begin(), names.end());
  // The entry's own three names stand beside the system ones, and system.ntfs_acl is there because
  // the entry also has a descriptor.
  EXPECT_EQ(names, (std::vector<std::string>{"security.capability", "system.ntfs_acl", "system.ntfs_attrib",
                                             "system.ntfs_times", "trusted.binary", "user.largest"}));
  EXPECT_EQ(getxattr(f.c_str(), "user.largest", nullptr, 0), 65536);
  std::vector<uint8_t> value(65536);
  // One byte short of the value must give ERANGE, not a cut value; the next call passes the exact
  // size and succeeds.
  EXPECT_EQ(getxattr(f.c_str(), "user.largest", value.data(), 65535), -1);
  EXPECT_EQ(errno, ERANGE);
  ASSERT_EQ(getxattr(f.c_str(), "user.largest", value.data(), value.size()), 65536);
  EXPECT_EQ(value, largest);
  value.assign(16, 0);
  // Linux lets only a process with CAP_SYS_ADMIN read trusted.* attributes, so this check needs
  // that right. The buffer is larger than the value, and the result must be the true length of 4.
  ASSERT_EQ(getxattr(f.c_str(), "trusted.binary", value.data(), value.size()), 4);
  value.resize(4);
  EXPECT_EQ(value, binary);
  EXPECT_EQ(getxattr(f.c_str(), "user.missing", nullptr, 0), -1);
  EXPECT_EQ(errno, ENODATA);

  ASSERT_EQ(lstat((MountPoint(volume) + "/claims-dir").c_str(), &st), 0);
  // The type comes from the record and the permissions from the metadata.
  EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | 0700));
  EXPECT_EQ(st.st_uid, 7u);

  const std::string older = MountPoint(volume) + "/older";
  names = ListXattr(older);
  EXPECT_NE(std::find(names.begin(), names.end(), "user.colour"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "user.$LXMOD"), names.end());
  value.assign(16, 0);
  ASSERT_EQ(getxattr(older.c_str(), "user.colour", value.data(), value.size()), 4);
  EXPECT_EQ(Dismount(volume), 0);
}

// The kernel takes symlink targets of at most 4095 bytes; a longer one is
// ENAMETOOLONG on readlink, not an I/O error.
TEST_F(MountCalls, ALinkTargetOverTheKernelsLimitIsNameTooLong) {
  // The euro sign takes 3 bytes in UTF-8, so 1365 of them make exactly 4095; the extra letter in
  // the second link makes 4096.
  std::u16string limit;
  for (int i = 0; i < 1365; ++i) limit += u"\u20AC";  // 4095 bytes in UTF-8
  std::vector<TestEntry> tree = {Entry(u"", kDirectory, 1), Entry(u"at-limit", kArchive | kReparsePoint, 2),
                                 Entry(u"over", kArchive | kReparsePoint, 3)};
  tree[1].reparse = SymlinkReparse(limit, true);
  tree[2].reparse = SymlinkReparse(limit + u"a", true);
  ASSERT_EQ(WriteImage(imageDirectory_, "l.zarn", tree), 0);
  GUID volume = NewGuid();
  ASSERT_EQ(Mount("l.zarn", volume), 0);
  // Twice as large as the longer target, so a short result cannot be the fault of the buffer.
  std::vector<char> target(8192);
  EXPECT_EQ(readlink((MountPoint(volume) + "/at-limit").c_str(), target.data(), target.size()), 4095);
  // Cleared so that the value checked below can only come from the failing readlink.
  errno = 0;
  EXPECT_EQ(readlink((MountPoint(volume) + "/over").c_str(), target.data(), target.size()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(Dismount(volume), 0);
}

// The image never changes: a file read once is served from the page cache
// on every later open, without asking the server.
TEST_F(MountCalls, AFileReadAgainComesFromThePageCache) {
  std::vector<TestEntry> tree = {Entry(u"", kDirectory, 1), Entry(u"f", kArchive, 2)};
  tree[1].data = Pattern(3u << 20, 31);
  ASSERT_EQ(WriteImage(imageDirectory_, "w.zarn", tree), 0);
  GUID volume = NewGuid();
  ASSERT_EQ(Mount("w.zarn", volume), 0);
  std::vector<uint8_t> data;
  ASSERT_TRUE(ReadFile(MountPoint(volume) + "/f", &data));
  ASSERT_EQ(data, tree[1].data);
  // Read after the first pass, which did need the server, so only the three repeated passes are
  // measured.
  const uint64_t before = BytesReadBy(ServerPid(volume));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ReadFile(MountPoint(volume) + "/f", &data));
    EXPECT_EQ(data, tree[1].data);
  }
  // Without the cache the server would read about 9 MiB, three times 3 MiB. The 64 KiB leave room
  // for small requests such as opening the file.
  EXPECT_LT(BytesReadBy(ServerPid(volume)) - before, 64u << 10);
  EXPECT_EQ(Dismount(volume), 0);
}

// Like BytesReadBy, but takes the syscr line, the number of read calls. The server needs a read to
// receive a request from the kernel, so the growth of this number limits how many requests it was
// sent.
uint64_t RequestsReadBy(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "syscr:") return value;
  }
  return 0;
}

// A directory too big for one reply: every name once, in the image's order,
// the same again from a remembered place, and again from the kernel's cache
// without asking the server.
TEST_F(MountCalls, ALargeDirectoryListsWholeInPiecesAndFromAnyPlace) {
  std::vector<TestEntry> tree = {Entry(u"", kDirectory, 1), Entry(u"d", kDirectory, 2)};
  // The dot entries come first both in the stream and after sorting, so one list serves both kinds
  // of comparison.
  std::vector<std::string> names = {".", ".."};
  for (int i = 0; i < 700; ++i) {
    char name[64];
    // The four-digit number makes the sorted order equal to the image's order. The tail of 0 to 49
    // letters varies the name from 11 to 60 bytes, so that replies do not all end after the same
    // number of entries.
    std::snprintf(name, sizeof name, "entry-%04d-%s", i, std::string(static_cast<size_t>(i % 50), 'x').c_str());
    std::u16string wide;
    os::Utf8ToWide(std::string("d\\") + name, &wide);
    tree.push_back(Entry(wide, kArchive, 3));
    names.push_back(name);
    // Put in the middle and not added to the expected names: a skipped entry must neither end the
    // listing nor shift the places after it.
    if (i == 300) tree.push_back(Entry(u"d\\" + LongName(), kArchive, 4));  // left out
  }
  ASSERT_EQ(WriteImage(imageDirectory_, "big-dir.zarn", tree), 0);
  GUID volume = NewGuid();
  ASSERT_EQ(Mount("big-dir.zarn", volume), 0);
  const std::string dir = MountPoint(volume) + "/d";
  EXPECT_EQ(ListDirectory(dir), names);

  DIR* stream = opendir(dir.c_str());
  ASSERT_NE(stream, nullptr);
  // The 400 entries include "." and "..", so the last one read is entry-0397 and the rest starts
  // at names[400], entry-0398. That is past the entry that was left out.
  for (int i = 0; i < 400; ++i) ASSERT_NE(readdir(stream), nullptr);
  const long place = telldir(stream);
  std::vector<std::string> rest;
  while (dirent* entry = readdir(stream)) rest.push_back(entry->d_name);
  // Compared without sorting, so this also checks the order in which the mount delivers the names.
  EXPECT_EQ(rest, std::vector<std::string>(names.begin() + 400, names.end()));
  // Going back to the remembered place must give the same remainder, with no name repeated or
  // lost.
  seekdir(stream, place);
  std::vector<std::string> again;
  while (dirent* entry = readdir(stream)) again.push_back(entry->d_name);
  EXPECT_EQ(again, rest);
  closedir(stream);

  const uint64_t before = RequestsReadBy(ServerPid(volume));
  EXPECT_EQ(ListDirectory(dir), names);
  // A full listing went before, so the kernel should answer by itself; one read by the server is
  // tolerated.
  EXPECT_LE(RequestsReadBy(ServerPid(volume)) - before, 1u);
  EXPECT_EQ(Dismount(volume), 0);
}

// The mounted image is built again with its 2 MiB file replaced and gc runs:
// the mount still reads the old bytes, also once they left the page cache.
TEST_F(MountCalls, GcFreesNothingAMountedOlderImageUses) {
  constexpr size_t kBig = 2u << 20;
  std::vector<TestEntry> tree = {Entry(u"", kDirectory, 1), Entry(u"big", kArchive, 2),
                                 Entry(u"small", kArchive, 3)};
  tree[1].data = Pattern(kBig, 21);
  tree[2].data = Pattern(100, 22);
  ASSERT_EQ(WriteImage(imageDirectory_, "a.zarn", tree), 0);
  GUID volume = NewGuid();
  ASSERT_EQ(Mount("a.zarn", volume), 0);
  const std::string big = MountPoint(volume) + "/big";
  // The small file stays the same in both images; only the big one gets new bytes.
  std::vector<TestEntry> replaced = tree;
  replaced[1].data = Pattern(kBig, 23);
  // Writes over the name of the mounted image, so from here on no image in the directory refers to
  // the old big file, only the running mount does.
  ASSERT_EQ(WriteImage(imageDirectory_, "a.zarn", replaced), 0);
  zarnfs::GarbageReport report;
  std::u16string directory;
  os::Utf8ToWide(imageDirectory_, &directory);
  ASSERT_EQ(zarnfs::CollectGarbage(directory, &report), 0);
  // The mounted volume counts as the one live reader, and one data file is kept on its account.
  EXPECT_EQ(report.liveReaders, 1u);
  EXPECT_EQ(report.dataFilesKept, 1u);

  std::vector<uint8_t> data;
  ASSERT_TRUE(ReadFile(big, &data));
  EXPECT_EQ(data, tree[1].data);
  // Out of the page cache (the mount's and the data file's), read again
  // from the data file by the server.
  int fd = open(big.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // A length of 0 means up to the end of the file. This drops the pages cached for the mounted
  // file; without it the next read would not reach the server.
  EXPECT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  close(fd);
  for (const std::string& name : ListDirectory(imageDirectory_ + "/zarnfs.data")) {
    int dataFile = open((imageDirectory_ + "/zarnfs.data/" + name).c_str(), O_RDONLY);
    if (dataFile < 0) continue;
    // The result is ignored on purpose: this only makes a read from disk more likely, while the
    // check below counts what the server reads from any source.
    posix_fadvise(dataFile, 0, 0, POSIX_FADV_DONTNEED);
    close(dataFile);
  }
  const uint64_t before = BytesReadBy(ServerPid(volume));
  ASSERT_TRUE(ReadFile(big, &data));
  EXPECT_EQ(data, tree[1].data);
  // An increase of at least 2 MiB shows that the bytes came through the server and not from the
  // page cache.
  EXPECT_GE(BytesReadBy(ServerPid(volume)) - before, kBig) << "the server read the file again";
  EXPECT_EQ(Dismount(volume), 0);

  // Dismounted, the old data goes.
  ASSERT_EQ(zarnfs::CollectGarbage(directory, &report), 0);
  // With the volume dismounted no reader holds the old data, so the same call now frees what it
  // kept before.
  EXPECT_EQ(report.liveReaders, 0u);
  EXPECT_EQ(report.dataFilesKept, 0u);
  // Of the 2097152 bytes, up to two blocks of 64 KiB may stay, so at least 1966080 must be freed.
  EXPECT_GE(report.bytesFreed, kBig - 2 * (64u << 10)) << "in whole blocks: not those shared with kept chunks";
}

// A data file damaged after the mount: the damaged chunk reads as EIO, the
// rest of the file still reads, and the server's log names what was hit.
// Text that compresses well, so that its frames are stored compressed.
std::vector<uint8_t> CompressibleText(size_t size) {
  std::string text;
  // The number starts again at 0 after 977 lines and the rest of each line repeats, which gives a
  // compressor plenty to work on.
  for (size_t i = 0; text.size() < size; ++i) text += "line " + std::to_string(i % 977) + " of the volume\n";
  // The last line usually runs past the size asked for and is cut off here.
  text.resize(size);
  return std::vector<uint8_t>(text.begin(), text.end());
}

TEST_F(MountCalls, ADamagedChunkReadsAsAnIoErrorAndTheLogNamesIt) {
  constexpr size_t kChunk = 1u << 20;
  // Stored as it is, and compressed.
  for (const bool compressed : {false, true}) {
  SCOPED_TRACE(compressed ? "compressed" : "stored");
  std::vector<TestEntry> tree = {Entry(u"", kDirectory, 1), Entry(u"d", kDirectory, 2),
                                 Entry(u"d\\big", kArchive, 3)};
  tree[2].data = compressed ? CompressibleText(2 * kChunk + 5000) : Pattern(2 * kChunk + 5000, 11);
  // On the second pass the data file of the first is still there. It is removed so that the search
  // below can only find the one written for this pass.
  for (const std::string& name : ListDirectory(imageDirectory_ + "/zarnfs.data")) {
    if (name.size() > 4 && name.substr(name.size() - 4) == ".zpk") unlink((imageDirectory_ + "/zarnfs.data/" + name).c_str());
  }
  ASSERT_EQ(WriteImage(imageDirectory_, "c.zarn", tree), 0);
  GUID volume = NewGuid();
  ASSERT_EQ(Mount("c.zarn", volume), 0);
  // The data file's index lists the frames of "big" first, in stream order
  // (every chunk of it but the last is 64 KiB or more, a frame of its own):
  // damage the second, which is the image's chunk 1.
  std::string dataFile;
  for (const std::string& name : ListDirectory(imageDirectory_ + "/zarnfs.data")) {
    if (name.size() > 4 && name.substr(name.size() - 4) == ".zpk") dataFile = imageDirectory_ + "/zarnfs.data/" + name;
  }
  ASSERT_FALSE(dataFile.empty());
  std::vector<zarnfs::DataFileIndexEntry> index;
  {
    int fd = open(dataFile.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct stat st{};
    ASSERT_EQ(fstat(fd, &st), 0);
    // The footer lies at the very end of the data file and says where the index starts and how
    // many entries it has.
    zarnfs::DataFileFooter footer{};
    ASSERT_EQ(pread(fd, &footer, sizeof footer, st.st_size - static_cast<off_t>(sizeof footer)),
              static_cast<ssize_t>(sizeof footer));
    index.resize(footer.count);
    const ssize_t indexBytes = static_cast<ssize_t>(index.size() * sizeof(zarnfs::DataFileIndexEntry));
    ASSERT_EQ(pread(fd, index.data(), indexBytes, static_cast<off_t>(footer.indexOffset)), indexBytes);
    // The test needs a good frame before the damaged one and more data after it.
    ASSERT_GE(index.size(), 3u);
    // Makes sure that each pass really tests what it claims, a frame stored as it is or a
    // compressed one.
    EXPECT_EQ(index[1].codec != 0, compressed);
    // The middle of the stored bytes, so the damage hits the frame's contents and no neighbour.
    const off_t at = static_cast<off_t>(index[1].offset + index[1].storedLength / 2);
    uint8_t byte = 0;
    ASSERT_EQ(pread(fd, &byte, 1, at), 1);
    // Flips a single bit. The volume is already mounted, so opening the image cannot notice it;
    // only reading the chunk can.
    byte ^= 0x08;
    ASSERT_EQ(pwrite(fd, &byte, 1, at), 1);
    close(fd);
  }
  // The kernel reads whole pages: what is read stays off the pages that
  // hold bytes of the damaged chunk.
  constexpr size_t kPage = 4096;
  // Lengths in the file as it is read, not as stored, so their sum gives positions within "big".
  const size_t first = index[0].length, second = index[1].length;
  int fd = open((MountPoint(volume) + "/d/big").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Rounded down to whole pages: if the first chunk had 70000 bytes, 69632 would be read and the
  // page shared with the damaged chunk left out.
  std::vector<uint8_t> got(first / kPage * kPage);
  EXPECT_EQ(pread(fd, got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), tree[2].data.begin()));
  errno = 0;
  // Starts 100 bytes into the damaged chunk, so no good data comes first and the call fails
  // outright.
  EXPECT_EQ(pread(fd, got.data(), 4096, static_cast<off_t>(first + 100)), -1);
  EXPECT_EQ(errno, EIO);
  // Rounded up to the next page: if the two chunks ended at 140000, reading would go on at 143360.
  const size_t after = (first + second + kPage - 1) / kPage * kPage;
  // The file may end less than a page after that point, and then only what remains is expected.
  const size_t tail = std::min<size_t>(4096, tree[2].data.size() - after);
  EXPECT_EQ(pread(fd, got.data(), tail, static_cast<off_t>(after)), static_cast<ssize_t>(tail));
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<ptrdiff_t>(tail), tree[2].data.begin() + static_cast<ptrdiff_t>(after)));
  close(fd);
  std::vector<uint8_t> log;
  ASSERT_TRUE(ReadFile(PathsOfVolume(mountRoot_, volume).log, &log));
  const std::string text(log.begin(), log.end());
  EXPECT_NE(text.find("c.zarn: entry \"d\\big\""), std::string::npos) << text;
  // The space after the number keeps "chunk 1" from matching "chunk 10".
  EXPECT_NE(text.find("chunk 1 "), std::string::npos) << text;
  EXPECT_EQ(Dismount(volume), 0);
  }
}

// Walks everything under `path`, asking every question a reader asks; the
// answers do not matter, only that each comes.
void WalkEverything(const std::string& path, int depth) {
  struct stat st{};
  // An entry that cannot be looked up ends this branch. The depth limit keeps the walk finite
  // should a damaged directory lead back into itself.
  if (lstat(path.c_str(), &st) != 0 || depth > 8) return;
  std::vector<uint8_t> bytes;
  for (const std::string& name : ListXattr(path)) GetXattr(path, name.c_str(), &bytes);
  // Asked for by name as well, since a damaged entry may leave them out of its list or fail to
  // list at all.
  for (const char* name : {"system.ntfs_acl", "system.ntfs_ea", "system.ntfs_reparse_data"}) {
    GetXattr(path, name, &bytes);
  }
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    (void)!readlink(path.c_str(), target, sizeof(target));
  } else if (S_ISREG(st.st_mode)) {
    // The data is read to its end or to the first error, and this is what makes the server touch
    // the data files.
    ReadFile(path, &bytes);
  } else if (S_ISDIR(st.st_mode)) {
    for (const std::string& name : ListDirectory(path)) {
      if (name != "." && name != "..") WalkEverything(path + "/" + name, depth + 1);
    }
  }
}

// The files of an image directory: the image itself and the data files
// beside it.
std::vector<std::string> FilesUnder(const std::string& directory) {
  std::vector<std::string> files;
  for (const std::string& name : ListDirectory(directory)) {
    if (name == "." || name == "..") continue;
    std::string path = directory + "/" + name;
    struct stat st{};
    // Uses lstat, so symlinks are neither followed nor returned.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      for (const std::string& inner : FilesUnder(path)) files.push_back(inner);
    } else if (S_ISREG(st.st_mode)) {
      files.push_back(path);
    }
  }
  return files;
}

// Changes a file in place at a fraction of its size. With 1000 bytes and where 0.99 it starts at
// 990, and a length of 4096 reaches only the 10 bytes left; a cut at 0.5 keeps the first 500
// bytes. An empty file is left alone.
void Damage(const std::string& path, double where, size_t length, bool cut) {
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(ReadFile(path, &bytes));
  if (bytes.empty()) return;
  // The upper bound keeps the position on an existing byte even if where were 1.
  size_t at = std::min(bytes.size() - 1, static_cast<size_t>(static_cast<double>(bytes.size()) * where));
  if (cut) {
    bytes.resize(at);
  } else {
    // XOR with a value other than zero changes each byte it touches, whatever was there, so the
    // damage cannot be without effect.
    for (size_t i = at; i < std::min(bytes.size(), at + length); ++i) bytes[i] ^= 0xA5;
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Each case damages one file of a freshly written image directory: the image
// (which the reader refuses at open) or a data file (which it can only find
// out when the data is read, while mounted).
TEST_F(MountCalls, HostileImagesAreAnsweredWithErrorsNeverACrash) {
  struct Case {
    bool dataFile;
    double where;
    size_t length;
    bool cut;
  };
  std::vector<Case> cases;
  // Seven places with two lengths each and one cut make 15 cases for the image and 15 for the data
  // files.
  for (bool dataFile : {false, true}) {
    for (double where : {0.0, 0.1, 0.3, 0.5, 0.7, 0.9, 0.99}) {
      cases.push_back({dataFile, where, 1, false});
      cases.push_back({dataFile, where, 4096, false});
    }
    cases.push_back({dataFile, 0.5, 0, true});
  }
  int mountedCount = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(::testing::Message() << "case " << i << (c.dataFile ? " data file" : " image")
                                      << " at " << c.where << " length " << c.length
                                      << (c.cut ? " cut" : ""));
    // A directory for each case keeps the data files apart, so damage from one case cannot reach
    // the next.
    std::string directory = imageDirectory_ + "/case" + std::to_string(i);
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    ASSERT_EQ(WriteImage(directory, "hostile.zarn", SampleTree()), 0);
    std::vector<std::string> files = FilesUnder(directory);
    std::vector<std::string> targets;
    for (const std::string& f : files) {
      bool isImage = f == directory + "/hostile.zarn";
      // Chooses the image when dataFile is false and all the other files when it is true.
      if (isImage != c.dataFile) targets.push_back(f);
    }
    ASSERT_FALSE(targets.empty());
    for (const std::string& target : targets) Damage(target, c.where, c.length, c.cut);

    GUID volume = NewGuid();
    std::u16string storeDirectory;
    os::Utf8ToWide(directory, &storeDirectory);
    // Goes around the Mount helper, which looks in the fixture's own image directory and not in
    // that of the case.
    HRESULT hr = ZarnMountImage(storeDirectory.c_str(), u"hostile.zarn", 0, &volume);
    // A refusal is a good answer as long as no mount point is left behind; there is nothing to
    // walk then.
    if (hr < 0) {
      EXPECT_NE(access(MountPoint(volume).c_str(), F_OK), 0);
      continue;
    }
    ++mountedCount;
    // Noted before the walk, so TearDown dismounts the volume even if the walk throws.
    mounted_.push_back(volume);
    // Remembered before the walk, so the check after it is about the very process that answered
    // the requests.
    pid_t server = ServerPid(volume);
    WalkEverything(MountPoint(volume), 0);
    EXPECT_TRUE(ProcessAlive(server));
    struct stat st{};
    // The process being there is not enough: the root must still answer.
    EXPECT_EQ(stat(MountPoint(volume).c_str(), &st), 0);
    EXPECT_EQ(Dismount(volume), 0);
  }
  // Damaged data files leave the metadata intact: those images do mount.
  EXPECT_GT(mountedCount, 0);
}

}  // namespace
}  // namespace zarnfs::testing
