// The kernel object behind a file handle of CreateFileW.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/file_attributes.h"
#include "platform/linux/handle.h"
#include "platform/linux/ntfs_xattrs.h"
#include "platform/linux/unique_fd.h"

namespace os::lnx {

class FileObject : public KernelObject {
 public:
  UniqueFd parent;   // O_PATH: the directory that holds the entry
  std::string name;  // the entry's name in `parent`
  UniqueFd fd;       // readable for an opened file or directory, else O_PATH
  bool readable = false;
  mode_t type = 0;   // S_IFMT bits at the open
  uint64_t device = 0;
  uint64_t inode = 0;
  // The statx at the open: owner, group, mode and link count, which the
  // questions after the open take from here; sizes and times are asked anew.
  struct statx atOpen {};

  // A named stream: its bytes, read at the open, and the read position.
  bool isStream = false;
  std::vector<uint8_t> streamData;
  uint64_t streamPosition = 0;

  // The next entry of an NtQueryEaFile scan.
  size_t eaCursor = 0;

  XattrTarget Xattrs() const { return TargetForFd(fd.get(), device, inode); }

  // A fresh statx of the entry: 0 or an errno.
  int Stat(struct statx* st) const { return StatEntry(fd.get(), "", st); }

  EntryPlace Place() const {
    return EntryPlace{Xattrs(), parent.get(), name, readable ? fd.get() : -1};
  }

  // Whether the entry carries Windows metadata (asked once).
  int CarriesNtfs(bool* carries) {
    if (!carriesNtfs_) {
      bool value = false;
      if (int err = CarriesNtfsMetadata(Xattrs(), &value)) return err;
      carriesNtfs_ = value;
    }
    *carries = *carriesNtfs_;
    return 0;
  }

 private:
  std::optional<bool> carriesNtfs_;
};

}  // namespace os::lnx
