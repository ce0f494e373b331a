// The kernel object behind a file handle of CreateFileW.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/file_attributes.h"
#include "platform/linux/handle.h"
#include "platform/linux/ntfs_xattrs.h"
#include "platform/linux/shared_fd.h"

namespace os::lnx {

class FileObject : public KernelObject {
 public:
  SharedFd parent;   // O_PATH: the directory that holds the entry
  std::string name;  // the entry's name in `parent`
  UniqueFd fd;       // readable for an opened file, readable or O_PATH for a directory, else O_PATH
  bool readable = false;  // a regular file whose data `fd` reads
  bool pathOnly = true;   // `fd` is O_PATH
  mode_t type = 0;   // S_IFMT bits at the open
  uint64_t device = 0;
  uint64_t inode = 0;
  // The statx at the open, which every question about the entry after the
  // open takes its answer from.
  struct statx atOpen {};

  // A named stream, or the data that ntfs-3g keeps for its own symbolic
  // links, devices, FIFOs and sockets (Interix files): its bytes, read at the
  // open, and the read position.
  bool isStream = false;
  std::vector<uint8_t> streamData;
  uint64_t streamPosition = 0;

  // The next entry of an NtQueryEaFile scan.
  size_t eaCursor = 0;

  // The entry's Linux metadata (platform/layout/linux_metadata.h), made on
  // the first GetLinuxMetadata; empty when it has none.
  std::optional<std::vector<uint8_t>> linuxMetadata;

  XattrTarget Xattrs() const { return TargetForFd(fd.get(), !pathOnly, device, inode); }

  EntryPlace Place() const {
    return EntryPlace{Xattrs(), parent ? parent->get() : -1, name, readable ? fd.get() : -1};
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

  // Every attribute name that listxattr gives for the entry (listed once:
  // the EAs, the named streams and whether there are POSIX ACLs all come
  // from the one list).
  int ListedNames(const std::vector<std::string>** names) {
    if (!listedNames_) {
      std::vector<std::string> all;
      if (int err = ListAllNames(Xattrs(), &all)) return err;
      listedNames_ = std::move(all);
    }
    *names = &*listedNames_;
    return 0;
  }

  // The value of a listed attribute (read once: the EAs and the Linux
  // metadata both take the user.* ones): 0, or an errno (ENODATA when it
  // went away since it was listed).
  int Value(const std::string& name, const std::vector<uint8_t>** value) {
    auto it = values_.find(name);
    if (it == values_.end()) {
      std::vector<uint8_t> read;
      if (int err = CurrentXattrReader().get(Xattrs(), name.c_str(), &read)) return err;
      it = values_.emplace(name, std::move(read)).first;
    }
    *value = &it->second;
    return 0;
  }

 private:
  std::optional<bool> carriesNtfs_;
  std::optional<std::vector<std::string>> listedNames_;
  std::map<std::string, std::vector<uint8_t>> values_;
};

}  // namespace os::lnx
