// Reparse buffers: the header every one starts with, symbolic links and
// mount points, and the tags and EAs of WSL's special files.
//
// A buffer is u32 tag, u16 data length (the bytes after the header), u16
// reserved; a tag without the Microsoft bit has a 16-byte GUID after that,
// and its data follows the GUID. A symbolic link's data is the substitute
// and print names' offsets and lengths (bytes, from the path buffer, without
// a NUL), u32 flags, then the path buffer at 20; a mount point has no flags
// and its path buffer starts at 16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/layout/bytes.h"

namespace layout {

struct ReparseHeader {
  uint32_t ReparseTag;
  uint16_t ReparseDataLength;  // bytes after this header (and the GUID, when there is one)
  uint16_t Reserved;
};
static_assert(offsetof(ReparseHeader, ReparseTag) == 0);
static_assert(offsetof(ReparseHeader, ReparseDataLength) == 4);
static_assert(offsetof(ReparseHeader, Reserved) == 6);
static_assert(sizeof(ReparseHeader) == 8);

// The header of a tag without the Microsoft bit.
struct ReparseGuidHeader {
  ReparseHeader Header;
  uint8_t ReparseGuid[16];
};
static_assert(offsetof(ReparseGuidHeader, ReparseGuid) == 8);
static_assert(sizeof(ReparseGuidHeader) == 24);

// The names' part of a link's data, common to both link kinds.
struct LinkNames {
  uint16_t SubstituteNameOffset;  // from the path buffer
  uint16_t SubstituteNameLength;  // bytes, without a NUL
  uint16_t PrintNameOffset;
  uint16_t PrintNameLength;
};

struct SymbolicLinkReparseHeader {
  ReparseHeader Header;
  LinkNames Names;
  uint32_t Flags;  // kSymlinkFlagRelative for a relative target
};
static_assert(offsetof(SymbolicLinkReparseHeader, Names) + offsetof(LinkNames, SubstituteNameOffset) == 8);
static_assert(offsetof(SymbolicLinkReparseHeader, Names) + offsetof(LinkNames, SubstituteNameLength) == 10);
static_assert(offsetof(SymbolicLinkReparseHeader, Names) + offsetof(LinkNames, PrintNameOffset) == 12);
static_assert(offsetof(SymbolicLinkReparseHeader, Names) + offsetof(LinkNames, PrintNameLength) == 14);
static_assert(offsetof(SymbolicLinkReparseHeader, Flags) == 16);
static_assert(sizeof(SymbolicLinkReparseHeader) == 20);  // the path buffer starts here

struct MountPointReparseHeader {
  ReparseHeader Header;
  LinkNames Names;
};
static_assert(offsetof(MountPointReparseHeader, Names) == 8);
static_assert(sizeof(MountPointReparseHeader) == 16);  // the path buffer starts here

inline constexpr uint32_t kReparseTagMicrosoft = 0x80000000u;
inline constexpr uint32_t kReparseTagDirectory = 0x10000000u;  // the bit IsReparseTagDirectory tests
inline constexpr uint32_t kReparseTagWci = 0x80000018u;        // container placeholders, directories too
inline constexpr uint32_t kReparseTagMountPoint = 0xA0000003u;
inline constexpr uint32_t kReparseTagSymlink = 0xA000000Cu;
inline constexpr uint32_t kSymlinkFlagRelative = 0x00000001;
inline constexpr size_t kMaximumReparseDataBufferSize = 16 * 1024;

// WSL's special files: a reparse buffer of one of these tags with no data
// after its header. A device's number is in the EA $LXDEV; mode bits that a
// descriptor cannot carry are in the EA $LXMOD (the whole st_mode, u32).
inline constexpr uint32_t kReparseTagAfUnix = 0x80000023u;
inline constexpr uint32_t kReparseTagLxFifo = 0x80000024u;
inline constexpr uint32_t kReparseTagLxCharDevice = 0x80000025u;
inline constexpr uint32_t kReparseTagLxBlockDevice = 0x80000026u;
inline constexpr char kLxModEaName[] = "$LXMOD";
inline constexpr char kLxDevEaName[] = "$LXDEV";

// The value of $LXDEV.
struct LxDeviceNumber {
  uint32_t Major;
  uint32_t Minor;
};
static_assert(offsetof(LxDeviceNumber, Major) == 0);
static_assert(offsetof(LxDeviceNumber, Minor) == 4);
static_assert(sizeof(LxDeviceNumber) == 8);

inline bool IsMicrosoftTag(uint32_t tag) { return (tag & kReparseTagMicrosoft) != 0; }

// A buffer whose header and announced data lie inside it.
struct ReparseView {
  uint32_t tag = 0;
  Bytes data;  // the ReparseDataLength bytes after the header (and GUID)
};

// Checks the header (with the GUID for a non-Microsoft tag) and that the
// data it announces lies inside `buffer`; bytes after the data are allowed.
inline bool ReadReparseBuffer(Bytes buffer, ReparseView* view) {
  ReparseHeader header;
  if (!Load(buffer, 0, &header)) return false;
  const size_t dataAt = IsMicrosoftTag(header.ReparseTag) ? sizeof(ReparseHeader) : sizeof(ReparseGuidHeader);
  if (!Fits(buffer.size(), dataAt, header.ReparseDataLength)) return false;
  *view = ReparseView{header.ReparseTag, buffer.subspan(dataAt, header.ReparseDataLength)};
  return true;
}

// A symbolic link or a mount point: its names as UTF-16LE bytes inside the
// buffer.
struct LinkReparseView {
  uint32_t tag = 0;
  uint32_t flags = 0;  // 0 for a mount point
  Bytes substituteName;
  Bytes printName;
};

// Reads a symbolic link or mount point buffer: false for other tags, and for
// a buffer whose path buffer or names do not lie inside the data that the
// header announces, or that data inside `buffer`.
inline bool ReadLinkReparse(Bytes buffer, LinkReparseView* view) {
  ReparseView reparse;
  if (!ReadReparseBuffer(buffer, &reparse)) return false;
  LinkNames names;
  size_t pathBuffer = 0;
  uint32_t flags = 0;
  if (reparse.tag == kReparseTagSymlink) {
    SymbolicLinkReparseHeader header;
    if (!Load(buffer, 0, &header)) return false;
    names = header.Names;
    flags = header.Flags;
    pathBuffer = sizeof(SymbolicLinkReparseHeader);
  } else if (reparse.tag == kReparseTagMountPoint) {
    MountPointReparseHeader header;
    if (!Load(buffer, 0, &header)) return false;
    names = header.Names;
    pathBuffer = sizeof(MountPointReparseHeader);
  } else {
    return false;
  }
  const size_t end = sizeof(ReparseHeader) + reparse.data.size();
  if (end < pathBuffer) return false;
  const Bytes paths = buffer.subspan(pathBuffer, end - pathBuffer);
  if (!Fits(paths.size(), names.SubstituteNameOffset, names.SubstituteNameLength) ||
      !Fits(paths.size(), names.PrintNameOffset, names.PrintNameLength)) {
    return false;
  }
  *view = LinkReparseView{reparse.tag, flags, paths.subspan(names.SubstituteNameOffset, names.SubstituteNameLength),
                          paths.subspan(names.PrintNameOffset, names.PrintNameLength)};
  return true;
}

namespace detail {

inline bool FinishLink(std::vector<uint8_t>* out, size_t headerSize, std::u16string_view substitute,
                       std::u16string_view print, size_t terminator) {
  const size_t substituteBytes = substitute.size() * sizeof(char16_t);
  const size_t printBytes = print.size() * sizeof(char16_t);
  const size_t total = headerSize + substituteBytes + printBytes + 2 * terminator;
  if (total > kMaximumReparseDataBufferSize) return false;
  out->resize(headerSize, 0);
  out->reserve(total);
  AppendBytes(out, substitute.data(), substituteBytes);
  out->resize(out->size() + terminator, 0);
  AppendBytes(out, print.data(), printBytes);
  out->resize(out->size() + terminator, 0);
  return true;
}

inline LinkNames NamesFor(size_t substituteBytes, size_t printBytes, size_t terminator) {
  return LinkNames{0, static_cast<uint16_t>(substituteBytes), static_cast<uint16_t>(substituteBytes + terminator),
                   static_cast<uint16_t>(printBytes)};
}

}  // namespace detail

// A symbolic link buffer: the substitute name, then the print name, no NULs.
// False when it would be over the largest reparse buffer.
inline bool BuildSymlinkReparse(std::u16string_view substitute, std::u16string_view print, uint32_t flags,
                                std::vector<uint8_t>* out) {
  out->clear();
  if (!detail::FinishLink(out, sizeof(SymbolicLinkReparseHeader), substitute, print, 0)) return false;
  SymbolicLinkReparseHeader header{};
  header.Header = {kReparseTagSymlink, static_cast<uint16_t>(out->size() - sizeof(ReparseHeader)), 0};
  header.Names = detail::NamesFor(substitute.size() * sizeof(char16_t), print.size() * sizeof(char16_t), 0);
  header.Flags = flags;
  Store(MutableBytes(*out), 0, header);
  return true;
}

// A mount point buffer: the substitute name and the print name, each followed
// by a NUL that the lengths leave out, as Windows writes them.
inline bool BuildMountPointReparse(std::u16string_view substitute, std::u16string_view print,
                                   std::vector<uint8_t>* out) {
  out->clear();
  constexpr size_t kNul = sizeof(char16_t);
  if (!detail::FinishLink(out, sizeof(MountPointReparseHeader), substitute, print, kNul)) return false;
  MountPointReparseHeader header{};
  header.Header = {kReparseTagMountPoint, static_cast<uint16_t>(out->size() - sizeof(ReparseHeader)), 0};
  header.Names = detail::NamesFor(substitute.size() * sizeof(char16_t), print.size() * sizeof(char16_t), kNul);
  Store(MutableBytes(*out), 0, header);
  return true;
}

// A buffer of `tag` with no data, as WSL's special files have.
inline std::vector<uint8_t> BuildTagOnlyReparse(uint32_t tag) {
  std::vector<uint8_t> out;
  Append(&out, ReparseHeader{tag, 0, 0});
  return out;
}

}  // namespace layout
