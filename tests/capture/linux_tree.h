// Linux-only fixtures for capturing real entries: a tree in a temporary
// folder, a folder for images, and the system.ntfs_* attributes that Linux
// file systems refuse to store, supplied through the platform's reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/ntfs_xattrs.h"
#include "platform/wide.h"

namespace capture_test {

class LinuxTree {
 public:
  LinuxTree();
  ~LinuxTree();
  LinuxTree(const LinuxTree&) = delete;
  LinuxTree& operator=(const LinuxTree&) = delete;

  // Linux path of `relative` inside the tree ("" for the tree itself).
  std::string Path(const std::string& relative = "") const;
  // The tree in Windows form: '\' separators from the root.
  WideString WinRoot() const;

  void WriteFile(const std::string& relative, const std::string& data) const;
  void MakeDirectory(const std::string& relative) const;
  void Symlink(const std::string& target, const std::string& relative) const;
  void SetXattr(const std::string& relative, const std::string& name,
                const std::string& value) const;
  // Sets the last access and last write times (seconds, nanoseconds).
  void SetTimes(const std::string& relative, int64_t accessSeconds, int64_t writeSeconds,
                long nanoseconds) const;

  struct Times {
    int64_t lastAccess, lastWrite, change;  // FILETIME values
  };
  Times TimesOf(const std::string& relative) const;

 private:
  std::string root_;
};

// While alive, answers system.ntfs_* for the entries given to Set and
// forwards every other name to the real reader.
class FakeNtfsAttributes {
 public:
  FakeNtfsAttributes();
  ~FakeNtfsAttributes();
  FakeNtfsAttributes(const FakeNtfsAttributes&) = delete;
  FakeNtfsAttributes& operator=(const FakeNtfsAttributes&) = delete;

  void Set(const std::string& linuxPath, const std::string& name,
           const std::vector<uint8_t>& value);

 private:
  os::lnx::XattrReader saved_;
};

WideString WinPathOf(const std::string& linuxPath);

}  // namespace capture_test
