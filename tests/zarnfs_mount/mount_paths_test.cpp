// Where volumes are mounted, how image paths arrive, and the server's ready
// pipe as the mounting side sees it.
#include "zarnfs/mount/mount_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits.h>
#include <unistd.h>

#include "zarnfs/mount/ready_pipe.h"
#include "zarnfs/serving.h"

namespace zarnfs {
namespace {

// Restores one environment variable when the test ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::string old_;
  // Tells a variable that was unset from one that was set to an empty string, which old_ alone
  // cannot.
  bool had_ = false;
};

TEST(MountRoot, TheEnvironmentOverridesTheUsersDefault) {
  {
    ScopedEnv root("ZARNFS_MOUNT_ROOT", "/tmp/somewhere");
    EXPECT_EQ(MountRoot(), "/tmp/somewhere");
  }
  // Unset rather than left alone, since the variable may be set in the environment the tests run
  // in.
  ScopedEnv noRoot("ZARNFS_MOUNT_ROOT", nullptr);
  ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/4242");
  // Root does not use XDG_RUNTIME_DIR, so the expected path depends on who runs the test.
  EXPECT_EQ(MountRoot(), geteuid() == 0 ? "/run/zarnfs" : "/run/user/4242/zarnfs");
}

TEST(PathsOfVolume, NameTheMountPointAfterTheBracedUpperCaseGuid) {
  // The first two bytes of Data4 form the fourth group, 293A, and the other six form the last one.
  GUID guid{0xA1B2C3D4, 0xE5F6, 0x0718, {0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90}};
  VolumePaths paths = PathsOfVolume("/r", guid);
  EXPECT_EQ(paths.mountPoint, "/r/{A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90}");
  EXPECT_EQ(paths.record, "/r/.{A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90}.pid");
  EXPECT_EQ(paths.log, "/r/.{A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90}.log");
}

TEST(NativeImagePath, TakesTheStoresPathForm) {
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  struct Case {
    std::u16string directory, name;
    std::string path;
  };
  // Either separator works, a trailing one is not doubled, a path without a leading separator is
  // taken from the working directory, and names come out as UTF-8.
  const Case cases[] = {
      {u"\\tmp\\images", u"a.zarn", "/tmp/images/a.zarn"},
      {u"/tmp/images/", u"a.zarn", "/tmp/images/a.zarn"},
      {u"\\tmp\\images\\", u"a.zarn", "/tmp/images/a.zarn"},
      {u"\\", u"a.zarn", "/a.zarn"},
      {u"rel\\dir", u"a.zarn", std::string(cwd) + "/rel/dir/a.zarn"},
      {u"\\tmp\\\u00e9t\u00e9", u"\u20ac.zarn", "/tmp/\u00e9t\u00e9/\u20ac.zarn"},
  };
  for (const Case& c : cases) {
    std::string path;
    ASSERT_TRUE(NativeImagePath(c.directory.c_str(), c.name.c_str(), &path)) << c.path;
    EXPECT_EQ(path, c.path);
  }
  // A low surrogate without its high half is not valid UTF-16, so there is no UTF-8 path to
  // return.
  std::u16string lone(1, char16_t(0xDC00));
  std::string path;
  EXPECT_FALSE(NativeImagePath(u"\\tmp", lone.c_str(), &path));
}

TEST(AwaitServer, TellsAServerThatDiedFromOneThatHangs) {
  struct Case {
    bool sendPid, sendResult, closeEarly;
    HRESULT result;
    pid_t pid;
  };
  const Case cases[] = {
      {true, true, false, 0, 4321},
      {true, true, false, static_cast<HRESULT>(0x80070570u), 4321},  // the server's own failure
      {true, false, true, static_cast<HRESULT>(0x8007001Fu), 4321},  // died after starting
      {false, false, true, static_cast<HRESULT>(0x8007001Fu), 0},    // died at once
      {true, false, false, static_cast<HRESULT>(0x800705B4u), 4321},  // never answers
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    if (c.sendPid) SendPid(fds[1], c.pid);
    if (c.sendResult) {
      SendResult(fds[1], c.result);  // closes it
    } else if (c.closeEarly) {
      close(fds[1]);
    }
    // Starts at neither 0 nor 4321, so the check below shows that AwaitServer stored the pid, even
    // the 0 of a server that sent none.
    pid_t pid = -1;
    EXPECT_EQ(AwaitServer(fds[0], 50, &pid), c.result) << "case " << i;
    EXPECT_EQ(pid, c.pid) << "case " << i;
    close(fds[0]);
    // In the case that never answers, the write end stays open until here; closing it earlier
    // would give the reader an end of file, which is the case of a server that died.
    if (!c.sendResult && !c.closeEarly) close(fds[1]);
  }
}

}  // namespace
}  // namespace zarnfs
