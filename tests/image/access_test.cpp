// Who may read, write and execute what: the access a Linux tree's modes and
// POSIX ACLs grant each user, as the kernel grants it in the source, against
// what each other view of the tree grants the same user: a Windows reader of
// the image's descriptors, the kernel through a FUSE mount of the image and
// in a copy written by `pelorin extract`. One table of cases, one of users,
// one of views: a view is a column, and every column must equal the source's.
// Needs root (owners, other users' credentials, mounts); the mount's column
// also /dev/fuse and overlayfs.
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/layout/security_descriptor.h"
#include "platform/linux_names.h"
#include "platform/wide.h"
#include "zarnfs/mount_names.h"
#include "zarnfs/reader.h"
#define PELORIN_PLATFORM_TYPES
#include "pelorin.h"
#include "tests/support/nt_access.h"
#include "tests/support/temp_tree.h"

namespace {

using test_support::TempTree;

constexpr uid_t kOwner = 1000;
constexpr gid_t kGroup = 100;
constexpr uint32_t kRead = 4, kWrite = 2, kExecute = 1;

// A process's credentials: its uid and groups, the first its primary group.
struct User {
  const char* name;
  uid_t uid;
  std::vector<gid_t> gids;
};

// The named entries of the cases are user 1234 and groups 50 and 60.
const User kUsers[] = {
    {"owner, also in group 50", kOwner, {kGroup, 50}},
    {"named user", 1234, {3000}},
    {"named user in both groups", 1234, {kGroup, 50}},
    {"owning group", 2000, {kGroup}},
    {"group 50", 2001, {50}},
    {"groups 100 and 50", 2002, {kGroup, 50}},
    {"groups 50 and 60", 2003, {60, 50}},
    {"other", 3000, {3000}},
};

struct AccessCase {
  const char* name;
  bool directory;
  mode_t mode;
  const char* acl;         // setfacl -m text, "" for the mode alone
  const char* defaultAcl;  // setfacl -d -m text (directories), "" for none
};

const AccessCase kCases[] = {
    {"deny a named user", false, 0644, "u:1234:---", ""},
    {"deny a named group", false, 0644, "g:50:---", ""},
    {"access only through named entries", false, 0600, "u:1234:rw-,g:50:r--", ""},
    {"mask limiting named entries", false, 0640, "u:1234:rwx,g:50:rw-,m::r--", ""},
    {"mask limiting the owning group", false, 0660, "u:1234:r--,m::r--", ""},
    {"two named groups, other wider", false, 0646, "g:50:r--,g:60:-wx", ""},
    {"owner only", false, 0700, "", ""},
    {"other wider than group", false, 0604, "", ""},
    {"other alone", false, 0007, "", ""},
    {"group alone", false, 0060, "", ""},
    {"owner narrower than group", false, 0475, "", ""},
    {"directory with named entries", true, 0750, "u:1234:--x,g:50:rwx,m::r-x", ""},
    {"other wider than group, directory", true, 0715, "", ""},
    {"default ACL denying a named user", true, 0755, "", "u:1234:---,g:50:rwx,o::r-x"},
    {"default ACL through named entries only", true, 0700, "", "u:1234:rw-,g:60:r-x,o::---,m::rwx"},
};

// The children made inside a directory with a default ACL: by root with mode
// 0777 (so that the default ACL alone decides), then given the case's owner
// and group. CREATOR OWNER and CREATOR GROUP on Windows stand for whoever
// makes the child.
struct ChildNames {
  const char* directory;
  const char* file;
};
// Those of the source tree, which the image holds.
constexpr ChildNames kChildren = {"new-directory", "new-file"};
// Those made in the extracted copy, by the default ACL that extract restored.
constexpr ChildNames kFreshChildren = {"fresh-directory", "fresh-file"};

void MakeChildren(const std::string& directory, const ChildNames& names) {
  const std::string child = directory + "/" + names.directory;
  const std::string file = directory + "/" + names.file;
  ASSERT_EQ(::mkdir(child.c_str(), 0777), 0) << child;
  const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0777);
  ASSERT_GE(fd, 0) << file;
  ::close(fd);
  for (const std::string& made : {child, file}) ASSERT_EQ(::chown(made.c_str(), kOwner, kGroup), 0) << made;
}

// What a view is asked about: an entry of the tree, or what a child made
// inside it gets from its default ACL (then `childIsDirectory` says which
// kind of child).
struct Target {
  const AccessCase* accessCase;
  std::string path;  // relative to the tree
  std::optional<bool> childIsDirectory;
  bool IsChild() const { return childIsDirectory.has_value(); }
  // The entry asked about, relative to the tree: the case's own, or its
  // child of that kind named as `names` says.
  std::string Entry(const ChildNames& names = kChildren) const {
    if (!IsChild()) return path;
    return path + "/" + (*childIsDirectory ? names.directory : names.file);
  }
};

// A view answers with the rwx bits `user` has on `target`, or nullopt where
// it cannot show it.
using View = std::function<std::optional<uint32_t>(const Target&, const User&)>;

// The kernel's answer: a child process with the user's credentials asks for
// each permission on the entry, opened before (so that the directories on
// its way, which may be closed to the user, do not count); no capability
// survives setresuid away from root.
uint32_t KernelAccess(const std::string& path, const User& user) {
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path << " errno " << errno;
  if (fd < 0) return 0;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(user.gids.size(), user.gids.data()) != 0 ||
        ::setresgid(user.gids[0], user.gids[0], user.gids[0]) != 0 ||
        ::setresuid(user.uid, user.uid, user.uid) != 0) {
      ::_exit(0x80);
    }
    int bits = 0;
    constexpr int kFlags = AT_EACCESS | AT_EMPTY_PATH;
    if (::faccessat(fd, "", R_OK, kFlags) == 0) bits |= kRead;
    if (::faccessat(fd, "", W_OK, kFlags) == 0) bits |= kWrite;
    if (::faccessat(fd, "", X_OK, kFlags) == 0) bits |= kExecute;
    ::_exit(bits);
  }
  ::close(fd);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 8) << "credentials of " << user.name << " not taken";
  return static_cast<uint32_t>(WEXITSTATUS(status) & 7);
}

test_support::NtToken TokenOf(const User& user) {
  test_support::NtToken token{layout::UnixUserSid(user.uid), {}};
  for (gid_t gid : user.gids) token.groups.push_back(layout::UnixGroupSid(gid));
  return token;
}

// rwx from the rights a Windows reader is granted: each bit takes the data
// right (list, add, traverse on a directory). Rights beyond those the
// convention gives for those rwx bits would be more than Linux grants;
// deleting children means nothing on a file (ACEs that files and
// directories both inherit carry it).
uint32_t PermissionsOfRights(uint32_t rights, bool directory, const std::string& what) {
  uint32_t bits = 0;
  if ((rights & layout::kFileReadData) != 0) bits |= kRead;
  if ((rights & layout::kFileWriteData) != 0) bits |= kWrite;
  if ((rights & layout::kFileExecute) != 0) bits |= kExecute;
  const uint32_t meaningful = directory ? rights : rights & ~layout::kFileDeleteChild;
  EXPECT_EQ(meaningful & ~layout::MaskForPermissions(bits, directory), 0u)
      << what << ": rights beyond rwx " << bits << ", granted 0x" << std::hex << rights;
  return bits;
}

// A mount the test makes, taken away when it goes (lazily, so that nothing
// left inside keeps it).
class ScopedMount {
 public:
  ScopedMount() = default;
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  ~ScopedMount() {
    if (!target_.empty()) ::umount2(target_.c_str(), MNT_DETACH);
  }

  ::testing::AssertionResult Mount(const char* type, const std::string& options, const std::string& target) {
    if (::mount(type, target.c_str(), type, 0, options.c_str()) != 0) {
      return ::testing::AssertionFailure() << "mount -t " << type << " -o " << options << " " << target
                                           << ": errno " << errno;
    }
    target_ = target;
    return ::testing::AssertionSuccess();
  }

 private:
  std::string target_;
};

// A volume mounted with MountZARN, dismounted when it goes.
class ScopedVolume {
 public:
  ScopedVolume() = default;
  ScopedVolume(const ScopedVolume&) = delete;
  ScopedVolume& operator=(const ScopedVolume&) = delete;
  ~ScopedVolume() {
    if (mounted_) UnmountZARN(&id_);
  }

  // ctest runs each test in a process of its own, beside others: the
  // volume's GUID is the process's.
  HRESULT Mount(const std::string& image) {
    id_.Data1 = static_cast<uint32_t>(::getpid());
    const HRESULT result = MountZARN(os::WindowsPathFromLinux(image), &id_);
    mounted_ = result == 0;
    return result;
  }
  std::string MountPoint() const { return zarnfs::PathsOfVolume(zarnfs::MountRoot(), id_).mountPoint; }

 private:
  GUID id_{0xacce5500, 0x7e57, 0x4d0e, {0x9a, 0x11, 0x6b, 0x03, 0x72, 0x1c, 0x44, 0x86}};
  bool mounted_ = false;
};

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const AccessCase& c : kCases) MakeEntry(c);
    image_path_ = images_.Path("access.zarn");
    ASSERT_EQ(CreateAndAddToZARNFile(os::WindowsPathFromLinux(image_path_), os::WindowsPathFromLinux(tree_.Path()),
                                     WideString()),
              0);
    ASSERT_EQ(zarnfs::ImageReader::OpenPath(os::WindowsPathFromLinux(image_path_), &image_), S_OK);
    Extract();
    if (::access("/dev/fuse", F_OK) != 0) {
      std::cout << "no /dev/fuse: the column of the mount is left out\n";
      return;
    }
    Mount();
  }

  static std::string EntryName(const AccessCase& c) { return "case-" + std::to_string(&c - kCases); }

  void MakeEntry(const AccessCase& c) {
    const std::string name = EntryName(c);
    if (c.directory) {
      tree_.MakeDirectory(name, c.mode);
    } else {
      tree_.WriteFile(name, "data", c.mode);
    }
    const std::string path = tree_.Path(name);
    ASSERT_EQ(::chown(path.c_str(), kOwner, kGroup), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (*c.acl != '\0') SetFacl("-m", c.acl, path);
    if (*c.defaultAcl == '\0') return;
    SetFacl("-d -m", c.defaultAcl, path);
    MakeChildren(path, kChildren);
  }

  static void SetFacl(const char* options, const char* text, const std::string& path) {
    const std::string command = std::string("setfacl ") + options + " " + text + " '" + path + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // `pelorin extract` as root, then children made under each default ACL
  // it restored.
  void Extract() {
    extracted_ = scratch_.Path("extracted");
    const std::string command =
        std::string(PELORIN_COMMAND) + " extract --quiet '" + image_path_ + "' '" + extracted_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    for (const AccessCase& c : kCases) {
      if (*c.defaultAcl != '\0') MakeChildren(extracted_ + "/" + EntryName(c), kFreshChildren);
    }
  }

  // The image mounted, and a writable overlay over the mount: a read-only
  // file system answers EROFS to a write before it looks at permissions, so
  // write access is asked through the overlay, which checks the caller
  // against the mode, owner, group and ACL of the mount's entry (and writes
  // nothing for that).
  void Mount() {
    ASSERT_EQ(volume_.Mount(image_path_), 0);
    mount_point_ = volume_.MountPoint();
    const std::string layers = scratch_.Path("layers");
    overlay_ = scratch_.Path("overlay");
    ASSERT_EQ(::mkdir(layers.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(overlay_.c_str(), 0755), 0);
    // Overlayfs takes no upper layer on overlayfs, which /tmp may be.
    ASSERT_TRUE(layers_mount_.Mount("tmpfs", "mode=0700", layers));
    for (const char* layer : {"/upper", "/work"}) ASSERT_EQ(::mkdir((layers + layer).c_str(), 0755), 0);
    // By descriptor: a mount root may hold ',' or ':', which the options
    // would take as separators.
    const int lower = ::open(mount_point_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lower, 0) << mount_point_;
    const std::string options = "lowerdir=/proc/self/fd/" + std::to_string(lower) + ",upperdir=" + layers +
                                "/upper,workdir=" + layers + "/work";
    const ::testing::AssertionResult overlaid = overlay_mount_.Mount("overlay", options, overlay_);
    ::close(lower);
    ASSERT_TRUE(overlaid);
  }

  std::vector<Target> Targets() const {
    std::vector<Target> targets;
    for (const AccessCase& c : kCases) {
      targets.push_back({&c, EntryName(c), std::nullopt});
      if (*c.defaultAcl == '\0') continue;
      targets.push_back({&c, EntryName(c), true});
      targets.push_back({&c, EntryName(c), false});
    }
    return targets;
  }

  std::optional<uint32_t> SourceAccess(const Target& target, const User& user) const {
    return KernelAccess(tree_.Path(target.Entry()), user);
  }

  // A Windows reader of the image: the access check over the entry's
  // descriptor, or over what a child inherits from it.
  std::optional<uint32_t> ImageDescriptorAccess(const Target& target, const User& user) const {
    uint32_t id = 0;
    std::vector<uint8_t> descriptor;
    EXPECT_EQ(image_->Lookup(os::WindowsPathFromLinux(target.path), &id), S_OK) << target.path;
    EXPECT_EQ(image_->GetSecurityDescriptor(id, &descriptor), S_OK) << target.path;
    bool directory = target.accessCase->directory;
    if (target.IsChild()) {
      directory = *target.childIsDirectory;
      const auto inherited = test_support::InheritedDescriptor(descriptor, directory, layout::UnixUserSid(kOwner),
                                                              layout::UnixGroupSid(kGroup));
      EXPECT_TRUE(inherited.has_value()) << target.path;
      if (!inherited) return std::nullopt;
      descriptor = *inherited;
    }
    const std::optional<uint32_t> rights = test_support::GrantedAccess(descriptor, TokenOf(user));
    EXPECT_TRUE(rights.has_value()) << target.path << ": the descriptor cannot be checked";
    if (!rights) return std::nullopt;
    return PermissionsOfRights(*rights, directory, target.path + ", " + user.name);
  }

  // The kernel through the mount: read and execute asked of the mount
  // itself, which lets nobody write; write asked through the overlay. A
  // child made under a default ACL is the one the image holds.
  std::optional<uint32_t> MountAccess(const Target& target, const User& user) const {
    if (mount_point_.empty()) return std::nullopt;
    const uint32_t mounted = KernelAccess(mount_point_ + "/" + target.Entry(), user);
    EXPECT_EQ(mounted & kWrite, 0u) << target.Entry() << ": written by " << user.name << " through a read-only mount";
    const uint32_t overlaid = KernelAccess(overlay_ + "/" + target.Entry(), user);
    return (mounted & ~kWrite) | (overlaid & kWrite);
  }

  // The kernel in the extracted copy: the entry extract wrote.
  std::optional<uint32_t> ExtractedAccess(const Target& target, const User& user) const {
    return KernelAccess(extracted_ + "/" + target.Entry(), user);
  }

  // A child made in the extracted copy, under the default ACL extract gave
  // its directory.
  std::optional<uint32_t> FreshChildAccess(const Target& target, const User& user) const {
    if (!target.IsChild()) return std::nullopt;
    return KernelAccess(extracted_ + "/" + target.Entry(kFreshChildren), user);
  }

  TempTree tree_;
  TempTree images_;
  TempTree scratch_;  // the extracted copy, the overlay and its layers
  std::string image_path_;
  std::unique_ptr<zarnfs::ImageReader> image_;
  std::string extracted_;
  std::string mount_point_;  // empty without /dev/fuse
  std::string overlay_;
  // Declared so that they go in this order, before the folders: the
  // overlay, its layers' tmpfs, the volume.
  ScopedVolume volume_;
  ScopedMount layers_mount_;
  ScopedMount overlay_mount_;
};

std::string Rwx(uint32_t bits) {
  std::string text = "---";
  if (bits & kRead) text[0] = 'r';
  if (bits & kWrite) text[1] = 'w';
  if (bits & kExecute) text[2] = 'x';
  return text;
}

TEST_F(AccessTest, EveryViewGrantsEachUserWhatTheSourceGrants) {
  const struct {
    const char* column;
    View access;
  } views[] = {
      {"image descriptor", [this](const Target& t, const User& u) { return ImageDescriptorAccess(t, u); }},
      {"through the mount", [this](const Target& t, const User& u) { return MountAccess(t, u); }},
      {"in an extracted copy", [this](const Target& t, const User& u) { return ExtractedAccess(t, u); }},
      {"made in an extracted copy", [this](const Target& t, const User& u) { return FreshChildAccess(t, u); }},
  };
  for (const Target& target : Targets()) {
    for (const User& user : kUsers) {
      const std::optional<uint32_t> source = SourceAccess(target, user);
      ASSERT_TRUE(source.has_value());
      for (const auto& view : views) {
        const std::optional<uint32_t> got = view.access(target, user);
        if (!got) continue;
        EXPECT_EQ(Rwx(*got), Rwx(*source))
            << target.accessCase->name
            << (target.IsChild() ? (*target.childIsDirectory ? ", a new directory in it" : ", a new file in it") : "")
            << ": " << user.name << " (uid " << user.uid << "), " << view.column;
      }
    }
  }
}

}  // namespace
