// What an image entry shows on Linux, field by field, including damaged input.
#include "zarnfs/view/entry_view.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/layout/interix.h"
#include "platform/layout/ntfs_xattrs.h"
#include "platform/layout/security_descriptor.h"

#include "tests/zarnfs_mount/test_images.h"
#include "zarnfs/mount_names.h"

namespace zarnfs {
namespace {

using testing::FullEaChain;
using testing::MountPointReparse;
using testing::SymlinkReparse;
using testing::UnixDescriptor;

// Each case goes through a descriptor and back. In 0604 the group has no access but others may
// read, so without a deny ACE a group member would get read through the entry for everyone; the
// mode must still come back as 0604. Mode 0000 must come back as a value of zero, not as no
// answer.
TEST(OwnershipFromDescriptor, GivesBackOwnerGroupAndMode) {
  struct Case {
    uint32_t uid, gid, mode;
    bool directory;
  };
  // Modes whose later classes would widen earlier ones (0124, 0604, 0070)
  // carry deny ACEs, which say nothing about the mode.
  const Case cases[] = {{0, 0, 0755, true},         {1000, 100, 0640, false}, {42, 43, 0777, false},
                        {7, 8, 0000, false},        {65534, 65534, 0511, true}, {1, 2, 0124, false},
                        {1000, 100, 0604, false},   {1000, 100, 0070, true},  {1000, 100, 0007, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "uid " << c.uid << " mode " << std::oct << c.mode);
    std::optional<layout::UnixOwnership> got =
        OwnershipFromDescriptor(UnixDescriptor(c.uid, c.gid, c.mode, c.directory));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->uid, c.uid);
    EXPECT_EQ(got->gid, c.gid);
    EXPECT_EQ(got->mode, c.mode);
  }
}

// A file with a POSIX ACL shows its mask as the group bits of its mode, as
// Linux does, whatever the owning group's own entry holds.
TEST(OwnershipFromDescriptor, GroupBitsOfAFileWithAnAclAreItsMask) {
  using layout::PosixAclEntry;
  struct Case {
    const char* name;
    std::vector<PosixAclEntry> access;
    std::vector<PosixAclEntry> defaults;
    uint32_t mode;
  };
  // The second number is the permission bits and the third the id, which matters only for entries
  // naming a user or group, such as 1234 below.
  const PosixAclEntry owner{layout::kAclUserObj, 6, 0}, group{layout::kAclGroupObj, 4, 0};
  const PosixAclEntry other{layout::kAclOther, 4, 0};
  // The descriptor is always built with mode 0750, so a different result shows that the ACL
  // decided it: owner 6, mask 7 and other 4 give 0674, though the group's own entry is 4. The last
  // case has no access entries and keeps 0750; its default entries, which would give 0674, must
  // not count.
  const Case cases[] = {
      {"mask wider than group", {owner, {layout::kAclUser, 7, 1234}, group, {layout::kAclMask, 7, 0}, other}, {},
       0674},
      {"mask narrower than group", {owner, {layout::kAclGroupObj, 6, 0}, {layout::kAclMask, 4, 0}, other}, {}, 0644},
      {"named user shut out", {owner, {layout::kAclUser, 0, 1234}, group, {layout::kAclMask, 4, 0}, other}, {}, 0644},
      {"default ACL only", {}, {owner, {layout::kAclGroup, 7, 50}, group, {layout::kAclMask, 7, 0}, other}, 0750},
  };
  for (const Case& c : cases) {
    // Only directories have a default ACL, so a case with one is built as a directory.
    const bool directory = !c.defaults.empty();
    const std::vector<uint8_t> descriptor =
        layout::BuildUnixSecurityDescriptor({1000, 100, 0750}, directory, c.access, c.defaults);
    const std::optional<layout::UnixOwnership> got = OwnershipFromDescriptor(descriptor);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->mode, c.mode) << c.name << ": mode " << std::oct << got->mode;
  }
}

TEST(OwnershipFromDescriptor, RefusesDescriptorsNotMadeFromALinuxFile) {
  std::vector<uint8_t> sd = UnixDescriptor(5, 6, 0644, false);
  std::vector<uint8_t> windowsOwner = sd;
  // The owner SID follows the 20-byte descriptor header, and its six-byte big-endian authority
  // ends at byte 7 of the SID.
  windowsOwner[20 + 7] = 5;  // owner authority NT (5) in place of Unix (22)
  std::vector<uint8_t> noDacl = sd;
  // Bit 0x04 of the control word, which starts at byte 2, says that a DACL is present. The ACL's
  // bytes stay where they are, so the flag alone must lead to the refusal.
  noDacl[2] &= static_cast<uint8_t>(~0x04);
  EXPECT_FALSE(OwnershipFromDescriptor(windowsOwner).has_value());
  EXPECT_FALSE(OwnershipFromDescriptor(noDacl).has_value());
  EXPECT_FALSE(OwnershipFromDescriptor({}).has_value());
}

TEST(OwnershipFromDescriptor, EveryTruncationAndOffsetDamageIsRefusedSafely) {
  std::vector<uint8_t> sd = UnixDescriptor(5, 6, 0644, true);
  for (size_t length = 0; length < sd.size(); ++length) {
    // Each cut gets a vector of its own, so a read past its end leaves the allocation and ASan can
    // see it.
    std::vector<uint8_t> cut(sd.begin(), sd.begin() + static_cast<long>(length));
    EXPECT_FALSE(OwnershipFromDescriptor(cut).has_value()) << "cut at " << length;
  }
  // Any byte set to 0xFF: never out of bounds (ASan watches), any answer.
  for (size_t at = 0; at < sd.size(); ++at) {
    std::vector<uint8_t> damaged = sd;
    damaged[at] = 0xFF;
    (void)OwnershipFromDescriptor(damaged);
  }
}

TEST(LinkTargetFromReparse, GivesTargetsInLinuxForm) {
  struct Case {
    std::vector<uint8_t> reparse;
    std::optional<std::string> target;
  };
  // The flag given to SymlinkReparse marks a relative target. The accented letters and the
  // surrogate pair of U+1F600 check the conversion from UTF-16 to UTF-8, and a drive path must
  // come out under /mnt with its letter in lower case.
  const Case cases[] = {
      {SymlinkReparse(u"..\\file.txt", true), "../file.txt"},
      {SymlinkReparse(u"\\etc\\hostname", false), "/etc/hostname"},
      {SymlinkReparse(u"d\u00e9j\u00e0/\U0001F600", true), "d\u00e9j\u00e0/\U0001F600"},
      {MountPointReparse(u"\\?\?\\C:\\target"), "/mnt/c/target"},
      {SymlinkReparse(u"\\?\?\\D:\\x\\y", false), "/mnt/d/x/y"},
      {{0x17, 0, 0, 0x80, 0, 0, 0, 0}, std::nullopt},  // another tag
      {{0x0C, 0, 0, 0xA0}, std::nullopt},              // shorter than its header
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(LinkTargetFromReparse(cases[i].reparse), cases[i].target) << "case " << i;
  }
}

TEST(LinkTargetFromReparse, NtPathsToDrivesAndSharesTakeTheirLinuxPlaces) {
  const std::pair<const char*, const char*> cases[] = {
      {"/?\?/C:/Windows", "/mnt/c/Windows"},
      {"/?\?/c:", "/mnt/c"},
      {"//?/Z:/", "/mnt/z/"},
      {"/?\?/UNC/server/share/dir", "//server/share/dir"},
      {"/?\?/Volume{12345678-1234-1234-1234-123456789abc}/x", "/?\?/Volume{12345678-1234-1234-1234-123456789abc}/x"},
      {"/?\?/C:x", "/?\?/C:x"},  // relative to a drive's working directory: no Linux place
      {"/etc/hostname", "/etc/hostname"},
      {"../C:/x", "../C:/x"},
  };
  for (const auto& [windows, linux] : cases) EXPECT_EQ(LinuxFormOfWindowsPath(windows), linux) << windows;
}

TEST(LinkTargetFromReparse, DamagedBuffersGiveNoTarget) {
  std::vector<uint8_t> link = SymlinkReparse(u"a\\b", true);
  for (size_t length = 0; length < link.size(); ++length) {
    std::vector<uint8_t> cut(link.begin(), link.begin() + static_cast<long>(length));
    EXPECT_FALSE(LinkTargetFromReparse(cut).has_value()) << "cut at " << length;
  }
  std::vector<uint8_t> farOffset = link;
  // Byte 8 is the low byte of the substitute name's offset, which becomes 240 in a buffer made for
  // a name of three UTF-16 units.
  farOffset[8] = 0xF0;  // substitute name beyond the buffer
  EXPECT_FALSE(LinkTargetFromReparse(farOffset).has_value());
  std::vector<uint8_t> loneSurrogate = SymlinkReparse(std::u16string(1, char16_t(0xD800)), true);
  EXPECT_FALSE(LinkTargetFromReparse(loneSurrogate).has_value());
}

TEST(TimespecFromFiletime, ConvertsAroundTheEpochs) {
  struct Case {
    int64_t filetime;
    time_t sec;
    long nsec;
  };
  // A filetime counts 100 ns ticks from 1601, and 116444736000000000 of them reach 1970. One tick
  // earlier must round down to second -1 with 999999900 ns, since tv_nsec may not be negative. In
  // the last case 16555264001234567 ticks remain: 1655526400 seconds and 1234567 ticks, or
  // 123456700 ns.
  const Case cases[] = {
      {116444736000000000LL, 0, 0},
      {116444736000000001LL, 0, 100},
      {116444735999999999LL, -1, 999999900},
      {0, -11644473600LL, 0},
      {133000000001234567LL, 1655526400, 123456700},
  };
  for (const Case& c : cases) {
    struct timespec ts = layout::TimespecFromFiletime(c.filetime);
    EXPECT_EQ(ts.tv_sec, c.sec) << c.filetime;
    EXPECT_EQ(ts.tv_nsec, c.nsec) << c.filetime;
  }
  // Extremes do not overflow.
  EXPECT_GE(layout::TimespecFromFiletime(INT64_MIN).tv_nsec, 0);
  // Taking the 1970 offset from INT64_MIN before dividing would leave the 64-bit range, while
  // INT64_MAX has room for it; both must still give a nanosecond part that is not negative.
  EXPECT_GE(layout::TimespecFromFiletime(INT64_MAX).tv_nsec, 0);
}

TEST(NtfsEaFromFullEa, EveryRecordCarriesItsPaddedLength) {
  std::vector<uint8_t> chain = FullEaChain({{"A", {1, 2, 3}, 0}, {"LONGER.NAME", {}, 0x80}});
  std::vector<uint8_t> ntfs;
  ASSERT_TRUE(layout::NtfsEaFromFullEa(chain, &ntfs));
  // First record: 8 + 1 + 1 + 3 = 13, padded 16; second: 8 + 11 + 1 = 20.
  ASSERT_EQ(ntfs.size(), 36u);
  // In a full EA chain the first field is the offset to the next record, 0 in the last one. The
  // NTFS form holds each record's own length there, so the last record needs 20 as well.
  EXPECT_EQ(ntfs[0], 16);
  EXPECT_EQ(ntfs[16], 20);
  EXPECT_EQ(ntfs[16 + 4], 0x80);
  // Past the four-byte length, the first record is copied unchanged, padding included.
  EXPECT_TRUE(std::equal(chain.begin() + 4, chain.begin() + 16, ntfs.begin() + 4));
}

TEST(NtfsEaFromFullEa, DamagedChainsAreRefused) {
  std::vector<uint8_t> chain = FullEaChain({{"A", {1, 2, 3}, 0}, {"B", {4}, 0}});
  std::vector<uint8_t> ntfs;
  for (size_t length = 0; length < chain.size(); ++length) {
    std::vector<uint8_t> cut(chain.begin(), chain.begin() + static_cast<long>(length));
    EXPECT_FALSE(layout::NtfsEaFromFullEa(cut, &ntfs)) << "cut at " << length;
  }
  std::vector<uint8_t> overlapping = chain;
  // An offset of 4 points into the first record's own 8-byte header, so following it would read
  // name and value bytes as a record.
  overlapping[0] = 4;  // next record inside this one
  EXPECT_FALSE(layout::NtfsEaFromFullEa(overlapping, &ntfs));
}

// Interix data as ntfs-3g writes it, and data that is none of its kinds.
TEST(AddInterix, TellsEachKindFromItsData) {
  // U+F03A stands for a colon, which Windows names cannot hold; the expected target below is
  // therefore "dir/t:a".
  std::vector<uint8_t> symlink = layout::BuildInterixSymlink(u"dir/t\uF03Aa");
  std::vector<uint8_t> oddTarget = symlink;
  // One more byte makes the target's length odd, which no UTF-16 string has.
  oddTarget.push_back('x');
  std::vector<uint8_t> wrongMagic = layout::BuildInterixDevice(true, 1, 3);
  wrongMagic[4] = 'X';
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    bool known;
    uint32_t type, major, minor;
    const char* target;
  };
  // Fifo and socket have no magic: empty data means the one and a single zero byte the other. For
  // data of no known kind the view must keep its zero type and numbers and have no target.
  const Case cases[] = {
      {"fifo", {}, true, S_IFIFO, 0, 0, nullptr},
      {"socket", {0}, true, S_IFSOCK, 0, 0, nullptr},
      {"character device", layout::BuildInterixDevice(true, 1, 3), true, S_IFCHR, 1, 3, nullptr},
      {"block device", layout::BuildInterixDevice(false, 8, 17), true, S_IFBLK, 8, 17, nullptr},
      {"symbolic link", symlink, true, S_IFLNK, 0, 0, "dir/t:a"},
      {"a target of half a unit", oddTarget, false, 0, 0, 0, nullptr},
      {"an empty target", layout::BuildInterixSymlink(u""), false, 0, 0, 0, nullptr},
      {"another magic", wrongMagic, false, 0, 0, 0, nullptr},
      {"ordinary data", {'h', 'e', 'l', 'l', 'o'}, false, 0, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SpecialView view;
    EXPECT_EQ(AddInterix(c.data, &view), c.known);
    EXPECT_EQ(view.type, c.type);
    EXPECT_EQ(view.major, c.major);
    EXPECT_EQ(view.minor, c.minor);
    EXPECT_EQ(view.linkTarget.has_value(), c.target != nullptr);
    // The check above does not stop the test, so the target is tested again before it is
    // dereferenced.
    if (c.target != nullptr && view.linkTarget) {
      EXPECT_EQ(*view.linkTarget, c.target);
    }
  }
  // 0x24 is archive (0x20) with system (0x04). The refused values drop the system bit, add the
  // reparse bit 0x400, or pair system with directory (0x10).
  EXPECT_TRUE(MayBeInterix(0x24));
  EXPECT_FALSE(MayBeInterix(0x20)) << "not a system file";
  EXPECT_FALSE(MayBeInterix(0x424)) << "a reparse point";
  EXPECT_FALSE(MayBeInterix(0x14)) << "a directory";
}

TEST(WslSpecialFiles, TagsAndEasGiveTypeDeviceAndMode) {
  EXPECT_EQ(TypeOfWslTag(0x80000024u), static_cast<uint32_t>(S_IFIFO));
  EXPECT_EQ(TypeOfWslTag(0x80000023u), static_cast<uint32_t>(S_IFSOCK));
  EXPECT_EQ(TypeOfWslTag(0x80000025u), static_cast<uint32_t>(S_IFCHR));
  EXPECT_EQ(TypeOfWslTag(0x80000026u), static_cast<uint32_t>(S_IFBLK));
  // The symbolic link tag gives 0, as it marks no WSL special file; LinkTargetFromReparse reads
  // those.
  EXPECT_EQ(TypeOfWslTag(0xA000000Cu), 0u);
  // Two little-endian 32-bit numbers, major 8 and then minor 33. The mode is one such number,
  // 0x89ED, which is 0104755 in octal: a regular file with setuid and 0755.
  const std::vector<uint8_t> device = {8, 0, 0, 0, 33, 0, 0, 0};
  const std::vector<uint8_t> mode = {0xED, 0x89, 0, 0};  // 0104755
  SpecialView view;
  // An unrelated EA comes first and the mode before the device, so values must be found by name,
  // not by position.
  AddWslEas(FullEaChain({{"OWN", {1}}, {"$LXMOD", mode}, {"$LXDEV", device}}), &view);
  EXPECT_EQ(view.major, 8u);
  EXPECT_EQ(view.minor, 33u);
  ASSERT_TRUE(view.mode.has_value());
  EXPECT_EQ(*view.mode, 0104755u);
  SpecialView damaged;
  // The mode needs 4 bytes and the device 8; with 2 and 3 both must be passed over without reading
  // beyond the value.
  AddWslEas(FullEaChain({{"$LXMOD", {1, 2}}, {"$LXDEV", {1, 2, 3}}}), &damaged);
  EXPECT_FALSE(damaged.mode.has_value()) << "a value of the wrong size says nothing";
  EXPECT_EQ(damaged.major, 0u);
}

TEST(GuidText, RoundTripsInEitherCaseWithOrWithoutBraces) {
  GUID guid{0x01234567, 0x89AB, 0xCDEF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
  EXPECT_EQ(GuidToText(guid), "{01234567-89AB-CDEF-FEDC-BA9876543210}");
  for (const char* text : {"{01234567-89AB-CDEF-FEDC-BA9876543210}",
                           "01234567-89ab-cdef-fedc-ba9876543210",
                           "{01234567-89aB-CdEf-FEDC-ba9876543210}"}) {
    std::optional<GUID> parsed = GuidFromText(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    // Comparing the text forms also shows that lower and mixed case input comes back in upper
    // case.
    EXPECT_EQ(GuidToText(*parsed), GuidToText(guid)) << text;
  }
  // The third text has the right length of 36 and only a misplaced dash, so checking length and
  // digits alone would let it through. The others are empty, lack the closing brace, lack the
  // first dash, or end in a G.
  for (const char* text : {"", "{01234567-89AB-CDEF-FEDC-BA9876543210", "01234567-89AB-CDEF-FEDCBA-9876543210",
                           "0123456789AB-CDEF-FEDC-BA9876543210", "{01234567-89AB-CDEF-FEDC-BA987654321G}"}) {
    EXPECT_FALSE(GuidFromText(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace zarnfs
