// What the registry test files share: a registry of the test's own with a
// small real tree, the `pelorin` command run against it with the test's own
// cache and a home, runtime folder and credential stores of its own (nothing
// of the user's or the machine's is read or written), and mounts with a
// mount root of their own.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/registry/registry_fixture.h"
#include "tests/support/temp_folder.h"
#include "zarnfs/mount_names.h"

namespace pelorin::registry::test {

namespace fs = std::filesystem;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (LocalRegistry::Binary().empty()) GTEST_SKIP() << "docker-registry is not installed";
    ASSERT_FALSE(root_.empty());
    tree_ = root_ / "tree";
    ASSERT_TRUE(CopySampleTree(tree_, 4u << 20));
    // The commands this test runs see stores of its own, empty (unset, not
    // empty: docker-registry takes REGISTRY_* for its configuration).
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "runtime");
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "DOCKER_CONFIG", "REGISTRY_AUTH_FILE",
                             "PELORIN_REGISTRY_USER", "PELORIN_REGISTRY_PASSWORD", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      unsetenv(name);
    }
  }
  void TearDown() override {
    registry_.Stop();  // before its folder goes with the fixture
  }

  void StartRegistry(const RegistrySetup& setup = {}) {
    ASSERT_TRUE(registry_.Start(root_ / "registry", setup)) << "docker-registry did not come up";
  }
  std::string Ref(const std::string& repository) const { return registry_.host() + "/" + repository; }
  // The folder a push of this test remembers digests and uploads in.
  fs::path PushCache() const { return root_ / "push-cache"; }

  // `pelorin push ARGS...` with the test's own cache unless ARGS name one.
  CommandResult RunPush(std::vector<std::string> args, const std::map<std::string, std::string>& environment = {}) {
    args.insert(args.begin(), "push");
    if (std::find(args.begin(), args.end(), "--cache-dir") == args.end()) {
      args.push_back("--cache-dir");
      args.push_back(PushCache().string());
    }
    return RunPelorin(args, environment);
  }

  // An image of `tree` in `directory`.
  fs::path Build(const fs::path& directory, const std::string& name, const fs::path& tree) {
    fs::create_directories(directory);
    const fs::path image = directory / name;
    const CommandResult made = RunPelorin({"create", "-q", image.string(), tree.string()});
    EXPECT_EQ(made.exitCode, 0) << made.out;
    return image;
  }

  // The largest blob the registry stores: the data file of a one-file image.
  std::string LargestBlob() const {
    std::string largest;
    uintmax_t largestSize = 0;
    for (const std::string& blob : registry_.Blobs()) {
      const uintmax_t size = fs::file_size(registry_.BlobFile(blob));
      if (size > largestSize) {
        largest = blob;
        largestSize = size;
      }
    }
    return largest;
  }

  test_support::TempFolder folder_{"pelorin-registry-test"};
  fs::path root_ = folder_.path();
  fs::path tree_;
  LocalRegistry registry_;
};

inline std::vector<fs::path> DataFiles(const fs::path& directory) {
  std::vector<fs::path> out;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory / "zarnfs.data")) {
    out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every file under `directory` whose name holds `part`.
inline std::vector<fs::path> FilesNamed(const fs::path& directory, const std::string& part) {
  std::vector<fs::path> out;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(directory, error)) {
    if (entry.path().filename().string().find(part) != std::string::npos) out.push_back(entry.path());
  }
  return out;
}

// Makes a self-signed certificate for 127.0.0.1 (and `name`, when given);
// false without openssl.
inline bool MakeCertificate(const fs::path& certificate, const fs::path& key, const std::string& name = "127.0.0.1") {
  const std::string alternative = name == "127.0.0.1" ? "subjectAltName=IP:127.0.0.1" : "subjectAltName=DNS:" + name;
  return RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=" + name,
                     "-addext", alternative, "-keyout", key.string(), "-out", certificate.string()})
             .exitCode == 0;
}

// read() of a whole file: 0, or the errno of the first failure.
inline int ReadWhole(const fs::path& path, std::string* bytes) {
  bytes->clear();
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return errno;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes->append(buffer, static_cast<size_t>(n));
  const int error = n < 0 ? errno : 0;
  close(fd);
  return error;
}

inline std::string FileBytes(const fs::path& path) {
  std::string bytes;
  ReadWhole(path, &bytes);
  return bytes;
}

// Flips the byte at `offset` of the file.
inline void FlipByte(const fs::path& path, uintmax_t offset) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(static_cast<std::streamoff>(offset));
  char c = 0;
  file.get(c);
  file.seekp(static_cast<std::streamoff>(offset));
  file.put(static_cast<char>(c ^ 0x5A));
}

// Mounts straight from the registry: they need root and /dev/fuse. They
// mount under a root of their own, which they ask the product for.
class RegistryMountTest : public RegistryTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
    RegistryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    setenv("ZARNFS_MOUNT_ROOT", (root_ / "mounts").c_str(), 1);
  }
  void TearDown() override {
    for (const std::string& volume : volumes_) RunPelorin({"unmount", volume});
    RegistryTest::TearDown();
  }

  // Pushes an image of the tree as REF.
  void Push(const std::string& ref) {
    const fs::path image = Build(root_ / "local", "doc.zarn", tree_);
    const CommandResult pushed = RunPush({image.string(), ref});
    ASSERT_EQ(pushed.exitCode, 0) << pushed.out;
  }

  // Mounts REF with the test's own cache (root_/CACHE); the mount point, or empty.
  fs::path Mount(const std::string& ref, const std::vector<std::string>& extra = {},
                 const std::string& cache = "cache") {
    std::vector<std::string> args = {"mount", ref, "--cache-dir", (root_ / cache).string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const CommandResult mounted = RunPelorin(args);
    EXPECT_EQ(mounted.exitCode, 0) << mounted.out;
    const size_t space = mounted.out.find(' ');
    if (mounted.exitCode != 0 || space == std::string::npos) return {};
    volumes_.push_back(mounted.out.substr(0, space));
    std::string path = mounted.out.substr(space + 1);
    while (!path.empty() && path.back() == '\n') path.pop_back();
    return path;
  }

  size_t CachedChunks() const {
    size_t count = 0;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root_ / "cache/chunks", error)) {
      if (entry.is_regular_file()) ++count;
    }
    return count;
  }

  // Up to `count` regular files of the tree, not empty, in the walk's order.
  std::vector<fs::path> SomeFiles(size_t count) const {
    std::vector<fs::path> out;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(tree_)) {
      if (entry.is_regular_file() && !entry.is_symlink() && entry.file_size() > 0) {
        out.push_back(entry.path().lexically_relative(tree_));
      }
      if (out.size() == count) break;
    }
    return out;
  }

  // The log of the first volume mounted (or of the one given), where the
  // product keeps it.
  std::string Log(size_t volume = 0) const {
    const std::optional<GUID> guid = zarnfs::GuidFromText(volumes_.at(volume));
    if (!guid) return {};
    std::ifstream log(zarnfs::PathsOfVolume(zarnfs::MountRoot(), *guid).log);
    std::stringstream text;
    text << log.rdbuf();
    return text.str();
  }

  std::vector<std::string> volumes_;
};

}  // namespace pelorin::registry::test
