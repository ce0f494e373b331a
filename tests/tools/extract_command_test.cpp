// `pelorin extract` run by a user without privileges on an image of a tree
// with device nodes and set-user-id programs of other owners: each entry it
// cannot make is named on a line of its own and left out, everything else is
// written, and the exit status says that some entries were not; with
// --strict it stops at the first. An attribute the user may not set fails
// the extract naming the entry and the attribute.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_tree.h"
#include "tests/tools/command_runner.h"
#include "tests/tools/image_tree_check.h"

namespace pelorin_test {
namespace {

namespace fs = std::filesystem;

// nobody: no privileges, in no group of the tree's.
constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class ExtractCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the tree's devices and owners need root to make";
    // The work folder is the user's to write in; the image only to read.
    ASSERT_EQ(::chmod(work_.Path().c_str(), 0755), 0);
    work_.MakeDirectory("tree");
    work_.MakeDirectory("tree/dir");
    work_.WriteFile("tree/dir/plain", "plain data");
    work_.WriteFile("tree/other-owner", "owned by 1234");
    ASSERT_EQ(::chown(work_.Path("tree/other-owner").c_str(), 1234, 1234), 0);
    work_.WriteFile("tree/set-user-id", "runs as root", 04755);
    work_.WriteFile("tree/set-group-id", "runs as group 0", 02755);
    ASSERT_EQ(::mknod(work_.Path("tree/dir/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(::mknod(work_.Path("tree/loop").c_str(), S_IFBLK | 0660, makedev(7, 200)), 0);
    ASSERT_EQ(::link(work_.Path("tree/dir/null").c_str(), work_.Path("tree/null-again").c_str()), 0);
    ASSERT_EQ(::mkfifo(work_.Path("tree/fifo").c_str(), 0644), 0);
    work_.Symlink("dir/plain", "tree/link");
    ASSERT_EQ(RunAs(0, 0, Pelorin({"create", "-q", image(), work_.Path("tree")})).status, 0);
    work_.MakeDirectory("out", 0755);
    ASSERT_EQ(::chown(work_.Path("out").c_str(), kUser, kGroup), 0);
  }

  std::string image() const { return work_.Path("tree.zarn"); }
  fs::path destination() const { return work_.Path("out/dest"); }

  test_support::TempTree work_;
};

const char kPrivilege[] = ": 0x80070522 A required privilege is not held by the client.";

TEST_F(ExtractCommandTest, EntriesThatNeedPrivilegesAreNamedAndLeftOutAndTheRestIsWritten) {
  const CommandRun run = RunAs(kUser, kGroup, Pelorin({"extract", "-q", image(), destination().string()}));
  EXPECT_EQ(run.status, 1) << run.output;
  const std::string dest = destination().string();
  const std::vector<std::string> expected = {
      "pelorin: extract " + image() + ": " + dest + "/dir/null: character device 1,3" + kPrivilege,
      "pelorin: extract " + image() + ": " + dest + "/loop: block device 7,200" + kPrivilege,
      "pelorin: extract " + image() + ": " + dest + "/null-again: character device 1,3" + kPrivilege,
      "pelorin: extract " + image() + ": " + dest + "/set-group-id: set-group-id file of group 0" + kPrivilege,
      "pelorin: extract " + image() + ": " + dest + "/set-user-id: set-user-id file of user 0" + kPrivilege,
      "pelorin: extract " + image() + ": 5 entries not extracted (they need privileges), everything else is",
  };
  std::vector<std::string> lines = Lines(run.output);
  std::sort(lines.begin(), lines.end() - (lines.empty() ? 0 : 1));
  EXPECT_EQ(lines, expected);
  for (const char* missing : {"dir/null", "loop", "null-again", "set-group-id", "set-user-id"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(destination() / missing))) << missing;
  }
  EXPECT_EQ(Bytes(destination() / "dir" / "plain"), "plain data");
  EXPECT_EQ(Bytes(destination() / "other-owner"), "owned by 1234");
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(destination() / "fifo")));
  EXPECT_EQ(fs::read_symlink(destination() / "link"), "dir/plain");
  struct stat st{};
  ASSERT_EQ(::lstat((destination() / "other-owner").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser) << "the user's own, as tar makes it";
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(TemporariesBelow(destination()), std::vector<std::string>{});

  // Run again: what is in place is kept, the same entries are left out.
  const CommandRun again = RunAs(kUser, kGroup, Pelorin({"extract", "-q", image(), destination().string()}));
  EXPECT_EQ(again.status, 1) << again.output;
  EXPECT_EQ(Lines(again.output).size(), expected.size()) << again.output;
}

TEST_F(ExtractCommandTest, StrictStopsAtTheFirstEntryThatNeedsPrivileges) {
  const CommandRun run =
      RunAs(kUser, kGroup, Pelorin({"extract", "-q", "--strict", image(), destination().string()}));
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_EQ(Lines(run.output), std::vector<std::string>{"pelorin: extract " + image() + ": " +
                                                        destination().string() + "/dir/null: character device 1,3" +
                                                        kPrivilege});
  EXPECT_TRUE(fs::is_directory(destination() / "dir")) << "what came before it is written";
  EXPECT_FALSE(fs::exists(fs::symlink_status(destination() / "dir" / "null")));
  EXPECT_EQ(TemporariesBelow(destination()), std::vector<std::string>{});
}

// A Linux attribute the user may not set (trusted.* needs CAP_SYS_ADMIN)
// fails the extract on a line that names the entry and the attribute, as
// create's line does; the file is not left half-made under its name.
TEST_F(ExtractCommandTest, AnAttributeTheUserMayNotSetIsNamedOnTheFailureLine) {
  work_.MakeDirectory("noted/dir");
  work_.WriteFile("noted/dir/file", "with a note");
  work_.SetXattr("noted/dir/file", "trusted.note", "kept by root");
  const std::string noted = work_.Path("noted.zarn");
  ASSERT_EQ(RunAs(0, 0, Pelorin({"create", "-q", noted, work_.Path("noted")})).status, 0);
  const CommandRun run = RunAs(kUser, kGroup, Pelorin({"extract", "-q", noted, destination().string()}));
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_EQ(Lines(run.output), std::vector<std::string>{"pelorin: extract " + noted + ": " + destination().string() +
                                                        "/dir/file: attribute trusted.note: 0x80070005 Access is "
                                                        "denied."});
  EXPECT_FALSE(fs::exists(fs::symlink_status(destination() / "dir" / "file")));
  EXPECT_EQ(TemporariesBelow(destination()), std::vector<std::string>{});
}

}  // namespace
}  // namespace pelorin_test
