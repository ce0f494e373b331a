// A small tree in a temporary folder for the file stand-in tests, and a
// reader that supplies the system.ntfs_* attributes that real Linux file
// systems refuse to store.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/linux/ntfs_xattrs.h"
#include "platform/wide.h"

namespace files_test {

class TestTree {
 public:
  TestTree();
  ~TestTree();
  TestTree(const TestTree&) = delete;
  TestTree& operator=(const TestTree&) = delete;

  // Linux path of `relative` inside the tree ("" for the tree itself).
  std::string Path(const std::string& relative = "") const;
  // The same in Windows form: '\' separators, starting at the root with '\'.
  WideString WinPath(const std::string& relative = "") const;

  void WriteFile(const std::string& relative, const std::string& data, mode_t mode = 0644) const;
  void MakeDirectory(const std::string& relative, mode_t mode = 0755) const;
  void Symlink(const std::string& target, const std::string& relative) const;
  void HardLink(const std::string& existing, const std::string& relative) const;
  void SetXattr(const std::string& relative, const std::string& name, const std::string& value) const;

 private:
  std::string root_;
};

// Windows form of a Linux absolute path.
WideString WinPathOf(const std::string& linuxPath);
std::string Narrow(WideStringView text);

// While alive, answers system.ntfs_* for the files given to Set (by inode)
// and forwards everything else to the real reader. Other names given to Set
// are added to what the file really has (values too large for ext4).
class FakeNtfsAttributes {
 public:
  FakeNtfsAttributes();
  ~FakeNtfsAttributes();
  void Set(const std::string& linuxPath, const std::string& name, const std::vector<uint8_t>& value);

 private:
  os::lnx::XattrReader saved_;
};

std::vector<uint8_t> Bytes(std::initializer_list<int> values);
std::vector<uint8_t> U32(uint32_t value);
std::vector<uint8_t> U64(uint64_t value);
void Append(std::vector<uint8_t>* out, const std::vector<uint8_t>& more);

}  // namespace files_test
