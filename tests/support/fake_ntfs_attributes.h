// The system.ntfs_* attributes that Linux file systems refuse to store,
// supplied through the platform's replaceable reader (Linux).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/ntfs_xattrs.h"

namespace test_support {

// While alive, answers for the entries given to Set (by device and inode) and
// forwards everything else to the reader that was in place. A system.ntfs_*
// name that was not set is missing (ENODATA) on those entries; other names
// given to Set are added to what the entry really has (values too large for
// ext4, say). A reader made while another is alive stands in front of it.
class FakeNtfsAttributes {
 public:
  FakeNtfsAttributes();
  ~FakeNtfsAttributes();
  FakeNtfsAttributes(const FakeNtfsAttributes&) = delete;
  FakeNtfsAttributes& operator=(const FakeNtfsAttributes&) = delete;

  void Set(const std::string& linuxPath, const std::string& name,
           const std::vector<uint8_t>& value);

 private:
  using Values = std::map<std::string, std::vector<uint8_t>>;

  static int Get(const os::lnx::XattrTarget& target, const char* name, std::vector<uint8_t>* value);
  static int List(const os::lnx::XattrTarget& target, std::vector<std::string>* names);
  const Values* Find(const os::lnx::XattrTarget& target) const;

  std::map<std::pair<uint64_t, uint64_t>, Values> injected_;
  os::lnx::XattrReader saved_;
  FakeNtfsAttributes* previous_ = nullptr;
};

}  // namespace test_support
