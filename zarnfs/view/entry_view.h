// How one image entry looks on Linux: its type, owner, mode, times, symbolic
// link target, its name and its Windows metadata as ntfs-3g's extended
// attributes. The mount shows entries this way and extract writes them so.
// Everything here reads image bytes, so every length is checked: a damaged
// field gives "nothing" or false, never a read out of bounds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ctime>

#include "platform/layout/ntfs_xattrs.h"
#include "platform/layout/security_descriptor.h"
#include "zarnfs/reader.h"

namespace zarnfs {

// Owner, group and permission bits (0777 part) taken from a descriptor made
// from a Linux file: owner S-1-22-1-uid, group S-1-22-2-gid, allow ACEs for
// owner, group and Everyone. nullopt when the descriptor is not of that form.
std::optional<layout::UnixOwnership> OwnershipFromDescriptor(const std::vector<uint8_t>& descriptor);

// The target of a symbolic link (0xA000000C) or mount point (0xA0000003)
// reparse buffer in Linux form: '\' becomes '/', and an NT path to a drive
// or share as LinuxFormOfWindowsPath gives it. nullopt for other tags and
// for damaged buffers.
std::optional<std::string> LinkTargetFromReparse(const std::vector<uint8_t>& reparse);

// A Windows path with '/' for '\': the NT path of a drive (\??\C:\x or
// \\?\C:\x) becomes "/mnt/c/x" and that of a share (\??\UNC\server\x)
// "//server/x", as WSL shows Windows drives and shares; any other path stays
// as it is.
std::string LinuxFormOfWindowsPath(const std::string& path);

// What a record is on Linux besides a file, directory or symbolic link: a
// FIFO, socket or device, as WSL keeps them (a reparse tag; the device number
// in the EA $LXDEV) or as ntfs-3g does (an Interix system file); an Interix
// symbolic link; and, from WSL's $LXMOD, mode bits a descriptor cannot carry.
struct SpecialView {
  uint32_t type = 0;  // S_IFIFO, S_IFSOCK, S_IFCHR, S_IFBLK or S_IFLNK; 0 when none
  uint32_t major = 0;
  uint32_t minor = 0;
  std::optional<std::string> linkTarget;  // an Interix symbolic link's
  std::optional<uint32_t> mode;           // $LXMOD: the whole st_mode
};

// The file type of a WSL special file's reparse tag; 0 for other tags.
uint32_t TypeOfWslTag(uint32_t tag);

// $LXMOD and $LXDEV from a FILE_FULL_EA_INFORMATION chain, into `view`
// (a damaged chain or value adds nothing).
void AddWslEas(const std::vector<uint8_t>& fullEa, SpecialView* view);

// Whether a record with these attribute bits may be an Interix file: a
// system file that is no reparse point and no directory.
bool MayBeInterix(uint32_t attributes);

// The Interix kind of a system file's data, into `view`; false when the
// data is of no such kind.
bool AddInterix(const std::vector<uint8_t>& data, SpecialView* view);

// The Linux name of an image name, when there is one that leads back to it
// (a lone surrogate, or a trailing '.' that NTFS may hold, has none), as the
// Linux platform layer captures names (platform/linux_names.h).
bool LinuxNameOf(WideStringView imageName, std::string* out);

// What an entry is on Linux: the file type and permission bits of st_mode,
// owner and group when its descriptor names a Unix user and group, the
// device number, the symbolic link target, and the three times Linux keeps.
struct LinuxView {
  uint32_t mode = 0;  // S_IFMT | 07777
  std::optional<layout::UnixOwnership> owner;  // uid, gid (mode is in `mode`)
  uint32_t major = 0;
  uint32_t minor = 0;
  std::optional<std::string> linkTarget;
  uint64_t size = 0;  // of the data a regular file shows; a link's target length
  uint32_t linkCount = 1;  // names of the record; a record no directory names still has one
  struct timespec mtime{};
  struct timespec atime{};
  struct timespec ctime{};
};

// The view of the record `info` describes, reading its descriptor, reparse
// data, EAs and (for a possible Interix file) its data from `reader`. A
// record with Linux metadata takes its mode, owner, group and device number
// from there, as they were read (the type stays the record's where the two
// disagree, as only a damaged image has them).
HRESULT ViewEntry(const ImageReader& reader, const EntryInfo& info, LinuxView* view);

// One extended attribute of ntfs-3g's form (LINUX-METADATA section 1): its
// name and value, or for user.NAME the named stream to read the value from.
struct NtfsAttribute {
  std::string name;
  std::vector<uint8_t> value;  // not filled for a named stream
  WideString streamName;       // set for user.NAME
  uint64_t streamSize = 0;
  bool isStream = false;
};

// The attributes of a record (only `onlyName` when it is not null): every
// system.ntfs_* the record has and user.NAME for each named stream with a
// Linux name. A damaged EA chain is left out and reported in
// `*eaChainDamaged` (may be null).
HRESULT CollectNtfsAttributes(const ImageReader& reader, uint32_t recordId, const char* onlyName,
                              std::vector<NtfsAttribute>* out, bool* eaChainDamaged);

// The Linux extended attributes of a record (only `onlyName` when it is not
// null): every one of its Linux metadata, name and value as they were read;
// for a record without Linux metadata and without named streams (a plain
// Linux file captured before images kept Linux metadata), user.NAME for each
// of its EAs but WSL's own. A damaged EA chain adds nothing.
HRESULT CollectLinuxAttributes(const ImageReader& reader, uint32_t recordId, const char* onlyName,
                               std::vector<NtfsAttribute>* out);

}  // namespace zarnfs
