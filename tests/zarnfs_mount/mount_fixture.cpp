/*
 * Gives each test its own image directory and mount root, mounts volumes there, and reads back
 * what the kernel and the server's side files show. SetUp points ZARNFS_MOUNT_ROOT at the fresh
 * root before a test mounts anything, and MountPoint and ServerPid build their paths from that
 * same root. Mount and Dismount keep mounted_ in step with the volumes a test holds, so that
 * TearDown can dismount what is left. The reading helpers answer failure with false or an empty
 * list and leave the asserting to the test.
 */
#include "tests/zarnfs_mount/mount_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/wide.h"
#include "zarnfs/mount_names.h"
#include "zarnfs/zarnfs.h"

namespace zarnfs::testing {

void MountTest::SetUp() {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
  images_.emplace("zarnfs-images");
  imageDirectory_ = images_->path().string();
  mountRoot_ = test_support::MakeTempFolder("zarnfs-mounts").string();
  ASSERT_FALSE(imageDirectory_.empty());
  ASSERT_FALSE(mountRoot_.empty());
  setenv("ZARNFS_MOUNT_ROOT", mountRoot_.c_str(), 1);
}

// Runs after a skipped SetUp as well; mounted_ and mountRoot_ are still empty then, so there is
// nothing to undo.
void MountTest::TearDown() {
  // Dismounting comes first, while the images the volumes were mounted from still exist.
  for (const GUID& volume : mounted_) ZarnDismountImage(&volume);
  images_.reset();
  // Only an empty root goes: never walk into a mount left behind.
  if (!mountRoot_.empty()) {
    DIR* dir = opendir(mountRoot_.c_str());
    if (dir != nullptr) {
      while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        // Takes the dot files beside the mount points, such as .{GUID}.pid. A mount point left
        // behind stays, and rmdir then fails on the root that is not empty.
        if (name.size() > 0 && name[0] == '.' && name != "." && name != "..") {
          unlink((mountRoot_ + "/" + name).c_str());
        }
      }
      closedir(dir);
    }
    rmdir(mountRoot_.c_str());
  }
}

std::u16string MountTest::StoreDirectory() const {
  std::u16string wide;
  os::Utf8ToWide(imageDirectory_, &wide);
  for (char16_t& c : wide) {
    if (c == u'/') c = u'\\';
  }
  return wide;
}

HRESULT MountTest::Mount(const std::string& imageName, const GUID& volume) {
  std::u16string name;
  os::Utf8ToWide(imageName, &name);
  HRESULT hr = ZarnMountImage(StoreDirectory().c_str(), name.c_str(), 0, &volume);
  if (hr >= 0) mounted_.push_back(volume);
  return hr;
}

HRESULT MountTest::Dismount(const GUID& volume) {
  HRESULT hr = ZarnDismountImage(&volume);
  if (hr >= 0) {
    std::erase_if(mounted_, [&](const GUID& g) { return GuidToText(g) == GuidToText(volume); });
  }
  return hr;
}

std::string MountTest::MountPoint(const GUID& volume) const {
  return mountRoot_ + "/" + GuidToText(volume);
}

// Yields 0 when the record is missing or holds no number, which ProcessAlive takes as not running.
pid_t MountTest::ServerPid(const GUID& volume) const {
  std::ifstream in(mountRoot_ + "/." + GuidToText(volume) + ".pid");
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

GUID NewGuid() {
  std::random_device random;
  GUID guid{};
  guid.Data1 = random();
  guid.Data2 = static_cast<uint16_t>(random());
  guid.Data3 = static_cast<uint16_t>(random());
  for (uint8_t& b : guid.Data4) b = static_cast<uint8_t>(random());
  return guid;
}

bool ProcessAlive(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The command name in parentheses may itself contain ')', so the last one counts: in "12 (a) b)
  // Z 1" the state Z stands two characters after it.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool ReadFile(const std::string& path, std::vector<uint8_t>* data) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  data->clear();
  uint8_t buffer[65536];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0) data->insert(data->end(), buffer, buffer + n);
  close(fd);
  // A read error ends the loop with -1, so a partly read file is not reported as success.
  return n == 0;
}

bool GetXattr(const std::string& path, const char* name, std::vector<uint8_t>* value) {
  ssize_t size = lgetxattr(path.c_str(), name, nullptr, 0);
  if (size < 0) return false;
  value->assign(static_cast<size_t>(size), 0);
  ssize_t got = lgetxattr(path.c_str(), name, value->data(), value->size());
  return got == size;
}

std::vector<std::string> ListXattr(const std::string& path) {
  std::vector<std::string> names;
  ssize_t size = llistxattr(path.c_str(), nullptr, 0);
  if (size <= 0) return names;
  std::vector<char> buffer(static_cast<size_t>(size));
  size = llistxattr(path.c_str(), buffer.data(), buffer.size());
  // The names lie end to end, each with its NUL: "a" and "bc" take 5 bytes and start at 0 and 2.
  for (ssize_t at = 0; at < size;) {
    std::string name(buffer.data() + at);
    at += static_cast<ssize_t>(name.size()) + 1;
    names.push_back(name);
  }
  return names;
}

std::vector<std::string> ListDirectory(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) names.push_back(entry->d_name);
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool IsMountedAt(const std::string& path) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    // The spaces on both sides keep /r/a from matching a line for /r/ab.
    if (line.find(" " + path + " ") != std::string::npos) return true;
  }
  return false;
}

}  // namespace zarnfs::testing
