/*
 * Checks the descriptors that os::GetSecurityInfo makes from a Linux owner, group, mode and POSIX
 * ACL, byte for byte, against ones built here. The SID helpers fill lists of Ace, Descriptor lays
 * such a list out as one block, and SecurityOf opens a path and copies out the block the call
 * returned. Ownership and permissions must be set before SecurityOf reads the entry. Since whole
 * blocks are compared, the order of the ACEs counts as much as their contents.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/seam.h"
#include "tests/platform_files/file_handle.h"
#include "tests/support/temp_tree.h"
#include "tests/support/values.h"

namespace {

using files_test::FileHandle;
using files_test::OpenEntry;
using test_support::Append;
using test_support::Bytes;
using test_support::TempTree;

constexpr uint32_t kUid = 1000;
constexpr uint32_t kGid = 100;

// SIDs as the sheet lays them out: revision 1, count, 6-byte big-endian
// authority, little-endian sub-authorities.
std::vector<uint8_t> Sid(uint8_t authority, std::vector<uint32_t> subs) {
  // A SID takes 8 bytes plus 4 for each sub-authority: 16 for a user or group, 12 for Everyone.
  std::vector<uint8_t> out = Bytes({1, static_cast<int>(subs.size()), 0, 0, 0, 0, 0, authority});
  for (uint32_t s : subs) Append(&out, test_support::U32(s));
  return out;
}
std::vector<uint8_t> UserSid(uint32_t uid) { return Sid(22, {1, uid}); }
std::vector<uint8_t> GroupSid(uint32_t gid) { return Sid(22, {2, gid}); }
std::vector<uint8_t> EveryoneSid() { return Sid(1, {0}); }
std::vector<uint8_t> CreatorOwnerSid() { return Sid(3, {0}); }
std::vector<uint8_t> CreatorGroupSid() { return Sid(3, {1}); }
std::vector<uint8_t> NullSid() { return Sid(0, {0}); }

constexpr uint8_t kDeny = 1;  // ACCESS_DENIED_ACE_TYPE; 0 allows

// `type` comes last and defaults to 0, so an initializer with three values makes an allowing ACE
// and a deny ACE names kDeny as the fourth.
struct Ace {
  uint8_t flags;
  uint32_t mask;
  std::vector<uint8_t> sid;
  uint8_t type = 0;
};

// Packs a 20-byte header, owner SID, group SID and ACL with no gaps. With 16-byte SIDs the
// header's offsets are 20, 36, 0 for no SACL, and 52. For a 0644 file the ACL is 8 + 24 + 24 + 20
// = 76 bytes, the whole block 128.
std::vector<uint8_t> Descriptor(uint32_t uid, uint32_t gid, const std::vector<Ace>& aces) {
  const std::vector<uint8_t> owner = UserSid(uid);
  const std::vector<uint8_t> group = GroupSid(gid);
  std::vector<uint8_t> acl;
  for (const Ace& ace : aces) {
    const size_t size = 8 + ace.sid.size();
    // Only the low byte of the ACE's size is filled in, so an ACE must stay under 256 bytes.
    Append(&acl, Bytes({ace.type, ace.flags, static_cast<int>(size), 0}));
    Append(&acl, test_support::U32(ace.mask));
    Append(&acl, ace.sid);
  }
  std::vector<uint8_t> out = Bytes({1, 0, 0x04, 0x90});  // self-relative, DACL present, protected
  Append(&out, test_support::U32(20));
  Append(&out, test_support::U32(static_cast<uint32_t>(20 + owner.size())));
  Append(&out, test_support::U32(0));
  Append(&out, test_support::U32(static_cast<uint32_t>(20 + owner.size() + group.size())));
  Append(&out, owner);
  Append(&out, group);
  const size_t aclSize = 8 + acl.size();
  Append(&out, Bytes({2, 0, static_cast<int>(aclSize & 0xFF), static_cast<int>(aclSize >> 8),
                      static_cast<int>(aces.size()), 0, 0, 0}));
  Append(&out, acl);
  return out;
}

// Gives an empty vector when no descriptor came back. Descriptor never returns one, so the
// caller's comparison fails as well.
std::vector<uint8_t> SecurityOf(const WideString& path) {
  FileHandle file(OpenEntry(path));
  EXPECT_TRUE(file.valid());
  PSECURITY_DESCRIPTOR sd = nullptr;
  PSID owner = nullptr;
  PSID group = nullptr;
  PACL dacl = nullptr;
  // Starts out non-null, so the check for nullptr below proves that the call cleared it.
  PACL sacl = reinterpret_cast<PACL>(1);
  EXPECT_EQ(os::GetSecurityInfo(file.get(), SE_FILE_OBJECT, 0x9F, &owner, &group, &dacl, &sacl, &sd), 0u);
  if (sd == nullptr) return {};
  const DWORD length = os::GetSecurityDescriptorLength(sd);
  const auto* bytes = static_cast<const uint8_t*>(sd);
  std::vector<uint8_t> out(bytes, bytes + length);
  // The owner must point into the returned block, just past its header, so this has to run before
  // LocalFree releases the block.
  EXPECT_EQ(owner, bytes + 20);
  EXPECT_NE(group, nullptr);
  EXPECT_NE(dacl, nullptr);
  EXPECT_EQ(sacl, nullptr);
  EXPECT_EQ(os::LocalFree(sd), nullptr);
  return out;
}

constexpr uint32_t R = 0x120089, W = 0x120116, X = 0x1200A0, RWX = 0x1F01FF, DC = 0x40;
constexpr uint8_t kInherit = 0x0B;

struct ModeCase {
  const char* name;
  bool directory;
  mode_t mode;
  std::vector<Ace> aces;
};

TEST(SecurityTest, DescriptorsFromOwnerGroupAndMode) {
  TempTree tree;
  // ACEs are evaluated in order. The owner's deny ACE precedes its allowing one, but the group's
  // deny ACE in 0604 follows the owner's, so an owner who is also in that group keeps R | W.
  const ModeCase cases[] = {
      {"file 0644", false, 0644, {{0, R | W, UserSid(kUid)}, {0, R, GroupSid(kGid)}, {0, R, EveryoneSid()}}},
      {"file 0755", false, 0755, {{0, RWX, UserSid(kUid)}, {0, R | X, GroupSid(kGid)}, {0, R | X, EveryoneSid()}}},
      {"file 0600", false, 0600, {{0, R | W, UserSid(kUid)}, {0, 0, GroupSid(kGid)}, {0, 0, EveryoneSid()}}},
      {"directory 0755", true, 0755,
       {{0, RWX, UserSid(kUid)}, {0, R | X, GroupSid(kGid)}, {0, R | X, EveryoneSid()},
        {kInherit, RWX, CreatorOwnerSid()}, {kInherit, R | X, CreatorGroupSid()}, {kInherit, R | X, EveryoneSid()}}},
      // A class narrower than one after it is denied what that one would add.
      {"file 0604", false, 0604,
       {{0, R | W, UserSid(kUid)}, {0, 0, GroupSid(kGid)}, {0, R, GroupSid(kGid), kDeny}, {0, R, EveryoneSid()}}},
      {"file 0070", false, 0070,
       {{0, RWX, UserSid(kUid), kDeny}, {0, 0, UserSid(kUid)}, {0, RWX, GroupSid(kGid)}, {0, 0, EveryoneSid()}}},
      {"directory 0620", true, 0620,
       {{0, R | W | DC, UserSid(kUid)}, {0, W | DC, GroupSid(kGid)}, {0, 0, EveryoneSid()},
        {kInherit, R | W | DC, CreatorOwnerSid()}, {kInherit, W | DC, CreatorGroupSid()}, {kInherit, 0, EveryoneSid()}}},
  };
  for (const ModeCase& c : cases) {
    const std::string name = std::string(c.name).replace(std::string(c.name).find(' '), 1, "-");
    if (c.directory) {
      tree.MakeDirectory(name, c.mode);
    } else {
      tree.WriteFile(name, "x", c.mode);
    }
    ASSERT_EQ(::chown(tree.Path(name).c_str(), kUid, kGid), 0);
    // Sets the exact mode whatever the umask took away at creation: under 022, a requested 0620
    // would become 0600.
    ASSERT_EQ(::chmod(tree.Path(name).c_str(), c.mode), 0);
    EXPECT_EQ(SecurityOf(tree.WinPath(name)), Descriptor(kUid, kGid, c.aces)) << c.name;
  }
}

// 7 is handled first because RWX is more than its parts: R | W | X is 0x1201BF, RWX 0x1F01FF.
// Write on a directory adds DC, so 6 gives 0x12019F for a file and 0x1201DF for a directory.
uint32_t MaskOf(mode_t permissions, bool directory) {
  if (permissions == 7) return RWX;
  uint32_t mask = 0;
  if (permissions & 4) mask |= R;
  if (permissions & 2) mask |= W | (directory ? DC : 0);
  if (permissions & 1) mask |= X;
  return mask;
}

// Adds no deny ACEs, so it fits only modes where no class lacks a right that a later one has, such
// as 0644, 0755 and 0600. 0604 would need one for the group.
std::vector<uint8_t> ModeDescriptor(uint32_t uid, uint32_t gid, mode_t mode, bool directory) {
  std::vector<Ace> aces = {{0, MaskOf((mode >> 6) & 7, directory), UserSid(uid)},
                           {0, MaskOf((mode >> 3) & 7, directory), GroupSid(gid)},
                           {0, MaskOf(mode & 7, directory), EveryoneSid()}};
  if (directory) {
    aces.push_back({kInherit, MaskOf((mode >> 6) & 7, true), CreatorOwnerSid()});
    aces.push_back({kInherit, MaskOf((mode >> 3) & 7, true), CreatorGroupSid()});
    aces.push_back({kInherit, MaskOf(mode & 7, true), EveryoneSid()});
  }
  return Descriptor(uid, gid, aces);
}

// Descriptors are made again for each owner, group, mode and kind, however
// many of them a tree mixes and however often they come back.
TEST(SecurityTest, EachOwnerGroupModeAndKindGetsItsOwnDescriptor) {
  TempTree tree;
  struct Entry {
    std::string name;
    uint32_t uid;
    uint32_t gid;
    mode_t mode;
    bool directory;
  };
  std::vector<Entry> entries;
  for (uint32_t uid : {kUid, kUid + 1}) {
    for (uint32_t gid : {kGid, kGid + 1}) {
      for (mode_t mode : {0644, 0755, 0600}) {
        for (bool directory : {false, true}) {
          Entry e{"e" + std::to_string(entries.size()), uid, gid, mode, directory};
          if (directory) {
            tree.MakeDirectory(e.name, mode);
          } else {
            tree.WriteFile(e.name, "x", mode);
          }
          ASSERT_EQ(::chown(tree.Path(e.name).c_str(), uid, gid), 0);
          ASSERT_EQ(::chmod(tree.Path(e.name).c_str(), mode), 0);
          entries.push_back(e);
        }
      }
    }
  }
  // Rotating the modes gives the second pass the same 24 combinations on other entries: e0, a 0644
  // file at first, must then match what e2 gave as 0755. A descriptor remembered for the wrong key
  // or for the path would show up here.
  for (int pass = 0; pass < 2; ++pass) {
    for (Entry& e : entries) {
      EXPECT_EQ(SecurityOf(tree.WinPath(e.name)), ModeDescriptor(e.uid, e.gid, e.mode, e.directory))
          << e.name << " uid " << e.uid << " gid " << e.gid << " mode " << std::oct << e.mode
          << (e.directory ? " directory" : " file") << " pass " << pass;
      // The second pass finds every entry with the next mode.
      e.mode = e.mode == 0644 ? 0755 : e.mode == 0755 ? 0600 : 0644;
      ASSERT_EQ(::chmod(tree.Path(e.name).c_str(), e.mode), 0);
    }
  }
}

TEST(SecurityTest, ALinkGetsFullAccessForAll) {
  TempTree tree;
  tree.Symlink("anywhere", "link");
  // lchown changes the link itself; chown would follow it to a target that does not exist.
  ASSERT_EQ(::lchown(tree.Path("link").c_str(), kUid, kGid), 0);
  EXPECT_EQ(SecurityOf(tree.WinPath("link")),
            Descriptor(kUid, kGid, {{0, RWX, UserSid(kUid)}, {0, RWX, GroupSid(kGid)}, {0, RWX, EveryoneSid()}}));
}

// The mask rides on an ACE for the NULL SID, which no token holds.
TEST(SecurityTest, PosixAclsBecomeAcesLimitedByTheMask) {
  TempTree tree;
  tree.WriteFile("f", "x", 0640);
  ASSERT_EQ(::chown(tree.Path("f").c_str(), kUid, kGid), 0);
  // The mask r cuts the named user's rwx and the named group's rw down to R, while the owner keeps
  // R | W because a mask does not apply to it.
  ASSERT_EQ(std::system(("setfacl -m u:65534:rwx,g:50:rw,m::r " + tree.Path("f")).c_str()), 0);
  EXPECT_EQ(SecurityOf(tree.WinPath("f")),
            Descriptor(kUid, kGid,
                       {{0, R | W, UserSid(kUid)}, {0, R, UserSid(65534)}, {0, R, GroupSid(kGid)},
                        {0, R, GroupSid(50)}, {0, 0, EveryoneSid()}, {0, R, NullSid()}}));

  // A named user shut out is denied what the group and Everyone allow.
  tree.WriteFile("shut", "x", 0644);
  ASSERT_EQ(::chown(tree.Path("shut").c_str(), kUid, kGid), 0);
  // With no mask given, setfacl computes one from the group's r and the named user's nothing,
  // hence R on the NULL SID.
  ASSERT_EQ(std::system(("setfacl -m u:1234:--- " + tree.Path("shut")).c_str()), 0);
  EXPECT_EQ(SecurityOf(tree.WinPath("shut")),
            Descriptor(kUid, kGid,
                       {{0, R | W, UserSid(kUid)}, {0, R, UserSid(1234), kDeny}, {0, 0, UserSid(1234)},
                        {0, R, GroupSid(kGid)}, {0, R, EveryoneSid()}, {0, R, NullSid()}}));

  tree.MakeDirectory("d", 0750);
  ASSERT_EQ(::chown(tree.Path("d").c_str(), kUid, kGid), 0);
  // setfacl fills in the missing default entries from the directory's own 0750 and computes the
  // mask r-x. Only the default ACL has a mask, so the NULL SID appears just once, with kInherit.
  ASSERT_EQ(std::system(("setfacl -d -m u:65534:rx " + tree.Path("d")).c_str()), 0);
  EXPECT_EQ(SecurityOf(tree.WinPath("d")),
            Descriptor(kUid, kGid,
                       {{0, RWX, UserSid(kUid)}, {0, R | X, GroupSid(kGid)}, {0, 0, EveryoneSid()},
                        {kInherit, RWX, CreatorOwnerSid()}, {kInherit, R | X, UserSid(65534)},
                        {kInherit, R | X, CreatorGroupSid()}, {kInherit, 0, EveryoneSid()},
                        {kInherit, R | X, NullSid()}}));
}

TEST(SecurityTest, BadArgumentsFail) {
  TempTree tree;
  tree.WriteFile("f", "x");
  PSECURITY_DESCRIPTOR sd = nullptr;
  // Each call has a single bad argument: here the handle, with a good place for the result; below,
  // the missing result pointer, with a valid handle. `sd` must still be null after the failure.
  EXPECT_EQ(os::GetSecurityInfo(INVALID_HANDLE_VALUE, SE_FILE_OBJECT, 0x9F, nullptr, nullptr, nullptr, nullptr, &sd),
            static_cast<DWORD>(ERROR_INVALID_HANDLE));
  FileHandle file(OpenEntry(tree.WinPath("f")));
  EXPECT_EQ(os::GetSecurityInfo(file.get(), SE_FILE_OBJECT, 0x9F, nullptr, nullptr, nullptr, nullptr, nullptr),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(sd, nullptr);
  EXPECT_EQ(os::LocalFree(nullptr), nullptr);
}

}  // namespace
