// A temporary image directory and mount root for one test, and the helpers
// that read a mounted volume back.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/types.h"
#include "tests/support/temp_folder.h"
#include "tests/zarnfs_mount/test_images.h"

namespace zarnfs::testing {

class MountTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The store's path form of the image directory: '\' then the Linux path.
  std::u16string StoreDirectory() const;
  HRESULT Mount(const std::string& imageName, const GUID& volume);
  HRESULT Dismount(const GUID& volume);
  std::string MountPoint(const GUID& volume) const;
  pid_t ServerPid(const GUID& volume) const;

  std::optional<test_support::TempFolder> images_;
  std::string imageDirectory_;  // images_'s path
  // Made and removed by the fixture itself: only an empty root goes, so
  // that no removal walks into a mount left behind.
  std::string mountRoot_;
  std::vector<GUID> mounted_;  // dismounted in TearDown when a test left them
};

GUID NewGuid();
bool ProcessAlive(pid_t pid);  // running, not a zombie
bool ReadFile(const std::string& path, std::vector<uint8_t>* data);
// getxattr through the size query, then the value.
bool GetXattr(const std::string& path, const char* name, std::vector<uint8_t>* value);
std::vector<std::string> ListXattr(const std::string& path);
std::vector<std::string> ListDirectory(const std::string& path);
bool IsMountedAt(const std::string& path);

}  // namespace zarnfs::testing
