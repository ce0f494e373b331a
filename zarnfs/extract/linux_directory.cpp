// A plain Linux directory: each entry as the mount shows it, made real.
// Links, FIFOs, sockets and devices by name; owner and group (as root),
// mode, the Linux attributes and times. Without privileges, what would need
// them is left out.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/errno_codes.h"
#include "zarnfs/extract/destination.h"
#include "zarnfs/format/errors.h"

namespace zarnfs::extract {
namespace {

std::string DeviceText(const LinuxView& view) {
  return std::string(S_ISCHR(view.mode) ? "character device " : "block device ") + std::to_string(view.major) +
         "," + std::to_string(view.minor);
}

bool InGroup(gid_t group) {
  if (group == ::getegid()) return true;
  std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
  const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
  return count > 0 && std::find(groups.begin(), groups.begin() + count, group) != groups.begin() + count;
}

class LinuxDirectory final : public Destination {
 public:
  LinuxDirectory(const ImageReader& reader, bool root) : reader_(reader), root_(root) {}

  ExtractTarget target() const override { return ExtractTarget::kLinux; }
  bool ownersGiven() const override { return root_; }

  HRESULT Plan(const EntryInfo& info, PlannedEntry* entry) override {
    entry->info = info;
    HRESULT hr = ViewEntry(reader_, info, &entry->view);
    if (FAILED(hr)) return hr;
    const LinuxView& view = entry->view;
    entry->streamsLeftOut = true;
    entry->type = view.mode & S_IFMT;
    entry->mtime = view.mtime;
    if (entry->type == S_IFDIR) {
      entry->kind = PlannedEntry::Kind::kDirectory;
      return S_OK;
    }
    // A link is never entered, so entries beneath one have no place (the
    // root is the destination itself, entered whatever it is).
    if (entry->type == S_IFLNK && info.childCount != 0 && info.recordId != reader_.RootId()) {
      return kInvalidReparseData;
    }
    if (S_ISCHR(view.mode) || S_ISBLK(view.mode)) entry->what = DeviceText(view);
    std::string privileged = PrivilegeNeeded(view);
    if (!privileged.empty()) {
      entry->kind = PlannedEntry::Kind::kSkipped;
      entry->what = std::move(privileged);
      return S_OK;
    }
    entry->kind = entry->type == S_IFREG ? PlannedEntry::Kind::kFile : PlannedEntry::Kind::kByName;
    return S_OK;
  }

  HRESULT MakeByName(int at, const std::string& name, const PlannedEntry& entry) override {
    const LinuxView& view = entry.view;
    const int rc = entry.type == S_IFLNK
                       ? ::symlinkat(view.linkTarget->c_str(), at, name.c_str())
                       : ::mknodat(at, name.c_str(), entry.type | 0600, makedev(view.major, view.minor));
    if (rc == 0) return S_OK;
    const HRESULT hr = codes::HresultFromErrno(errno);
    // A device only a privileged process may make.
    if (hr == kAccessDenied && (S_ISCHR(entry.type) || S_ISBLK(entry.type))) return kPrivilegeNotHeld;
    return hr;
  }

  // Owner and group (as root), mode, the Linux attributes and times; through
  // the descriptor when the entry is open (a file or directory), else by name
  // without following it.
  HRESULT ApplyMetadata(const EntryPlace& place, const PlannedEntry& entry, WriteTotals* totals,
                        std::string* failedAttribute) const override {
    const LinuxView& view = entry.view;
    const int fd = place.fd;
    const char* name = place.name.c_str();
    if (root_ && view.owner) {
      const int rc = fd >= 0 ? ::fchown(fd, view.owner->uid, view.owner->gid)
                             : ::fchownat(place.at, name, view.owner->uid, view.owner->gid, AT_SYMLINK_NOFOLLOW);
      if (rc != 0) return codes::HresultFromErrno(errno);
    }
    if (!S_ISLNK(view.mode)) {
      // After the owner: chown clears set-user-id and set-group-id.
      const mode_t mode = view.mode & 07777;
      const int rc = fd >= 0 ? ::fchmod(fd, mode) : ::fchmodat(place.at, name, mode, AT_SYMLINK_NOFOLLOW);
      if (rc != 0) return codes::HresultFromErrno(errno);
    }
    HRESULT hr = WriteAttributes(place, entry.info, totals, failedAttribute);
    if (FAILED(hr)) return hr;
    const struct timespec times[2] = {view.atime, view.mtime};
    const int rc = fd >= 0 ? ::futimens(fd, times) : ::utimensat(place.at, name, times, AT_SYMLINK_NOFOLLOW);
    return rc == 0 ? S_OK : codes::HresultFromErrno(errno);
  }

 private:
  // What about the entry needs privileges this process lacks, or "": a
  // device, or a set-user-id or set-group-id file whose owner or group it
  // cannot give (made its own, it would run as the extracting user).
  std::string PrivilegeNeeded(const LinuxView& view) const {
    if (root_) return {};
    if (S_ISCHR(view.mode) || S_ISBLK(view.mode)) return DeviceText(view);
    if (S_ISDIR(view.mode) || !view.owner) return {};
    if ((view.mode & S_ISUID) != 0 && view.owner->uid != ::geteuid()) {
      return "set-user-id file of user " + std::to_string(view.owner->uid);
    }
    if ((view.mode & S_ISGID) != 0 && !InGroup(view.owner->gid)) {
      return "set-group-id file of group " + std::to_string(view.owner->gid);
    }
    return {};
  }

  // The entry's Linux attributes as the mount shows them: every one its Linux
  // metadata holds, byte for byte (the POSIX ACLs, capabilities, trusted.*,
  // security.*, user.*), else user.* from its EAs. After the owner and mode:
  // chown clears security.capability, and an ACL sets the mode's group bits
  // to its mask, as the source had them. An entry that is not open (a link, a
  // device) takes them through its /proc path, never followed; the EAs of an
  // older image are left out there, as Linux keeps user.* on files and
  // directories only.
  HRESULT WriteAttributes(const EntryPlace& place, const EntryInfo& info, WriteTotals* totals,
                          std::string* failedAttribute) const {
    if (info.linuxMetadataSize == 0 && info.eaBufferSize == 0) return S_OK;
    std::vector<NtfsAttribute> attributes;
    HRESULT hr = CollectLinuxAttributes(reader_, info.recordId, nullptr, &attributes);
    if (FAILED(hr)) return hr;
    const bool open = place.fd >= 0;
    const std::string path = open ? std::string() : "/proc/self/fd/" + std::to_string(place.at) + "/" + place.name;
    for (const NtfsAttribute& attribute : attributes) {
      if (!open && info.linuxMetadataSize == 0) {
        ++totals->easLeftOut;
        continue;
      }
      const int rc = open ? ::fsetxattr(place.fd, attribute.name.c_str(), attribute.value.data(),
                                        attribute.value.size(), 0)
                          : ::lsetxattr(path.c_str(), attribute.name.c_str(), attribute.value.data(),
                                        attribute.value.size(), 0);
      if (rc != 0) {
        const HRESULT failure = codes::HresultFromErrno(errno);
        *failedAttribute = attribute.name;
        return failure;
      }
    }
    return S_OK;
  }

  const ImageReader& reader_;
  const bool root_;
};

}  // namespace

std::unique_ptr<Destination> MakeLinuxDirectory(const ImageReader& reader, bool root) {
  return std::make_unique<LinuxDirectory>(reader, root);
}

}  // namespace zarnfs::extract
