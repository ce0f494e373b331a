// Who may read, write and execute what: the access a Linux tree's modes and
// POSIX ACLs grant each user, as the kernel grants it in the source, against
// what each other view of the tree grants the same user (a Windows reader of
// the image's descriptors, ...). One table of cases, one of users, one of
// views: a view is a column, and every column must equal the source's.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/layout/security_descriptor.h"
#include "platform/linux_names.h"
#include "platform/wide.h"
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

// What a view is asked about: an entry of the tree, or what a child made
// inside it gets from its default ACL (then `childIsDirectory` says which
// kind of child).
struct Target {
  const AccessCase* accessCase;
  std::string path;  // relative to the tree
  std::optional<bool> childIsDirectory;
  // The child the source holds for that question, made by root with mode
  // 0777 (so that the default ACL alone decides) and given the case's owner.
  std::string ChildPath() const { return path + (*childIsDirectory ? "/new-directory" : "/new-file"); }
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
  EXPECT_GE(fd, 0) << path;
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

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const AccessCase& c : kCases) MakeEntry(c);
    const std::string image = images_.Path("access.zarn");
    ASSERT_EQ(CreateAndAddToZARNFile(os::WindowsPathFromLinux(image), os::WindowsPathFromLinux(tree_.Path()),
                                     WideString()),
              0);
    ASSERT_EQ(zarnfs::ImageReader::OpenPath(os::WindowsPathFromLinux(image), &image_), S_OK);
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
    // Made as root and given to the owner: CREATOR OWNER and CREATOR GROUP
    // on Windows stand for whoever makes the child.
    const std::string directory = path + "/new-directory";
    const std::string file = path + "/new-file";
    ASSERT_EQ(::mkdir(directory.c_str(), 0777), 0);
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0777);
    ASSERT_GE(fd, 0);
    ::close(fd);
    for (const std::string& child : {directory, file}) ASSERT_EQ(::chown(child.c_str(), kOwner, kGroup), 0);
  }

  static void SetFacl(const char* options, const char* text, const std::string& path) {
    const std::string command = std::string("setfacl ") + options + " " + text + " '" + path + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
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
    return KernelAccess(tree_.Path(target.childIsDirectory ? target.ChildPath() : target.path), user);
  }

  // A Windows reader of the image: the access check over the entry's
  // descriptor, or over what a child inherits from it.
  std::optional<uint32_t> ImageDescriptorAccess(const Target& target, const User& user) const {
    uint32_t id = 0;
    std::vector<uint8_t> descriptor;
    EXPECT_EQ(image_->Lookup(os::WindowsPathFromLinux(target.path), &id), S_OK) << target.path;
    EXPECT_EQ(image_->GetSecurityDescriptor(id, &descriptor), S_OK) << target.path;
    bool directory = target.accessCase->directory;
    if (target.childIsDirectory) {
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

  TempTree tree_;
  TempTree images_;
  std::unique_ptr<zarnfs::ImageReader> image_;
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
            << (target.childIsDirectory ? (*target.childIsDirectory ? ", a new directory in it" : ", a new file in it")
                                        : "")
            << ": " << user.name << " (uid " << user.uid << "), " << view.column;
      }
    }
  }
}

}  // namespace
