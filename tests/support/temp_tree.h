// A tree in a fresh temporary folder (TempFolder, owner only), removed with
// everything in it when the fixture goes (Linux).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/wide.h"
#include "tests/support/temp_folder.h"

namespace test_support {

class TempTree {
 public:
  TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // Linux path of `relative` inside the tree ("" for the tree itself).
  std::string Path(const std::string& relative = "") const;
  // The same in Windows form: '\' separators, starting at the root with '\'.
  WideString WinPath(const std::string& relative = "") const;

  void WriteFile(const std::string& relative, const std::string& data, mode_t mode = 0644) const;
  // Makes the missing folders on the way too; `mode` is that of the last.
  void MakeDirectory(const std::string& relative, mode_t mode = 0755) const;
  void Symlink(const std::string& target, const std::string& relative) const;
  void HardLink(const std::string& existing, const std::string& relative) const;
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
  TempFolder folder_;
  std::string root_;
};

// Windows form of a Linux absolute path.
WideString WinPathOf(const std::string& linuxPath);

}  // namespace test_support
