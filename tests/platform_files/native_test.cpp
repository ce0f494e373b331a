/*
 * Drives the os:: calls against real files in a temporary tree and compares the returned bytes
 * with records built by hand. A test creates an entry, gives it attributes, opens it with
 * OpenEntry, asks through QueryEas, QueryStreams or LinuxMetadataOf, and matches the answer
 * against EaEntry or StreamEntry records. Two kinds of entry are covered: on a plain one, user.*
 * attributes are EAs and the rest shows up as Linux metadata; on one carrying system.ntfs_*
 * attributes, user.* attributes are named streams and EAs come from system.ntfs_ea. Attributes are
 * put in place before the queried handle is opened, since metadata is read once per handle.
 */
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "platform/layout/linux_metadata.h"
#include "platform/seam.h"
#include "tests/platform_files/file_handle.h"
#include "tests/support/fake_ntfs_attributes.h"
#include "tests/support/temp_tree.h"
#include "tests/support/values.h"

namespace {

using files_test::FileHandle;
using files_test::OpenEntry;
using test_support::Append;
using test_support::Bytes;
using test_support::TempTree;

// Holds the result of one query; bytes is empty both when the call reports nothing and when it
// fails without returning data, so tests check status as well.
struct Query {
  NTSTATUS status;
  std::vector<uint8_t> bytes;  // the first Information bytes
};

// Asks for the whole EA set from the start: not a single entry, no name list, scan restarted.
// Earlier queries on the same handle therefore do not affect the result.
Query QueryEas(HANDLE handle, ULONG length) {
  // The 0xEE fill makes bytes that are counted in Information but never written show up as a
  // mismatch, where zeros could pass for padding.
  std::vector<uint8_t> buffer(length, 0xEE);
  IO_STATUS_BLOCK io{};
  // A value the call has to replace: with a length below 999, an untouched Information fails the
  // check below.
  io.Information = 999;
  const NTSTATUS status = os::NtQueryEaFile(handle, &io, length ? buffer.data() : nullptr, length, FALSE,
                                            nullptr, 0, nullptr, TRUE);
  EXPECT_LE(io.Information, length);
  // The clamp keeps the copy inside the buffer even when the check above has already failed,
  // because EXPECT_LE does not stop the test.
  return {status, std::vector<uint8_t>(buffer.begin(), buffer.begin() + std::min<size_t>(io.Information, length))};
}

Query QueryStreams(HANDLE handle, ULONG length) {
  std::vector<uint8_t> buffer(length, 0xEE);
  // Information starts at 0, so a call that fails without setting it yields empty bytes.
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = os::NtQueryInformationFile(handle, &io, buffer.data(), length, FileStreamInformation);
  EXPECT_LE(io.Information, length);
  return {status, std::vector<uint8_t>(buffer.begin(), buffer.begin() + std::min<size_t>(io.Information, length))};
}

// One FILE_FULL_EA_INFORMATION entry, padded to `paddedSize` when not 0.
std::vector<uint8_t> EaEntry(uint32_t next, const std::string& name, const std::string& value, uint8_t flags = 0) {
  // The next offset is stored as given and no padding is added; callers chain entries with Pad.
  // The layout is 4 bytes of offset, flags, name length, a 2-byte value length, the name, a NUL
  // that the name length does not count, then the value.
  std::vector<uint8_t> out = test_support::U32(next);
  // The value length is split low byte first: 286 is 0x011E and becomes 0x1E, 0x01.
  Append(&out, Bytes({flags, static_cast<int>(name.size()), static_cast<int>(value.size() & 0xFF),
                      static_cast<int>(value.size() >> 8)}));
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(0);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// Appends zeros up to the next multiple of alignment and leaves an aligned size alone: with 4, a
// size of 13 becomes 16 and 12 stays 12. EA entries are chained at 4 bytes, stream entries at 8.
void Pad(std::vector<uint8_t>* out, size_t alignment) {
  while (out->size() % alignment != 0) out->push_back(0);
}

// Builds 24 fixed bytes and then the name in UTF-16, low byte first and without a terminator. The
// name length counts bytes, not characters: "::$DATA" has 7 units, so the field holds 14 and the
// entry is 38 bytes long.
std::vector<uint8_t> StreamEntry(uint32_t next, const std::u16string& name, int64_t size, int64_t allocation) {
  std::vector<uint8_t> out = test_support::U32(next);
  Append(&out, test_support::U32(static_cast<uint32_t>(name.size() * 2)));
  Append(&out, test_support::U64(static_cast<uint64_t>(size)));
  Append(&out, test_support::U64(static_cast<uint64_t>(allocation)));
  for (char16_t c : name) Append(&out, Bytes({c & 0xFF, c >> 8}));
  return out;
}

class NativeTest : public ::testing::Test {
 protected:
  // A fresh tree for each test, as gtest builds a new fixture object every time; names such as "f"
  // can be reused between tests.
  TempTree tree;
};

// An EA of 8 + 5 + 1 + 286 = 300 bytes: 0 and 256 are too small, 512 holds it.
TEST_F(NativeTest, AnEaNeeding300BytesAtLengths0And256And512) {
  const std::string value(286, 'v');
  tree.WriteFile("f", "data");
  tree.SetXattr("f", "user.Alpha", value);
  FileHandle file(OpenEntry(tree.WinPath("f")));
  // Length 0 goes in with a null buffer and must still report that EAs exist but do not fit,
  // unlike the no-EAs status of a file without them.
  const Query none = QueryEas(file.get(), 0);
  EXPECT_EQ(none.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_TRUE(none.bytes.empty());
  const Query small = QueryEas(file.get(), 256);
  EXPECT_EQ(small.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_TRUE(small.bytes.empty());
  const Query fits = QueryEas(file.get(), 512);
  EXPECT_EQ(fits.status, STATUS_SUCCESS);
  EXPECT_EQ(fits.bytes, EaEntry(0, "Alpha", value));
}

TEST_F(NativeTest, SeveralEasInListOrderAndTheOverflowWhenSomeFit) {
  tree.WriteFile("f", "");
  tree.SetXattr("f", "user.one", "1");
  tree.SetXattr("f", "user.two", "22");
  tree.SetXattr("f", "user.three", std::string(40, 'x'));
  std::vector<std::string> order;
  {
    // The file system decides the order in which attributes are listed, so the test reads that
    // order instead of assuming the order of creation.
    char names[256];
    const ssize_t n = ::llistxattr(tree.Path("f").c_str(), names, sizeof(names));
    ASSERT_GT(n, 0);
    // The list is a run of NUL-terminated names, so each step is the name's length plus 1. Adding
    // 5 drops the "user." prefix, which EA names do not carry.
    for (ssize_t pos = 0; pos < n; pos += std::strlen(names + pos) + 1) {
      if (std::strncmp(names + pos, "user.", 5) == 0) order.push_back(names + pos + 5);
    }
  }
  ASSERT_EQ(order.size(), 3u);
  auto valueOf = [](const std::string& name) {
    return name == "one" ? std::string("1") : name == "two" ? std::string("22") : std::string(40, 'x');
  };
  std::vector<uint8_t> expected;
  size_t previous = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    // The offset of an entry is known only once its padding is in place, so it is patched into the
    // previous entry when the next one starts. Entry "one" takes 8 + 3 + 1 + 1 = 13 bytes, is
    // padded to 16, and gets next offset 16. The last entry keeps 0 and no padding.
    if (i > 0) {
      Pad(&expected, 4);
      const uint32_t next = static_cast<uint32_t>(expected.size() - previous);
      std::memcpy(&expected[previous], &next, 4);
    }
    previous = expected.size();
    Append(&expected, EaEntry(0, order[i], valueOf(order[i])));
  }
  FileHandle file(OpenEntry(tree.WinPath("f")));
  const Query all = QueryEas(file.get(), 4096);
  EXPECT_EQ(all.status, STATUS_SUCCESS);
  EXPECT_EQ(all.bytes, expected);

  // Room for the first entry only: it comes with next offset 0.
  const size_t firstSize = 8 + order[0].size() + 1 + valueOf(order[0]).size();
  // The 2 spare bytes cannot hold another entry's 8-byte header. When at least one entry fits, the
  // status is an overflow with data; when not even the first fits, it is buffer too small with
  // none.
  const Query some = QueryEas(file.get(), static_cast<ULONG>(firstSize + 2));
  EXPECT_EQ(some.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(some.bytes, EaEntry(0, order[0], valueOf(order[0])));
}

TEST_F(NativeTest, NoEasAndOtherNamespacesAreNotEas) {
  tree.WriteFile("f", "");
  tree.MakeDirectory("d");
  // The ACL gives "f" a system.posix_acl_access attribute, so the file does have an attribute,
  // only outside the user namespace. This needs the setfacl tool and a file system with ACL
  // support.
  ASSERT_EQ(::system(("setfacl -m u:65534:r " + tree.Path("f")).c_str()), 0);
  for (const char* name : {"f", "d"}) {
    FileHandle file(OpenEntry(tree.WinPath(name)));
    EXPECT_EQ(QueryEas(file.get(), 0).status, STATUS_NO_EAS_ON_FILE) << name;
    EXPECT_EQ(QueryEas(file.get(), 256).status, STATUS_NO_EAS_ON_FILE) << name;
  }
  tree.Symlink("f", "link");
  FileHandle link(OpenEntry(tree.WinPath("link")));
  EXPECT_EQ(QueryEas(link.get(), 256).status, STATUS_NO_EAS_ON_FILE);
}

// The Linux metadata of an open entry, through the two calls capture makes.
std::vector<uint8_t> LinuxMetadataOf(HANDLE handle) {
  DWORD size = 0;
  // The first call passes no buffer to learn the size. Success here means there is no metadata at
  // all, hence size 0; an entry with metadata has to fail with ERROR_MORE_DATA and set size to
  // what is needed.
  if (os::GetLinuxMetadata(handle, nullptr, 0, &size)) {
    EXPECT_EQ(size, 0u);
    return {};
  }
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  std::vector<uint8_t> bytes(size);
  EXPECT_TRUE(os::GetLinuxMetadata(handle, bytes.data(), size, &size));
  EXPECT_EQ(size, bytes.size());
  return bytes;
}

// Indexes the attributes by name so tests do not depend on their order. A repeated name would
// overwrite the earlier value, so the map's size counts distinct names.
std::map<std::string, std::vector<uint8_t>> LinuxAttributesOf(const std::vector<uint8_t>& metadata) {
  std::map<std::string, std::vector<uint8_t>> out;
  layout::LinuxMetadataReader reader{layout::Bytes(metadata)};
  layout::LinuxAttributeView attribute;
  while (reader.Next(&attribute)) out[std::string(attribute.name)].assign(attribute.value.begin(), attribute.value.end());
  // Next returns false both at the end and on malformed data; only failed() tells the two apart.
  EXPECT_FALSE(reader.failed());
  return out;
}

// A user.* attribute that cannot be an EA (a value over 65,535 bytes, or one
// past the room of an EA set) is left out of the EAs and kept in the Linux
// metadata: nothing fails, nothing is cut.
TEST_F(NativeTest, UserAttributesThatCannotBeEasAreKeptInTheLinuxMetadata) {
  test_support::FakeNtfsAttributes fake;
  tree.WriteFile("big", "");
  // An EA's value length is a 16-bit field, so 65,535 is the most it can state; this value is one
  // byte over.
  fake.Set(tree.Path("big"), "user.big", std::vector<uint8_t>(65536, 'b'));
  tree.WriteFile("set", "");
  for (char c : {'a', 'b', 'c', 'd'}) fake.Set(tree.Path("set"), std::string("user.") + c, std::vector<uint8_t>(20000, c));
  tree.WriteFile("fits", "");
  // With the prefix the name has 255 bytes, the longest attribute name Linux accepts; as an EA
  // name it has 250, which still fits the one-byte length field.
  const std::string longest = "user." + std::string(250, 'n');
  fake.Set(tree.Path("fits"), longest, std::vector<uint8_t>(65000, 'v'));

  FileHandle big(OpenEntry(tree.WinPath("big")));
  // The buffer of 131,072 bytes is larger than any EA set here, so what is left out is left out by
  // the EA limits and not for want of room.
  EXPECT_EQ(QueryEas(big.get(), 1 << 17).status, STATUS_NO_EAS_ON_FILE);
  EXPECT_EQ(LinuxAttributesOf(LinuxMetadataOf(big.get()))["user.big"], std::vector<uint8_t>(65536, 'b'));

  // Three of 20,012 bytes fit in 64 KiB, the fourth does not.
  FileHandle set(OpenEntry(tree.WinPath("set")));
  const Query q = QueryEas(set.get(), 1 << 17);
  EXPECT_EQ(q.status, STATUS_SUCCESS);
  // Each entry is 8 + 1 + 1 + 20000 = 20,010 bytes, padded to 20,012. Three end at 60,034; a
  // fourth would start at 60,036 and end at 80,046, past 65,536.
  EXPECT_EQ(q.bytes.size(), 2 * 20012u + 20010);  // the last one unpadded
  EXPECT_EQ(LinuxAttributesOf(LinuxMetadataOf(set.get())).size(), 4u);

  FileHandle fits(OpenEntry(tree.WinPath("fits")));
  const Query one = QueryEas(fits.get(), 1 << 17);
  EXPECT_EQ(one.status, STATUS_SUCCESS);
  // This comes to 65,259 bytes, close under the 64 KiB limit, so a long name and a large value
  // together still make a valid EA.
  EXPECT_EQ(one.bytes.size(), 8u + 250 + 1 + 65000);
  EXPECT_EQ(LinuxAttributesOf(LinuxMetadataOf(fits.get()))[longest].size(), 65000u);

  // On a file with Windows metadata a stream name with a colon is listed in
  // its Windows form (U+F03A), which opens that stream.
  tree.WriteFile("colon", "");
  tree.SetXattr("colon", "user.a:b", "x");
  fake.Set(tree.Path("colon"), "system.ntfs_attrib", test_support::U32(0x20));
  FileHandle colon(OpenEntry(tree.WinPath("colon")));
  const Query streams = QueryStreams(colon.get(), 256);
  ASSERT_EQ(streams.status, STATUS_SUCCESS);
  const std::u16string listed = u":a\uF03Ab:$DATA";
  const auto* units = reinterpret_cast<const uint8_t*>(listed.data());
  // The name is searched for as raw bytes because its entry shares the list with that of the
  // unnamed stream, so its position is not fixed.
  EXPECT_NE(std::search(streams.bytes.begin(), streams.bytes.end(), units, units + listed.size() * 2),
            streams.bytes.end());
  FileHandle stream(OpenEntry(tree.WinPath("colon") + u":a\uF03Ab:$DATA"));
  EXPECT_TRUE(stream.valid());
}

// The Linux metadata of a plain entry: its whole mode, owner, group and
// device number, and every attribute listed, of every namespace, by name.
TEST_F(NativeTest, LinuxMetadataIsTheModeOwnersDeviceAndEveryAttribute) {
  tree.WriteFile("f", "data", 04751);
  // chmod sets the exact bits, whereas a mode given at creation is subject to the umask.
  ASSERT_EQ(::chmod(tree.Path("f").c_str(), 04751), 0);
  tree.SetXattr("f", "user.b", "2");
  tree.SetXattr("f", "user.a", "1");
  // The new ACL entry makes setfacl compute a mask, which stat then shows as the group bits. Here
  // it is r-x joined with r--, still r-x, so the mode stays 04751.
  ASSERT_EQ(::system(("setfacl -m u:1234:r " + tree.Path("f")).c_str()), 0);
  const bool root = ::geteuid() == 0;
  // The trusted namespace is open only to privileged processes. The explicit length 3 keeps the
  // zero bytes at both ends, which shows that values are not treated as C strings.
  if (root) tree.SetXattr("f", "trusted.t", std::string("\0x\0", 3));
  struct stat st{};
  // Taken after the chmod and the ACL change, as both can alter st_mode.
  ASSERT_EQ(::stat(tree.Path("f").c_str(), &st), 0);
  FileHandle file(OpenEntry(tree.WinPath("f")));
  const std::vector<uint8_t> metadata = LinuxMetadataOf(file.get());
  layout::LinuxMetadataHeader header{};
  ASSERT_TRUE(layout::Load(layout::Bytes(metadata), 0, &header));
  EXPECT_EQ(header.mode, st.st_mode);
  EXPECT_EQ(header.mode & 07777, 04751u);
  EXPECT_EQ(header.uid, st.st_uid);
  EXPECT_EQ(header.gid, st.st_gid);
  std::map<std::string, std::vector<uint8_t>> attributes = LinuxAttributesOf(metadata);
  std::vector<uint8_t> acl(256);
  const ssize_t aclSize = ::getxattr(tree.Path("f").c_str(), "system.posix_acl_access", acl.data(), acl.size());
  ASSERT_GT(aclSize, 0);
  acl.resize(static_cast<size_t>(aclSize));
  // Indexing the map with a missing name yields an empty value, so an attribute that was not
  // reported fails the comparison.
  EXPECT_EQ(attributes["system.posix_acl_access"], acl);
  EXPECT_EQ(attributes["user.a"], Bytes({'1'}));
  EXPECT_EQ(attributes["user.b"], Bytes({'2'}));
  if (root) {
    EXPECT_EQ(attributes["trusted.t"], Bytes({0, 'x', 0}));
  }
  // The same bytes however often it is asked: read once per handle.
  EXPECT_EQ(LinuxMetadataOf(file.get()), metadata);
  // A buffer too small says how much is needed.
  DWORD size = 0;
  std::vector<uint8_t> small(8);
  EXPECT_FALSE(os::GetLinuxMetadata(file.get(), small.data(), static_cast<DWORD>(small.size()), &size));
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(size, metadata.size());

  // A directory, and a device with its number (made as root only).
  tree.MakeDirectory("d", 01777);
  ASSERT_EQ(::chmod(tree.Path("d").c_str(), 01777), 0);
  FileHandle directory(OpenEntry(tree.WinPath("d")));
  ASSERT_TRUE(layout::Load(layout::Bytes(LinuxMetadataOf(directory.get())), 0, &header));
  // The mode carries the file type bits as well as the permissions, including the sticky bit.
  EXPECT_EQ(header.mode, static_cast<uint32_t>(S_IFDIR | 01777));
  if (root) {
    ASSERT_EQ(::mknod(tree.Path("tty").c_str(), S_IFCHR | 0620, makedev(4, 70)), 0);
    // mknod applies the umask to the mode, so it is set again here.
    ASSERT_EQ(::chmod(tree.Path("tty").c_str(), 0620), 0);
    FileHandle device(OpenEntry(tree.WinPath("tty")));
    ASSERT_TRUE(layout::Load(layout::Bytes(LinuxMetadataOf(device.get())), 0, &header));
    EXPECT_EQ(header.mode, static_cast<uint32_t>(S_IFCHR | 0620));
    EXPECT_EQ(header.deviceMajor, 4u);
    EXPECT_EQ(header.deviceMinor, 70u);
  }
}

// The fifth argument asks for one entry per call and the last one for a restart. The handle keeps
// the position between calls, so the second call returns the second EA and the third finds none
// left.
TEST_F(NativeTest, AScanWithoutRestartGoesOn) {
  tree.WriteFile("f", "");
  tree.SetXattr("f", "user.a", "1");
  tree.SetXattr("f", "user.b", "2");
  FileHandle file(OpenEntry(tree.WinPath("f")));
  std::vector<uint8_t> buffer(256);
  IO_STATUS_BLOCK io{};
  EXPECT_EQ(os::NtQueryEaFile(file.get(), &io, buffer.data(), 256, TRUE, nullptr, 0, nullptr, TRUE), STATUS_SUCCESS);
  // One entry alone: 8 + 1 for the name + 1 for its NUL + 1 for the value.
  EXPECT_EQ(io.Information, 11u);
  EXPECT_EQ(os::NtQueryEaFile(file.get(), &io, buffer.data(), 256, TRUE, nullptr, 0, nullptr, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(os::NtQueryEaFile(file.get(), &io, buffer.data(), 256, TRUE, nullptr, 0, nullptr, FALSE),
            STATUS_NO_MORE_EAS);
  EXPECT_EQ(os::NtQueryEaFile(INVALID_HANDLE_VALUE, &io, buffer.data(), 256, FALSE, nullptr, 0, nullptr, TRUE),
            STATUS_INVALID_HANDLE);
}

TEST_F(NativeTest, StreamsOfPlainEntries) {
  tree.WriteFile("f", "12345");
  tree.SetXattr("f", "user.ignored", "not a stream on a plain file");
  tree.MakeDirectory("d");
  FileHandle file(OpenEntry(tree.WinPath("f")));
  struct stat st;
  ASSERT_EQ(::stat(tree.Path("f").c_str(), &st), 0);
  const Query files = QueryStreams(file.get(), 256);
  EXPECT_EQ(files.status, STATUS_SUCCESS);
  // The allocation is what the file system really uses, in the 512-byte units of st_blocks, so it
  // can differ from the size of 5.
  EXPECT_EQ(files.bytes, StreamEntry(0, u"::$DATA", 5, st.st_blocks * 512));
  FileHandle dir(OpenEntry(tree.WinPath("d")));
  // A directory has no unnamed data stream, so a plain one succeeds with an empty list and does
  // not fail.
  const Query dirs = QueryStreams(dir.get(), 256);
  EXPECT_EQ(dirs.status, STATUS_SUCCESS);
  EXPECT_TRUE(dirs.bytes.empty());
  IO_STATUS_BLOCK io{};
  uint8_t tiny[16];
  // 16 bytes cannot hold even the 24 fixed bytes of a stream entry, which is a length mismatch and
  // not an overflow.
  EXPECT_EQ(os::NtQueryInformationFile(file.get(), &io, tiny, sizeof(tiny), FileStreamInformation),
            STATUS_INFO_LENGTH_MISMATCH);
  // The same small buffer is passed, so this also shows that an unsupported class is reported
  // ahead of the bad length.
  EXPECT_EQ(os::NtQueryInformationFile(file.get(), &io, tiny, sizeof(tiny), static_cast<FILE_INFORMATION_CLASS>(4)),
            STATUS_INVALID_INFO_CLASS);
}

// A file that carries Windows metadata the way ntfs-3g shows it.
class NtfsFileTest : public NativeTest {
 protected:
  void SetUp() override {
    tree.WriteFile("n", "unnamed data");
    tree.SetXattr("n", "user.first", "stream one");
    tree.SetXattr("n", "user.empty", "");
    tree.SetXattr("n", "user.Zone.Identifier", std::string(300, 'z'));
    // This attribute is what turns the user.* attributes above into streams; without it the file
    // would be a plain entry and they would be EAs.
    ntfs.Set(tree.Path("n"), "system.ntfs_attrib", test_support::U32(0x21));
    std::vector<uint8_t> times;
    // The stored order is creation, last write, last access, change; the distinct values let a
    // test notice two fields being swapped.
    for (uint64_t t : {111u, 222u, 333u, 444u}) Append(&times, test_support::U64(t));
    ntfs.Set(tree.Path("n"), "system.ntfs_times", times);
    // Two records; as ntfs-3g stores them the last offset is not 0.
    std::vector<uint8_t> eas = EaEntry(12, "AB", "x", 0x80);
    // The first record is 8 + 2 + 1 + 1 = 12 bytes and needs no padding; the second is 14 and is
    // padded to 16, the offset it carries.
    Pad(&eas, 4);
    std::vector<uint8_t> second = EaEntry(16, "CDE", "yz");
    Pad(&second, 4);
    Append(&eas, second);
    ntfs.Set(tree.Path("n"), "system.ntfs_ea", eas);
  }
  // Belongs to the derived fixture, so it is destroyed before the tree of the base class, while
  // the files it refers to still exist.
  test_support::FakeNtfsAttributes ntfs;
};

// An entry of an ntfs-3g volume keeps its Windows form: it has no Linux
// metadata, and neither has a named stream.
TEST_F(NtfsFileTest, HasNoLinuxMetadata) {
  FileHandle file(OpenEntry(tree.WinPath("n")));
  EXPECT_TRUE(LinuxMetadataOf(file.get()).empty());
}

TEST_F(NtfsFileTest, BasicInformationComesFromTheMetadata) {
  FileHandle file(OpenEntry(tree.WinPath("n")));
  FILE_BASIC_INFO info{};
  ASSERT_TRUE(os::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &info, sizeof(info)));
  EXPECT_EQ(info.FileAttributes, 0x21u);
  EXPECT_EQ(info.CreationTime.QuadPart, 111);
  EXPECT_EQ(info.LastWriteTime.QuadPart, 222);
  EXPECT_EQ(info.LastAccessTime.QuadPart, 333);
  EXPECT_EQ(info.ChangeTime.QuadPart, 444);
}

TEST_F(NtfsFileTest, EasComeFromTheRecordsWithTheLastOffsetZero) {
  FileHandle file(OpenEntry(tree.WinPath("n")));
  std::vector<uint8_t> expected = EaEntry(12, "AB", "x", 0x80);
  Pad(&expected, 4);
  // The last record comes back with offset 0 and without its 2 padding bytes: 12 + 14 = 26 bytes,
  // against the 28 stored.
  Append(&expected, EaEntry(0, "CDE", "yz"));
  const Query q = QueryEas(file.get(), 256);
  EXPECT_EQ(q.status, STATUS_SUCCESS);
  EXPECT_EQ(q.bytes, expected);
}

TEST_F(NtfsFileTest, UserAttributesAreNamedStreams) {
  std::vector<std::string> order;
  {
    char names[512];
    const ssize_t n = ::llistxattr(tree.Path("n").c_str(), names, sizeof(names));
    for (ssize_t pos = 0; pos < n; pos += std::strlen(names + pos) + 1) {
      if (std::strncmp(names + pos, "user.", 5) == 0) order.push_back(names + pos + 5);
    }
  }
  ASSERT_EQ(order.size(), 3u);
  // The sizes match the values written in SetUp: "stream one" has 10 bytes, and the name that is
  // neither "first" nor "empty" has 300.
  auto sizeOf = [](const std::string& name) { return name == "first" ? 10 : name == "empty" ? 0 : 300; };
  struct stat st;
  ASSERT_EQ(::stat(tree.Path("n").c_str(), &st), 0);
  // The unnamed stream comes first, with the 12 bytes of file content; the named ones follow in
  // attribute order. A named stream reports its size as its allocation too.
  std::vector<std::vector<uint8_t>> entries{StreamEntry(0, u"::$DATA", 12, st.st_blocks * 512)};
  for (const std::string& name : order) {
    WideString wide;
    os::Utf8ToWide(name, &wide);
    entries.push_back(StreamEntry(0, u":" + wide + u":$DATA", sizeOf(name), sizeOf(name)));
  }
  // Builds the expected list for the first count entries: each start is aligned to 8 and its
  // distance is patched into the entry before. The unnamed entry takes 24 + 14 = 38 bytes, so the
  // next starts at 40. The last entry keeps offset 0, which is why chain(2) is not just a prefix
  // of chain(4).
  auto chain = [&](size_t count) {
    std::vector<uint8_t> out;
    size_t previous = 0;
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) {
        Pad(&out, 8);
        const uint32_t next = static_cast<uint32_t>(out.size() - previous);
        std::memcpy(&out[previous], &next, 4);
      }
      previous = out.size();
      Append(&out, entries[i]);
    }
    return out;
  };
  FileHandle file(OpenEntry(tree.WinPath("n")));
  const Query all = QueryStreams(file.get(), 1024);
  EXPECT_EQ(all.status, STATUS_SUCCESS);
  EXPECT_EQ(all.bytes, chain(4));
  // The 4 extra bytes are too few for a third entry, so the two that fit are returned whole.
  const Query part = QueryStreams(file.get(), static_cast<ULONG>(chain(2).size() + 4));
  EXPECT_EQ(part.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(part.bytes, chain(2));

  // Each stream opens and reads as "path:name:$DATA".
  for (const std::string& name : order) {
    WideString path = tree.WinPath("n") + u":";
    WideString wide;
    os::Utf8ToWide(name, &wide);
    FileHandle stream(files_test::OpenStream(path + wide + u":$DATA"));
    ASSERT_TRUE(stream.valid()) << name << " " << os::GetLastError();
    LARGE_INTEGER size{};
    ASSERT_TRUE(os::GetFileSizeEx(stream.get(), &size));
    EXPECT_EQ(size.QuadPart, sizeOf(name)) << name;
    std::string data;
    // A buffer of 7 bytes forces several reads, so the stream's position has to advance: 300 bytes
    // take 42 full reads and one of 6. End of data is a successful read of 0 bytes.
    char buffer[7];
    DWORD got = 0;
    while (os::ReadFile(stream.get(), buffer, sizeof(buffer), &got, nullptr) && got > 0) data.append(buffer, got);
    EXPECT_EQ(data.size(), static_cast<size_t>(sizeOf(name))) << name;
  }
  FileHandle missing(files_test::OpenStream(tree.WinPath("n") + u":nothing:$DATA"));
  EXPECT_FALSE(missing.valid());
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(NtfsFileTest, TheRootEntryStreamForm) {
  tree.MakeDirectory("root");
  tree.SetXattr("root", "user.s", "dirstream");
  ntfs.Set(tree.Path("root"), "system.ntfs_attrib", test_support::U32(FILE_ATTRIBUTE_DIRECTORY));
  // The trailing backslash is the form of a volume root, and a stream of it is named directly
  // after the backslash.
  FileHandle root(OpenEntry(tree.WinPath("root") + u"\\"));
  const Query q = QueryStreams(root.get(), 256);
  EXPECT_EQ(q.status, STATUS_SUCCESS);
  EXPECT_EQ(q.bytes, StreamEntry(0, u":s:$DATA", 9, 9));  // no "::$DATA" for a directory
  FileHandle stream(files_test::OpenStream(tree.WinPath("root") + u"\\:s:$DATA"));
  ASSERT_TRUE(stream.valid()) << os::GetLastError();
  char buffer[16];
  DWORD got = 0;
  ASSERT_TRUE(os::ReadFile(stream.get(), buffer, sizeof(buffer), &got, nullptr));
  EXPECT_EQ(std::string(buffer, got), "dirstream");
}

TEST_F(NtfsFileTest, MalformedMetadataFailsClearly) {
  tree.WriteFile("bad", "");
  ntfs.Set(tree.Path("bad"), "system.ntfs_attrib", test_support::U32(0x20));
  // The record is 9 bytes long but gives 40 as its next offset and 9 as its name length, with a
  // single name byte present; both point past the end.
  ntfs.Set(tree.Path("bad"), "system.ntfs_ea", Bytes({40, 0, 0, 0, 0, 9, 1, 0, 'a'}));
  FileHandle file(OpenEntry(tree.WinPath("bad")));
  EXPECT_EQ(QueryEas(file.get(), 256).status, STATUS_EA_CORRUPT_ERROR);
  tree.WriteFile("short", "");
  // The attribute word is 4 bytes wide and only 2 are stored, so the query has to fail and not
  // return a partly filled value.
  ntfs.Set(tree.Path("short"), "system.ntfs_attrib", Bytes({1, 2}));
  FileHandle shortFile(OpenEntry(tree.WinPath("short")));
  FILE_BASIC_INFO info;
  EXPECT_FALSE(os::GetFileInformationByHandleEx(shortFile.get(), FileBasicInfo, &info, sizeof(info)));
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_FILE_CORRUPT));
}

TEST_F(NtfsFileTest, StoredReparseDataAndDescriptorAreHandedOutRaw) {
  tree.WriteFile("junction", "");
  std::vector<uint8_t> reparse = test_support::U32(IO_REPARSE_TAG_MOUNT_POINT);
  Append(&reparse, Bytes({12, 0, 0, 0, 0, 0, 2, 0, 4, 0, 2, 0, 'C', 0, 0, 0, 'C', 0, 0, 0}));
  // Keeps the 8-byte header (tag, data length, reserved) and the 12 data bytes that its length
  // field announces.
  reparse.resize(8 + 12);
  ntfs.Set(tree.Path("junction"), "system.ntfs_attrib",
           test_support::U32(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
  ntfs.Set(tree.Path("junction"), "system.ntfs_reparse_data", reparse);
  // Owner S-1-5-18, no group, no DACL.
  std::vector<uint8_t> descriptor = Bytes({1, 0, 0x00, 0x80, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                           1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0});
  // The 20-byte header puts the owner at offset 20, where a 12-byte SID follows, so the whole is
  // 32 bytes.
  ntfs.Set(tree.Path("junction"), "system.ntfs_acl", descriptor);

  FileHandle file(OpenEntry(tree.WinPath("junction")));
  std::vector<uint8_t> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD returned = 0;
  ASSERT_TRUE(os::DeviceIoControl(file.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                                  static_cast<DWORD>(buffer.size()), &returned, nullptr));
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + returned), reparse);
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(os::GetSecurityInfo(file.get(), SE_FILE_OBJECT, 0x9F, nullptr, nullptr, nullptr, nullptr, &sd), 0u);
  ASSERT_EQ(os::GetSecurityDescriptorLength(sd), descriptor.size());
  EXPECT_EQ(std::memcmp(sd, descriptor.data(), descriptor.size()), 0);
  // GetSecurityInfo allocates the descriptor and the caller has to release it.
  os::LocalFree(sd);

  WIN32_FIND_DATAW data;
  HANDLE find = os::FindFirstFileW((tree.WinPath() + u"\\*").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  bool seen = false;
  // FindFirstFileW has already filled data with the first entry, so the body runs before
  // FindNextFileW is called. The entry is an ordinary file on disk; its attributes and its tag in
  // dwReserved0 have to come from the stored metadata.
  do {
    if (WideString(data.cFileName) == u"junction") {
      seen = true;
      EXPECT_EQ(data.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
      EXPECT_EQ(data.dwReserved0, IO_REPARSE_TAG_MOUNT_POINT);
    }
  } while (os::FindNextFileW(find, &data));
  os::FindClose(find);
  EXPECT_TRUE(seen);

  // A descriptor whose parts lie outside it is refused.
  ntfs.Set(tree.Path("junction"), "system.ntfs_acl", Bytes({1, 0, 0x00, 0x80, 200, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Opened after the change, as the handle above may still answer from what it read earlier. The
  // owner offset is now 200 in a descriptor of 20 bytes.
  FileHandle again(OpenEntry(tree.WinPath("junction")));
  EXPECT_EQ(os::GetSecurityInfo(again.get(), SE_FILE_OBJECT, 0x9F, nullptr, nullptr, nullptr, nullptr, &sd),
            static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));
}

}  // namespace
