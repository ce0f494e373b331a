/*
 * Turns the Windows metadata of an entry into what Linux shows: owner and mode from a security
 * descriptor, a link target from reparse data, a timespec from a FILETIME, and the byte forms of
 * the NTFS extended attributes. The functions share no state, and the layout helpers do the
 * parsing of the binary structures. Where a descriptor or link cannot be expressed in full, the
 * result is nullopt rather than a partial answer, which leaves the fallback to the caller.
 */
#include "zarnfs/mount/entry_view.h"

#include "platform/layout/ea.h"
#include "platform/layout/ntfs_xattrs.h"
#include "platform/layout/reparse.h"

namespace zarnfs {
namespace {

// Mode bits from the DACL's allow ACEs for owner, group and Everyone;
// inherit-only ACEs say nothing about the entry itself.
std::optional<uint32_t> ModeFromDacl(layout::Bytes descriptor, uint32_t daclOffset, const layout::Sid& owner,
                                     const layout::Sid& group) {
  layout::AclView acl;
  std::vector<layout::AceView> aces;
  if (!layout::ReadAcl(descriptor, daclOffset, &acl) || !layout::ReadAces(descriptor, acl, &aces)) {
    return std::nullopt;
  }
  const layout::Sid everyone = layout::EveryoneSid();
  uint32_t mode = 0;
  for (const layout::AceView& ace : aces) {
    // Deny ACEs are skipped too, so the mode shows what is granted, not what remains after
    // denials.
    if (ace.type != layout::kAccessAllowedAceType || (ace.flags & layout::kInheritOnlyAce) != 0) continue;
    uint32_t mask = 0;
    layout::Sid who;
    if (!layout::ReadAccessAce(descriptor, ace, &mask, &who)) return std::nullopt;
    const uint32_t bits = layout::PermissionsFromMask(mask);
    // Separate ifs, because one SID may be both owner and group and then fills both places. Bits 6
    // for the owner, 4 for the group and 4 for Everyone give 0644.
    if (who == owner) mode |= bits << 6;
    if (who == group) mode |= bits << 3;
    if (who == everyone) mode |= bits;
  }
  return mode;
}

// UTF-16LE bytes to UTF-8 with '\' turned into '/'; false on a bad surrogate.
bool LinuxPathFromUtf16(const uint8_t* data, size_t bytes, std::string* out) {
  out->clear();
  size_t units = bytes / 2;
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = static_cast<uint32_t>(data[2 * i] | (data[2 * i + 1] << 8));
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units) return false;
      uint32_t low = static_cast<uint32_t>(data[2 * i + 2] | (data[2 * i + 3] << 8));
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // Each surrogate carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // extra ++i steps over the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    if (c == 0) return false;  // a NUL cannot be part of a Linux path
    if (c == '\\') c = '/';
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (c >> 18)));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

// 1970-01-01 in 100-nanosecond ticks since 1601; it is a whole number of seconds, so dividing it
// by the ticks per second loses nothing.
constexpr int64_t kFiletimeUnixEpoch = 116444736000000000LL;
constexpr int64_t kFiletimeTicksPerSecond = 10000000LL;

}  // namespace

// All or nothing: both SIDs must map to Unix ids and a DACL must be there to give a mode. A
// descriptor with only an owner that maps yields nullopt.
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
  // The length test above leaves at least two characters here, so rest[0] and rest[1] exist.
  const std::string rest = path.substr(4);
  const char drive = rest[0];
  const bool letter = (drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z');
  if (letter && rest[1] == ':' && (rest.size() == 2 || rest[2] == '/')) {
    return "/mnt/" + std::string(1, static_cast<char>(drive | 0x20)) + rest.substr(2);
  }
  if (rest.size() > 4 && (rest.compare(0, 4, "UNC/") == 0 || rest.compare(0, 4, "unc/") == 0)) {
    // "//?/UNC/server/share" becomes "//server/share".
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
  // UTF-16 units take two bytes; the converter would silently drop an odd last byte, so such a
  // name is refused here.
  if (name.empty() || name.size() % 2 != 0) return std::nullopt;
  std::string target;
  if (!LinuxPathFromUtf16(name.data(), name.size(), &target)) return std::nullopt;
  return LinuxFormOfWindowsPath(target);
}

// The epoch is subtracted in seconds, not ticks, so that no int64_t input can overflow.
struct timespec TimespecFromFiletime(int64_t filetime) {
  // Whole seconds relative to 1970, rounded towards minus infinity so that
  // the nanoseconds stay in [0, 1e9).
  int64_t sinceEpoch = filetime / kFiletimeTicksPerSecond -
                       kFiletimeUnixEpoch / kFiletimeTicksPerSecond;
  int64_t ticks = filetime % kFiletimeTicksPerSecond;
  // C++ division truncates towards zero, so a negative filetime leaves a negative remainder. For
  // -1, ticks becomes 9999999 and the second moves back by one, giving 999999900 nanoseconds.
  if (ticks < 0) {
    ticks += kFiletimeTicksPerSecond;
    sinceEpoch -= 1;
  }
  struct timespec ts{};
  ts.tv_sec = static_cast<time_t>(sinceEpoch);
  ts.tv_nsec = static_cast<long>(ticks * 100);
  return ts;
}

// An empty list returns false with *ntfsEa untouched.
bool NtfsEaFromFullEa(const std::vector<uint8_t>& fullEa, std::vector<uint8_t>* ntfsEa) {
  if (fullEa.empty()) return false;
  return layout::ConvertEaChain(fullEa, layout::EaForm::kFullEaInformation, layout::EaForm::kNtfsRecords, ntfsEa);
}

std::vector<uint8_t> NtfsAttrib(uint32_t attributes) {
  std::vector<uint8_t> out;
  layout::Append(&out, layout::NtfsAttrib{attributes});
  return out;
}

// Last write comes before last access. All four are int64_t, so a swapped pair would still
// compile.
std::vector<uint8_t> NtfsTimes(int64_t creation, int64_t lastWrite, int64_t lastAccess,
                               int64_t change) {
  std::vector<uint8_t> out;
  layout::Append(&out, layout::NtfsTimes{creation, lastWrite, lastAccess, change});
  return out;
}

}  // namespace zarnfs
