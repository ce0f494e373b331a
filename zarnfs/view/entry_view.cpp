/*
 * Turns a record read through ImageReader into what Linux shows: mode, owner, size, device number,
 * link target, times and extended attributes. ViewEntry builds its result in layers where a later
 * source overrides an earlier one: reparse data and special-file marks, the Windows attributes,
 * the descriptor's permissions, $LXMOD, and last the Linux metadata. The two Collect functions
 * append a record's attributes to the caller's vector and can be asked for a single name. No state
 * is kept between calls. A failed read from the reader is returned as its HRESULT, while bytes
 * that do not parse leave out what they would have given.
 */
#include "zarnfs/view/entry_view.h"

#include <sys/stat.h>

#include <cstring>

#include "platform/layout/ea.h"
#include "platform/layout/interix.h"
#include "platform/layout/linux_metadata.h"
#include "platform/layout/ntfs_xattrs.h"
#include "platform/layout/reparse.h"
#include "platform/linux_names.h"

namespace zarnfs {
namespace {

// Mode bits from the DACL's allow ACEs for owner, group and Everyone; the
// group bits are the mask's where the NULL SID carries one, as the mode of a
// file with a POSIX ACL shows its mask. Deny ACEs only keep a class from
// rights another class has, and inherit-only ACEs say nothing about the
// entry itself.
std::optional<uint32_t> ModeFromDacl(layout::Bytes descriptor, uint32_t daclOffset, const layout::Sid& owner,
                                     const layout::Sid& group) {
  layout::AclView acl;
  std::vector<layout::AceView> aces;
  if (!layout::ReadAcl(descriptor, daclOffset, &acl) || !layout::ReadAces(descriptor, acl, &aces)) {
    return std::nullopt;
  }
  const layout::Sid everyone = layout::EveryoneSid();
  const layout::Sid aclMask = layout::NullSid();
  uint32_t mode = 0;
  std::optional<uint32_t> maskBits;
  for (const layout::AceView& ace : aces) {
    if (ace.type != layout::kAccessAllowedAceType || (ace.flags & layout::kInheritOnlyAce) != 0) continue;
    uint32_t mask = 0;
    layout::Sid who;
    if (!layout::ReadAccessAce(descriptor, ace, &mask, &who)) return std::nullopt;
    const uint32_t bits = layout::PermissionsFromMask(mask);
    // These are separate tests, not a chain, because one SID may be both owner and group. Bits 6
    // for the owner, 4 for the group and 4 for Everyone add up to 0644. Several ACEs for one SID
    // are joined.
    if (who == owner) mode |= bits << 6;
    if (who == group) mode |= bits << 3;
    if (who == everyone) mode |= bits;
    // An optional, because a mask that grants nothing is different from no mask: the first clears
    // the group bits below, the second leaves them alone.
    if (who == aclMask) maskBits = maskBits.value_or(0) | bits;
  }
  // Replaces the group bits and leaves the others: 0674 with mask bits 4 becomes 0644.
  if (maskBits) mode = (mode & ~0070u) | *maskBits << 3;
  return mode;
}

// UTF-16LE bytes to a Linux path: '\\' becomes '/' and each name its Linux
// form (platform/linux_names.h), as the capture wrote it; false for a NUL or
// a unit with no Linux form.
bool LinuxPathFromUtf16(const uint8_t* data, size_t bytes, std::string* out) {
  // Copied into a WideString first, since the bytes come from inside a buffer and need not be
  // aligned for WCHAR. An odd last byte would be dropped; LinkTargetFromReparse refuses such
  // lengths before it calls this.
  WideString path(bytes / 2, WCHAR(0));
  std::memcpy(path.data(), data, path.size() * sizeof(WCHAR));
  if (path.find(WCHAR(0)) != WideString::npos) return false;  // a NUL cannot be part of a Linux path
  return os::LinuxPathFromWindows(path, out);
}

constexpr uint32_t kFileAttributeReadonly = 0x1;
constexpr uint32_t kFileAttributeDirectory = 0x10;

// A FIFO, socket or device as WSL or ntfs-3g keeps it, an Interix symbolic
// link, and $LXMOD's mode bits. Only a system file small enough to be an
// Interix file has its data read.
HRESULT ViewSpecial(const ImageReader& reader, const EntryInfo& info, SpecialView* special) {
  special->type = TypeOfWslTag(info.reparseTag);
  HRESULT hr;
  if (info.eaBufferSize != 0) {
    std::vector<uint8_t> ea;
    if ((hr = reader.GetExtendedAttributes(info.recordId, &ea)) < 0) return hr;
    AddWslEas(ea, special);
  }
  // The size limit also bounds the buffer allocated below, as info.size comes from the image.
  if (MayBeInterix(info.attributes) && info.size <= layout::kInterixLongest) {
    std::vector<uint8_t> data(static_cast<size_t>(info.size));
    size_t got = 0;
    if ((hr = reader.ReadData(info.recordId, 0, data.data(), data.size(), &got)) < 0) return hr;
    // Cut to what was read, so that ReadInterix does not take the zero fill for file data.
    data.resize(got);
    AddInterix(data, special);
  }
  return 0;
}

// Mode, owner, group and device number from the record's Linux metadata,
// over what the Windows fields gave.
HRESULT ApplyLinuxMetadata(const ImageReader& reader, const EntryInfo& info, LinuxView* view) {
  std::vector<uint8_t> metadata;
  HRESULT hr = reader.GetLinuxMetadata(info.recordId, &metadata);
  if (hr < 0) return hr;
  layout::LinuxMetadataHeader header{};
  // Metadata too short for its header changes nothing: the view from the Windows fields stands.
  if (!layout::Load(layout::Bytes(metadata), 0, &header)) return 0;
  const uint32_t type = header.mode & S_IFMT;
  const bool directory = info.isDirectory || (info.attributes & kFileAttributeDirectory) != 0;
  // The metadata's type is taken only if the record can carry it. Directory must match directory,
  // a link needs a target already found in the reparse or Interix data, and the type must be one
  // of the seven Linux has. S_IFREG on a directory record, for one, does not fit.
  const bool fits = (type == S_IFDIR) == directory && (type != S_IFLNK || view->linkTarget) &&
                    (type == S_IFREG || type == S_IFDIR || type == S_IFLNK || type == S_IFIFO ||
                     type == S_IFSOCK || type == S_IFCHR || type == S_IFBLK);
  // Owner and group do not depend on the file type, so they are taken even when the type is
  // refused.
  view->owner = layout::UnixOwnership{header.uid, header.gid, header.mode & 0777};
  if (!fits) {
    // Keeps the record's type and takes only the permission and set-id bits; a link keeps its
    // 0777.
    if (!view->linkTarget) view->mode = (view->mode & S_IFMT) | (header.mode & 07777);
    return 0;
  }
  view->mode = header.mode & (S_IFMT | 07777);
  // Set anew because the type may have changed: a record first seen as a regular file of 20 bytes
  // has size 0 once the metadata makes it a FIFO. The link case can use linkTarget because a type
  // that fits has one.
  view->size = type == S_IFREG ? info.size : type == S_IFLNK ? view->linkTarget->size() : 0;
  // A target found in the reparse data must go when the metadata says the entry is no link, or
  // mode and target would contradict each other.
  if (type != S_IFLNK) view->linkTarget.reset();
  view->major = type == S_IFCHR || type == S_IFBLK ? header.deviceMajor : 0;
  view->minor = type == S_IFCHR || type == S_IFBLK ? header.deviceMinor : 0;
  return 0;
}

}  // namespace

// All or nothing: owner, group and DACL must each be readable and the two SIDs must be of the Unix
// form. An ordinary Windows account's SID has no Unix id, so ViewEntry then leaves the owner empty
// and keeps the mode it got from the attributes. An offset of 0 in the descriptor means that the
// part is absent.
std::optional<layout::UnixOwnership> OwnershipFromDescriptor(const std::vector<uint8_t>& descriptor) {
  const layout::Bytes bytes(descriptor);
  layout::DescriptorParts parts;
  if (!layout::ReadSelfRelativeDescriptor(bytes, &parts) || parts.owner == 0 || parts.group == 0) {
    return std::nullopt;
  }
  layout::Sid owner;
  layout::Sid group;
  if (!layout::ReadSid(bytes, parts.owner, bytes.size(), &owner) ||
      !layout::ReadSid(bytes, parts.group, bytes.size(), &group)) {
    return std::nullopt;
  }
  const std::optional<uint32_t> uid = layout::UnixIdOf(owner, layout::kUnixUserKind);
  const std::optional<uint32_t> gid = layout::UnixIdOf(group, layout::kUnixGroupKind);
  if (!uid || !gid) return std::nullopt;
  // Without a DACL there are no ACEs to take a mode from, so uid and gid are given up too.
  if ((parts.control & layout::kSeDaclPresent) == 0 || parts.dacl == 0) return std::nullopt;
  const std::optional<uint32_t> mode = ModeFromDacl(bytes, parts.dacl, owner, group);
  if (!mode) return std::nullopt;
  return layout::UnixOwnership{*uid, *gid, *mode};
}

std::string LinuxFormOfWindowsPath(const std::string& path) {
  // An NT prefix (\??\ or \\?\, its '\' turned into '/') and then a drive
  // or UNC: Windows paths, shown where WSL shows drives and shares.
  if (path.size() < 6 || (path.compare(0, 4, "/?\?/") != 0 && path.compare(0, 4, "//?/") != 0)) {
    return path;
  }
  const std::string rest = path.substr(4);
  const char drive = rest[0];
  const bool letter = (drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z');
  // "C:/x" gives "/mnt/c/x" and a bare "C:" gives "/mnt/c"; "C:x" does not match. Setting bit 0x20
  // makes an ASCII letter lower case.
  if (letter && rest[1] == ':' && (rest.size() == 2 || rest[2] == '/')) {
    return "/mnt/" + std::string(1, static_cast<char>(drive | 0x20)) + rest.substr(2);
  }
  // Something must follow "UNC/", and only the all-upper and all-lower spellings are known.
  if (rest.size() > 4 && (rest.compare(0, 4, "UNC/") == 0 || rest.compare(0, 4, "unc/") == 0)) {
    return "//" + rest.substr(4);
  }
  return path;
}

std::optional<std::string> LinkTargetFromReparse(const std::vector<uint8_t>& reparse) {
  layout::LinkReparseView link;
  if (!layout::ReadLinkReparse(reparse, &link)) return std::nullopt;
  // The stored path Windows follows is the substitute name; an empty one
  // leaves the print name.
  const layout::Bytes name = link.substituteName.empty() ? link.printName : link.substituteName;
  // A name in UTF-16 has an even number of bytes; an odd count means damage.
  if (name.empty() || name.size() % 2 != 0) return std::nullopt;
  std::string target;
  if (!LinuxPathFromUtf16(name.data(), name.size(), &target)) return std::nullopt;
  return LinuxFormOfWindowsPath(target);
}

// Symbolic links and mount points also give 0 here, as does a record without a tag;
// LinkTargetFromReparse deals with links.
uint32_t TypeOfWslTag(uint32_t tag) {
  switch (tag) {
    case layout::kReparseTagLxFifo: return S_IFIFO;
    case layout::kReparseTagAfUnix: return S_IFSOCK;
    case layout::kReparseTagLxCharDevice: return S_IFCHR;
    case layout::kReparseTagLxBlockDevice: return S_IFBLK;
    default: return 0;
  }
}

void AddWslEas(const std::vector<uint8_t>& fullEa, SpecialView* view) {
  layout::EaIterator entries(fullEa, layout::EaForm::kFullEaInformation);
  layout::EaView entry;
  // A value counts only if its size is exactly that of its type. Should a name occur twice, the
  // later value wins. The device number is stored whatever the type is; ViewEntry uses it only for
  // character and block devices.
  while (entries.Next(&entry)) {
    if (entry.name == layout::kLxModEaName) {
      uint32_t mode = 0;
      if (entry.value.size() == sizeof(mode) && layout::Load(entry.value, 0, &mode)) view->mode = mode;
    } else if (entry.name == layout::kLxDevEaName) {
      layout::LxDeviceNumber device;
      if (entry.value.size() == sizeof(device) && layout::Load(entry.value, 0, &device)) {
        view->major = device.Major;
        view->minor = device.Minor;
      }
    }
  }
}

// Attributes 0x24 (system and archive) pass; 0x14 (a system directory) and 0x404 (a system reparse
// point) do not. Refusing reparse points also keeps the Interix type from overriding one that came
// from a WSL tag.
bool MayBeInterix(uint32_t attributes) {
  constexpr uint32_t kSystem = 0x4, kDirectory = 0x10, kReparsePoint = 0x400;
  return (attributes & kSystem) != 0 && (attributes & (kDirectory | kReparsePoint)) == 0;
}

// The view is changed only when the result is true, so ViewSpecial can ignore the result and keep
// what the tag and EAs gave.
bool AddInterix(const std::vector<uint8_t>& data, SpecialView* view) {
  const layout::InterixView interix = layout::ReadInterix(data);
  switch (interix.kind) {
    case layout::InterixKind::kNone:
      return false;
    case layout::InterixKind::kFifo:
      view->type = S_IFIFO;
      return true;
    case layout::InterixKind::kSocket:
      view->type = S_IFSOCK;
      return true;
    case layout::InterixKind::kCharDevice:
    case layout::InterixKind::kBlockDevice:
      view->type = interix.kind == layout::InterixKind::kCharDevice ? S_IFCHR : S_IFBLK;
      view->major = static_cast<uint32_t>(interix.major);
      view->minor = static_cast<uint32_t>(interix.minor);
      return true;
    case layout::InterixKind::kSymlink: {
      // Kept as ntfs-3g writes it: the Linux target, '/' and all.
      WideString target(interix.target.size() / 2, WCHAR(0));
      std::memcpy(target.data(), interix.target.data(), interix.target.size());
      std::string linuxTarget;
      // An empty or unconvertible target makes the file no link, and ViewEntry then shows it as a
      // regular file.
      if (target.empty() || !os::LinuxNameFromWindows(target, &linuxTarget)) return false;
      view->type = S_IFLNK;
      view->linkTarget = std::move(linuxTarget);
      return true;
    }
  }
  return false;
}

// The name is converted there and back, and must come out equal, so that a lookup by the Linux
// name finds the same image name. On false *out may already hold the first conversion and must not
// be used.
bool LinuxNameOf(WideStringView imageName, std::string* out) {
  return os::LinuxNameFromWindows(imageName, out) && os::WindowsNameFromLinux(*out) == imageName;
}

// Expects a new LinuxView: linkTarget, owner, major and minor are written only when the record has
// something for them, so values from an earlier entry would stay.
HRESULT ViewEntry(const ImageReader& reader, const EntryInfo& info, LinuxView* view) {
  HRESULT hr;
  if (info.reparseDataSize != 0) {
    std::vector<uint8_t> reparse;
    if ((hr = reader.GetReparseData(info.recordId, &reparse)) < 0) return hr;
    view->linkTarget = LinkTargetFromReparse(reparse);
  }
  SpecialView special;
  if ((hr = ViewSpecial(reader, info, &special)) < 0) return hr;
  if (special.linkTarget) view->linkTarget = special.linkTarget;
  if (info.securityDescriptorSize != 0) {
    std::vector<uint8_t> descriptor;
    if ((hr = reader.GetSecurityDescriptor(info.recordId, &descriptor)) < 0) return hr;
    view->owner = OwnershipFromDescriptor(descriptor);
  }
  const bool readOnly = (info.attributes & kFileAttributeReadonly) != 0;
  view->size = 0;
  // Tested before the directory case, since a mount point or a link to a directory has the
  // directory attribute too.
  if (view->linkTarget) {
    view->mode = S_IFLNK | 0777;
    view->size = view->linkTarget->size();
  } else if (info.isDirectory || (info.attributes & kFileAttributeDirectory) != 0) {
    view->mode = S_IFDIR | (readOnly ? 0555 : 0755);
  } else if (special.type != 0) {
    view->mode = special.type | (readOnly ? 0444 : 0644);
    if (special.type == S_IFCHR || special.type == S_IFBLK) {
      view->major = special.major;
      view->minor = special.minor;
    }
  } else {
    view->mode = S_IFREG | (readOnly ? 0444 : 0644);
    view->size = info.size;
  }
  // The descriptor's permissions replace the guess from the read-only attribute: a read-only file
  // starts as 0444 and becomes 0644 if its descriptor says so. The type bits stay. $LXMOD follows
  // after this, because the 0777 here would drop its set-id and sticky bits.
  if (view->owner && !view->linkTarget) view->mode = (view->mode & S_IFMT) | (view->owner->mode & 0777);
  // WSL's $LXMOD holds the whole mode, set-user-id, set-group-id and sticky
  // bits included.
  if (special.mode && !view->linkTarget) view->mode = (view->mode & S_IFMT) | (*special.mode & 07777);
  view->linkCount = info.linkCount == 0 ? 1 : info.linkCount;
  // Runs after all other sources, as it overrides their mode and needs the link target they found.
  // It does not touch the times set below.
  if (info.linuxMetadataSize != 0 && (hr = ApplyLinuxMetadata(reader, info, view)) < 0) return hr;
  view->mtime = layout::TimespecFromFiletime(info.lastWriteTime);
  view->atime = layout::TimespecFromFiletime(info.lastAccessTime);
  view->ctime = layout::TimespecFromFiletime(info.changeTime);
  return 0;
}

// Appends to *out without clearing it. *eaChainDamaged is only ever set to true, so the caller
// must set it to false beforehand.
HRESULT CollectNtfsAttributes(const ImageReader& reader, uint32_t recordId, const char* onlyName,
                              std::vector<NtfsAttribute>* out, bool* eaChainDamaged) {
  EntryInfo info;
  HRESULT hr = reader.GetEntry(recordId, &info);
  if (hr < 0) return hr;
  auto wanted = [&](const char* name) { return onlyName == nullptr || std::strcmp(onlyName, name) == 0; };
  // Attributes and times exist for every record, so these two depend only on the name asked for;
  // the others also need the record to have the data.
  if (wanted(layout::kNtfsAttrib)) {
    out->push_back({layout::kNtfsAttrib, layout::NtfsAttribValue(info.attributes), {}, 0, false});
  }
  if (wanted(layout::kNtfsTimes)) {
    out->push_back({layout::kNtfsTimes,
                    layout::NtfsTimesValue(info.creationTime, info.lastWriteTime, info.lastAccessTime,
                                           info.changeTime),
                    {}, 0, false});
  }
  if (info.securityDescriptorSize != 0 && wanted(layout::kNtfsAcl)) {
    NtfsAttribute acl{layout::kNtfsAcl, {}, {}, 0, false};
    hr = reader.GetSecurityDescriptor(recordId, &acl.value);
    if (hr < 0) return hr;
    out->push_back(std::move(acl));
  }
  if (info.eaBufferSize != 0 && wanted(layout::kNtfsEa)) {
    std::vector<uint8_t> fullEa;
    hr = reader.GetExtendedAttributes(recordId, &fullEa);
    if (hr < 0) return hr;
    NtfsAttribute ea{layout::kNtfsEa, {}, {}, 0, false};
    // A chain that cannot be converted does not fail the call: the other attributes are still
    // collected.
    if (layout::NtfsEaFromFullEa(fullEa, &ea.value)) {
      out->push_back(std::move(ea));
    } else if (eaChainDamaged != nullptr) {
      *eaChainDamaged = true;
    }
  }
  if (info.reparseDataSize != 0 && wanted(layout::kNtfsReparseData)) {
    NtfsAttribute reparse{layout::kNtfsReparseData, {}, {}, 0, false};
    hr = reader.GetReparseData(recordId, &reparse.value);
    if (hr < 0) return hr;
    out->push_back(std::move(reparse));
  }
  // The streams are listed only if a user name can be wanted; sizeof less 1 compares the prefix
  // without its closing NUL.
  if (info.streamCount != 0 &&
      (onlyName == nullptr || std::strncmp(onlyName, layout::kUserPrefix, sizeof(layout::kUserPrefix) - 1) == 0)) {
    std::vector<NamedStreamInfo> streams;
    hr = reader.ListStreams(recordId, &streams);
    if (hr < 0) return hr;
    for (NamedStreamInfo& stream : streams) {
      std::string name;
      // A stream whose name does not survive the way to Linux and back is left out, since it could
      // not be found again by that name.
      if (!LinuxNameOf(stream.name, &name)) continue;
      name.insert(0, layout::kUserPrefix);
      if (!wanted(name.c_str())) continue;
      // The value stays empty; the image's own stream name and the size go along so that the
      // caller can read the data with ReadStream.
      out->push_back({std::move(name), {}, std::move(stream.name), stream.size, true});
    }
  }
  return 0;
}

HRESULT CollectLinuxAttributes(const ImageReader& reader, uint32_t recordId, const char* onlyName,
                               std::vector<NtfsAttribute>* out) {
  EntryInfo info;
  HRESULT hr = reader.GetEntry(recordId, &info);
  if (hr < 0) return hr;
  auto wanted = [&](std::string_view name) { return onlyName == nullptr || name == onlyName; };
  // When there is Linux metadata it is the only source: the function returns after it, even if it
  // held no attributes, so the EAs are not shown as well.
  if (info.linuxMetadataSize != 0) {
    std::vector<uint8_t> metadata;
    if ((hr = reader.GetLinuxMetadata(recordId, &metadata)) < 0) return hr;
    layout::LinuxMetadataReader attributes{layout::Bytes(metadata)};
    layout::LinuxAttributeView attribute;
    while (attributes.Next(&attribute)) {
      if (!wanted(attribute.name)) continue;
      out->push_back({std::string(attribute.name), {attribute.value.begin(), attribute.value.end()}, {}, 0, false});
    }
    return 0;
  }
  // From here on the EAs stand in for Linux attributes, which holds only for a record without
  // named streams.
  if (info.eaBufferSize == 0 || info.streamCount != 0) return 0;
  if (onlyName != nullptr && std::strncmp(onlyName, layout::kUserPrefix, sizeof(layout::kUserPrefix) - 1) != 0) {
    return 0;
  }
  std::vector<uint8_t> chain;
  if ((hr = reader.GetExtendedAttributes(recordId, &chain)) < 0) return hr;
  layout::EaIterator entries(chain, layout::EaForm::kFullEaInformation);
  layout::EaView entry;
  while (entries.Next(&entry)) {
    // These two carry the mode and device number that AddWslEas puts into the view, so they are
    // not shown as attributes.
    if (entry.name == layout::kLxModEaName || entry.name == layout::kLxDevEaName) continue;
    std::string name = layout::kUserPrefix + std::string(entry.name);
    // Compared with the prefix in place, as onlyName is a full name such as user.NAME.
    if (!wanted(name)) continue;
    out->push_back({std::move(name), {entry.value.begin(), entry.value.end()}, {}, 0, false});
  }
  return 0;
}

}  // namespace zarnfs
