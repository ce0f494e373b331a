// A real NTFS volume as the source: made with mkntfs on a sparse file,
// mounted with ntfs-3g, filled through ntfs-3g itself, captured from its mount
// point, and compared with the mounted image field by field: every
// system.ntfs_* value and every user.* stream byte for byte, the kind of each
// entry, link identity and data. Needs root, /dev/fuse, mkntfs and ntfs-3g;
// skips cleanly without them.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux_names.h"
#include "platform/types.h"
#include "platform/wide.h"
#include "zarnfs/extract.h"
#include "zarnfs/mount_names.h"
#include "zarnfs/reader.h"
#define PELORIN_PLATFORM_TYPES
#include "pelorin.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const char* const kNtfsNames[] = {"system.ntfs_attrib", "system.ntfs_times", "system.ntfs_acl",
                                  "system.ntfs_ea", "system.ntfs_reparse_data"};

WideString LibraryPath(const fs::path& path) { return os::WindowsPathFromLinux(path.string()); }

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

void Append(Bytes* out, const Bytes& more) { out->insert(out->end(), more.begin(), more.end()); }
void PutU16(Bytes* out, uint16_t v) { Append(out, {uint8_t(v), uint8_t(v >> 8)}); }
void PutU32(Bytes* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(uint8_t(v >> (8 * i)));
}
void PutU64(Bytes* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(uint8_t(v >> (8 * i)));
}

// S-1-<authority>-<sub...>
Bytes Sid(uint8_t authority, const std::vector<uint32_t>& subs) {
  Bytes sid = {1, uint8_t(subs.size()), 0, 0, 0, 0, 0, authority};
  for (uint32_t s : subs) PutU32(&sid, s);
  return sid;
}

Bytes Ace(uint8_t type, uint8_t flags, uint32_t mask, const Bytes& sid) {
  Bytes ace = {type, flags};
  PutU16(&ace, uint16_t(8 + sid.size()));
  PutU32(&ace, mask);
  Append(&ace, sid);
  return ace;
}

Bytes Acl(const std::vector<Bytes>& aces) {
  Bytes body;
  for (const Bytes& ace : aces) Append(&body, ace);
  Bytes acl = {2, 0};
  PutU16(&acl, uint16_t(8 + body.size()));
  PutU16(&acl, uint16_t(aces.size()));
  PutU16(&acl, 0);
  Append(&acl, body);
  return acl;
}

// A self-relative descriptor of more than 4 KiB: owner, group, a DACL of many
// domain users and a SACL that audits Everyone.
Bytes LargeDescriptor() {
  const Bytes owner = Sid(5, {32, 544});
  const Bytes group = Sid(5, {18});
  std::vector<Bytes> allowed;
  for (uint32_t rid = 1000; rid < 1130; ++rid) {
    allowed.push_back(Ace(0, 0, 0x1200A9, Sid(5, {21, 1111, 2222, 3333, rid})));
  }
  const Bytes dacl = Acl(allowed);
  const Bytes sacl = Acl({Ace(2, 0xC0, 0x1F01FF, Sid(1, {0}))});
  Bytes sd = {1, 0};
  PutU16(&sd, 0x8000 | 0x0010 | 0x0004);  // self-relative, SACL and DACL present
  const uint32_t ownerAt = 20, groupAt = ownerAt + uint32_t(owner.size());
  const uint32_t saclAt = groupAt + uint32_t(group.size()), daclAt = saclAt + uint32_t(sacl.size());
  PutU32(&sd, ownerAt);
  PutU32(&sd, groupAt);
  PutU32(&sd, saclAt);
  PutU32(&sd, daclAt);
  Append(&sd, owner);
  Append(&sd, group);
  Append(&sd, sacl);
  Append(&sd, dacl);
  return sd;
}

// EA records as ntfs-3g takes and gives them: each padded to 4 bytes, every
// record's offset set (the last one's too).
Bytes NtfsEa(const std::vector<std::pair<std::string, std::string>>& eas) {
  Bytes out;
  for (const auto& [name, value] : eas) {
    Bytes record;
    PutU32(&record, 0);
    Append(&record, {0, uint8_t(name.size())});
    PutU16(&record, uint16_t(value.size()));
    Append(&record, Bytes(name.begin(), name.end()));
    record.push_back(0);
    Append(&record, Bytes(value.begin(), value.end()));
    while (record.size() % 4 != 0) record.push_back(0);
    const uint32_t size = uint32_t(record.size());
    std::copy_n(reinterpret_cast<const uint8_t*>(&size), 4, record.begin());
    Append(&out, record);
  }
  return out;
}

Bytes Utf16(const std::string& ascii) {
  Bytes out;
  for (char c : ascii) Append(&out, {uint8_t(c), 0});
  return out;
}

// A symbolic link (0xA000000C, relative) or a mount point (0xA0000003).
Bytes ReparseBuffer(uint32_t tag, const std::string& substitute, const std::string& print) {
  const Bytes sub = Utf16(substitute), prn = Utf16(print);
  Bytes body;
  PutU16(&body, 0);
  PutU16(&body, uint16_t(sub.size()));
  PutU16(&body, uint16_t(sub.size() + (tag == 0xA0000003 ? 2 : 0)));
  PutU16(&body, uint16_t(prn.size()));
  if (tag == 0xA000000C) PutU32(&body, 1);
  Append(&body, sub);
  if (tag == 0xA0000003) PutU16(&body, 0);
  Append(&body, prn);
  if (tag == 0xA0000003) PutU16(&body, 0);
  Bytes out;
  PutU32(&out, tag);
  PutU16(&out, uint16_t(body.size()));
  PutU16(&out, 0);
  Append(&out, body);
  return out;
}

Bytes Times(uint64_t base) {
  Bytes out;
  for (uint64_t i = 0; i < 4; ++i) PutU64(&out, base + i * 10000000ull + 1234567ull);
  return out;
}

void Set(const fs::path& path, const char* name, const Bytes& value) {
  ASSERT_EQ(::lsetxattr(path.c_str(), name, value.data(), value.size(), 0), 0)
      << path << " " << name << ": " << std::strerror(errno);
}

// The whole value, asked for by size first (ntfs-3g answers a short buffer
// with EIO); nullopt when there is none.
std::optional<Bytes> Get(const fs::path& path, const std::string& name) {
  const ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
  if (size < 0) return std::nullopt;
  Bytes value(size_t(size) + 1);
  const ssize_t got = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
  if (got < 0) return std::nullopt;
  value.resize(size_t(got));
  return value;
}

std::vector<std::string> UserNames(const fs::path& path) {
  std::vector<std::string> names;
  const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
  if (size <= 0) return names;
  std::string buffer(size_t(size), '\0');
  const ssize_t got = ::llistxattr(path.c_str(), buffer.data(), buffer.size());
  for (size_t at = 0; got > 0 && at < size_t(got);) {
    const std::string name(buffer.c_str() + at);
    if (name.rfind("user.", 0) == 0) names.push_back(name);
    at += name.size() + 1;
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

class NtfsVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse";
    if (!Shell("command -v mkntfs >/dev/null && command -v ntfs-3g >/dev/null")) {
      GTEST_SKIP() << "no mkntfs or ntfs-3g (scripts/install-deps.sh)";
    }
    work_ = fs::temp_directory_path() / ("pelorin-ntfs-" + std::to_string(::getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_ / "images");
    volume_.Data1 = static_cast<uint32_t>(::getpid());
    MakeVolume("ntfs.img", "volume");
  }

  // noatime: reading the volume for the capture must not change what is
  // compared afterwards.
  // A fresh volume: mkntfs on a sparse file, mounted at `directory`.
  void MakeVolume(const std::string& file, const std::string& directory) {
    const std::string path = (work_ / file).string();
    fs::create_directories(work_ / directory);
    ASSERT_TRUE(Shell("truncate -s 64M '" + path + "' && mkntfs -F -f -q '" + path + "' >/dev/null 2>&1"));
    MountVolume(file, directory, "");
  }
  void MountNtfs(const std::string& options) { MountVolume("ntfs.img", "volume", options); }
  void UnmountNtfs() { UnmountVolume("volume"); }
  void MountVolume(const std::string& file, const std::string& directory, const std::string& options) {
    ASSERT_TRUE(Shell("ntfs-3g -o noatime" + options + " '" + (work_ / file).string() + "' '" +
                      (work_ / directory).string() + "'"));
    mounted_.push_back(directory);
  }
  void UnmountVolume(const std::string& directory) {
    ASSERT_EQ(::umount2((work_ / directory).c_str(), 0), 0);
    mounted_.erase(std::find(mounted_.begin(), mounted_.end(), directory));
  }
  void TearDown() override {
    if (imageMounted_) UnmountZARN(&volume_);
    for (const std::string& directory : mounted_) ::umount2((work_ / directory).c_str(), MNT_DETACH);
    std::error_code ignored;
    if (!work_.empty()) fs::remove_all(work_, ignored);
  }

  // Every entry below `a` and `b`: the same names, kinds, Windows metadata,
  // streams, data, link targets, and one inode per file.
  void Compare(const fs::path& a, const fs::path& b) {
    SCOPED_TRACE(a.string());
    struct stat x{}, y{};
    ASSERT_EQ(::lstat(a.c_str(), &x), 0);
    ASSERT_EQ(::lstat(b.c_str(), &y), 0) << b;
    EXPECT_EQ(x.st_mode & S_IFMT, y.st_mode & S_IFMT);
    EXPECT_EQ(x.st_nlink, y.st_nlink);
    auto [at, fresh] = inodes_.try_emplace(x.st_ino, y.st_ino);
    EXPECT_EQ(at->second, y.st_ino) << "the names of one file are one inode";
    for (const char* name : kNtfsNames) {
      std::optional<Bytes> x = Get(a, name), y = Get(b, name);
      // ntfs-3g sets an entry's change time itself when its times are set.
      if (changeTimeMoves_ && std::strcmp(name, "system.ntfs_times") == 0 && x && y && x->size() == 32 &&
          y->size() == 32) {
        x->resize(24);
        y->resize(24);
      }
      EXPECT_EQ(x, y) << name;
    }
    const std::vector<std::string> streams = UserNames(a);
    EXPECT_EQ(streams, UserNames(b));
    for (const std::string& stream : streams) EXPECT_EQ(Get(a, stream), Get(b, stream)) << stream;
    ++compared_;
    const std::optional<Bytes> reparse = Get(a, "system.ntfs_reparse_data");
    const bool mountPoint = reparse && reparse->size() >= 4 && (*reparse)[0] == 0x03 && (*reparse)[3] == 0xA0;
    if (S_ISLNK(x.st_mode) && !mountPoint) {
      // (ntfs-3g shows a junction to C:\... as a link into its own mount
      // point; an image has no such volume: its reparse data is compared.)
      std::error_code ea, eb;
      EXPECT_EQ(fs::read_symlink(a, ea), fs::read_symlink(b, eb));
      EXPECT_FALSE(eb) << eb.message();
    } else if (S_ISREG(x.st_mode)) {
      EXPECT_EQ(x.st_size, y.st_size);
      EXPECT_TRUE(Content(a) == Content(b)) << "data";
    } else if (S_ISDIR(x.st_mode)) {
      std::vector<std::string> names, other;
      for (const auto& e : fs::directory_iterator(a)) names.push_back(e.path().filename().native());
      for (const auto& e : fs::directory_iterator(b)) other.push_back(e.path().filename().native());
      std::sort(names.begin(), names.end());
      std::sort(other.begin(), other.end());
      ASSERT_EQ(names, other);
      for (const std::string& name : names) Compare(a / name, b / name);
    }
  }

  // What the volume tests capture: attributes, times, a descriptor over 4 KiB
  // (returned), EAs, named streams, hard links, reparse points, Interix files,
  // a sparse file and non-ASCII names, all written through ntfs-3g.
  Bytes FillVolume(const fs::path& v) {
    fs::create_directories(v / "one" / "deeper");
    fs::create_directories(v / "two");
    fs::create_directories(v / "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC");
    WriteBytes(v / "plain.txt", "plain data\n");
    WriteBytes(v / "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC" / "\xD0\xBF\xD1\x80\xD0\xB8.txt", "non-ASCII");

    // Attributes, a descriptor over 4 KiB with a SACL, EAs, named streams up
    // to 64 KiB, and the four times last (writing changes them).
    const fs::path rich = v / "one" / "rich.bin";
    WriteBytes(rich, std::string(100000, 'r'));
    const Bytes sd = LargeDescriptor();
    EXPECT_GT(sd.size(), 4096u);
    Set(rich, "system.ntfs_acl", sd);
    Set(rich, "system.ntfs_ea", NtfsEa({{"FIRST", "one"}, {"SECOND", std::string(300, 'e')}}));
    Set(rich, "user.small", Bytes{1, 2, 3});
    Set(rich, "user.empty", Bytes{});
    Set(rich, "user.full", Bytes(65536, 0x5A));
    Set(rich, "system.ntfs_attrib", Bytes{0x22, 0, 0, 0});  // hidden, archive
    Set(v / "one", "system.ntfs_acl", sd);

    // Three names of one file, in three folders.
    WriteBytes(v / "one" / "deeper" / "linked", "three names");
    fs::create_hard_link(v / "one" / "deeper" / "linked", v / "two" / "second name");
    fs::create_hard_link(v / "one" / "deeper" / "linked", v / "third name");

    // A symbolic link and a junction as reparse points, written as their data.
    WriteBytes(v / "reparse-link", "");
    Set(v / "reparse-link", "system.ntfs_reparse_data", ReparseBuffer(0xA000000C, "plain.txt", "plain.txt"));
    fs::create_directories(v / "junction");
    Set(v / "junction", "system.ntfs_reparse_data",
        ReparseBuffer(0xA0000003, "\\??\\C:\\one", "C:\\one"));

    // ntfs-3g's own symbolic link and FIFO: Interix system files.
    fs::create_symlink("one/deeper/linked", v / "interix-link");
    EXPECT_EQ(::mkfifo((v / "interix-fifo").c_str(), 0644), 0);

    // A sparse file: data at both ends of 8 MiB.
    {
      std::ofstream out(v / "sparse.bin", std::ios::binary);
      out << "head";
      out.seekp(8 << 20);
      out << "tail";
    }
    for (const fs::path& p : {rich, v / "plain.txt", v / "third name"}) Set(p, "system.ntfs_times", Times(132000000000000000ull));
    return sd;
  }

  fs::path work_;
  GUID volume_{0x47a1e1c3, 0x0bad, 0x4e11, {0x8a, 0x3f, 0x11, 0x52, 0x0e, 0x9d, 0x70, 0x21}};
  std::vector<std::string> mounted_;  // ntfs-3g mounts, by directory below work_
  bool imageMounted_ = false;
  bool changeTimeMoves_ = false;
  std::map<ino_t, ino_t> inodes_;
  size_t compared_ = 0;
};

TEST_F(NtfsVolumeTest, AVolumeFilledThroughNtfs3gComesBackFieldByField) {
  const fs::path v = work_ / "volume";
  const Bytes sd = FillVolume(v);
  const fs::path image = work_ / "images" / "ntfs.zarn";
  ASSERT_EQ(CreateAndAddToZARNFile(LibraryPath(image), LibraryPath(v), WideString()), 0);
  ASSERT_EQ(MountZARN(LibraryPath(image), &volume_), 0);
  imageMounted_ = true;
  const fs::path mounted = zarnfs::PathsOfVolume(zarnfs::MountRoot(), volume_).mountPoint;
  Compare(v, mounted);
  EXPECT_GE(compared_, 15u);
  EXPECT_EQ(Get(mounted / "one" / "rich.bin", "system.ntfs_acl"), sd);
  EXPECT_EQ(UnmountZARN(&volume_), 0);
  imageMounted_ = false;
}

// Extract onto a fresh volume through ntfs-3g writes every Windows field
// back: the restored volume, mounted again, matches the first one field by
// field (but the change times, which ntfs-3g sets itself).
TEST_F(NtfsVolumeTest, AnImageExtractedOntoAFreshVolumeGivesBackEveryField) {
  const fs::path v = work_ / "volume";
  const Bytes sd = FillVolume(v);
  const fs::path image = work_ / "images" / "ntfs.zarn";
  ASSERT_EQ(CreateAndAddToZARNFile(LibraryPath(image), LibraryPath(v), WideString()), 0);
  std::unique_ptr<zarnfs::ImageReader> reader;
  ASSERT_EQ(zarnfs::ImageReader::OpenPath(LibraryPath(image), &reader), 0);
  MakeVolume("restored.img", "restored");
  const fs::path restored = work_ / "restored";
  zarnfs::ExtractReport report;
  ASSERT_EQ(zarnfs::ExtractImage(*reader, restored.string(), zarnfs::ExtractOptions(), &report), 0)
      << report.failedEntry;
  EXPECT_EQ(report.target, zarnfs::ExtractTarget::kNtfs3g);
  // Mounted again, ntfs-3g shows each file as the volume now holds it (the
  // kernel kept the Interix files as the plain files they were made as).
  UnmountVolume("restored");
  MountVolume("restored.img", "restored", "");
  changeTimeMoves_ = true;
  Compare(v, restored);
  EXPECT_GE(compared_, 15u);
  EXPECT_EQ(Get(restored / "one" / "rich.bin", "system.ntfs_acl"), sd);

  // On a plain directory the same image gives the Linux view: ntfs-3g's
  // Interix files and the symbolic link reparse point as what they stand
  // for, hard links as links.
  const fs::path plain = work_ / "plain";
  ASSERT_EQ(zarnfs::ExtractImage(*reader, plain.string(), zarnfs::ExtractOptions(), &report), 0)
      << report.failedEntry;
  EXPECT_EQ(report.target, zarnfs::ExtractTarget::kLinux);
  EXPECT_EQ(report.streamsLeftOut, 3u) << "rich.bin's three named streams";
  EXPECT_EQ(fs::read_symlink(plain / "interix-link"), "one/deeper/linked");
  EXPECT_EQ(fs::read_symlink(plain / "reparse-link"), "plain.txt");
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(plain / "interix-fifo")));
  EXPECT_TRUE(fs::equivalent(plain / "third name", plain / "two" / "second name"));
  EXPECT_EQ(Content(plain / "one" / "rich.bin"), std::string(100000, 'r'));
}

// A named stream over 64 KiB cannot pass through an extended attribute:
// the build fails, and the command names the file, the stream and the cause.
TEST_F(NtfsVolumeTest, ANamedStreamOverSixtyFourKiBFailsNamingFileAndStream) {
  const fs::path v = work_ / "volume";
  WriteBytes(v / "holder", "data");
  UnmountNtfs();
  MountNtfs(",streams_interface=windows");  // streams as "file:name"
  WriteBytes(v / "holder:big", std::string(70000, 'b'));
  UnmountNtfs();
  MountNtfs("");
  const fs::path image = work_ / "images" / "big.zarn";
  EXPECT_EQ(CreateAndAddToZARNFile(LibraryPath(image), LibraryPath(v), WideString()),
            HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE));
#ifdef PELORIN_COMMAND
  const std::string command = std::string(PELORIN_COMMAND) + " create '" + image.string() + "' '" + v.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output(4096, '\0');
  output.resize(std::fread(output.data(), 1, output.size(), pipe));
  EXPECT_NE(::pclose(pipe), 0);
  EXPECT_EQ(output, "pelorin: create " + image.string() + ": " + (v / "holder").string() +
                        ":big (a named stream over the 64 KiB an extended attribute carries): 0x800700DF "
                        "The file size exceeds the limit allowed and cannot be saved.\n");
#endif
}

}  // namespace
