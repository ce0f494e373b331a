/*
 * Stands in for the process-wide attribute reader while an object lives, so a test can give real
 * files attributes their file system would not hold. Set stores values by device and inode. Get
 * tries them before the saved reader, while List asks the saved reader first and then adds names.
 * Each destructor puts back what its constructor found, so nested objects must be destroyed in
 * reverse order.
 */
#include "tests/support/fake_ntfs_attributes.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace test_support {
namespace {

// The reader in use: the reader's calls carry no context of their own.
FakeNtfsAttributes* g_current = nullptr;

bool IsNtfsName(const std::string& name) { return name.rfind("system.ntfs_", 0) == 0; }

}  // namespace

FakeNtfsAttributes::FakeNtfsAttributes() : saved_(os::lnx::CurrentXattrReader()), previous_(g_current) {
  g_current = this;
  os::lnx::SetXattrReader({&Get, &List});
}

FakeNtfsAttributes::~FakeNtfsAttributes() {
  os::lnx::SetXattrReader(saved_);
  g_current = previous_;
}

void FakeNtfsAttributes::Set(const std::string& linuxPath, const std::string& name,
                             const std::vector<uint8_t>& value) {
  // lstat keys a symbolic link by its own inode, not its target's. The path must already exist;
  // otherwise the assertion leaves Set with nothing stored.
  struct stat st {};
  ASSERT_EQ(::lstat(linuxPath.c_str(), &st), 0) << linuxPath;
  injected_[{st.st_dev, st.st_ino}][name] = value;
}

const FakeNtfsAttributes::Values* FakeNtfsAttributes::Find(const os::lnx::XattrTarget& target) const {
  auto file = injected_.find({target.device, target.inode});
  return file == injected_.end() ? nullptr : &file->second;
}

int FakeNtfsAttributes::Get(const os::lnx::XattrTarget& target, const char* name,
                            std::vector<uint8_t>* value) {
  const FakeNtfsAttributes& self = *g_current;
  if (const Values* values = self.Find(target)) {
    auto attribute = values->find(name);
    if (attribute != values->end()) {
      *value = attribute->second;
      return 0;
    }
    if (IsNtfsName(name)) return ENODATA;
  }
  return self.saved_.get(target, name, value);
}

// The names the entry has, then the injected ones that listxattr would show.
int FakeNtfsAttributes::List(const os::lnx::XattrTarget& target, std::vector<std::string>* names) {
  const FakeNtfsAttributes& self = *g_current;
  // An error from the saved reader ends the call before any injected name is added.
  if (int err = self.saved_.list(target, names)) return err;
  if (const Values* values = self.Find(target)) {
    for (const auto& [name, value] : *values) {
      if (!IsNtfsName(name)) names->push_back(name);
    }
  }
  return 0;
}

}  // namespace test_support
