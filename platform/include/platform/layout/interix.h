// ntfs-3g's own symbolic links, devices, FIFOs and sockets (Interix files):
// system files (FILE_ATTRIBUTE_SYSTEM) without reparse data whose data says
// what they are:
// - a symbolic link: "IntxLNK\1" and the target, UTF-16LE;
// - a character or block device: "IntxCHR\0" or "IntxBLK\0", then u64 major
//   and u64 minor;
// - a FIFO: no data; a socket: one byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/layout/bytes.h"

namespace layout {

inline constexpr size_t kInterixMagicSize = 8;
inline constexpr uint8_t kInterixSymlinkMagic[kInterixMagicSize] = {'I', 'n', 't', 'x', 'L', 'N', 'K', 1};
inline constexpr uint8_t kInterixCharMagic[kInterixMagicSize] = {'I', 'n', 't', 'x', 'C', 'H', 'R', 0};
inline constexpr uint8_t kInterixBlockMagic[kInterixMagicSize] = {'I', 'n', 't', 'x', 'B', 'L', 'K', 0};
inline constexpr size_t kInterixSocketSize = 1;

struct InterixDevice {
  uint8_t Magic[kInterixMagicSize];
  uint64_t Major;
  uint64_t Minor;
};
static_assert(offsetof(InterixDevice, Magic) == 0);
static_assert(offsetof(InterixDevice, Major) == 8);
static_assert(offsetof(InterixDevice, Minor) == 16);
static_assert(sizeof(InterixDevice) == 24);

enum class InterixKind { kNone, kSymlink, kCharDevice, kBlockDevice, kFifo, kSocket };

struct InterixView {
  InterixKind kind = InterixKind::kNone;
  Bytes target;  // a symbolic link's target, UTF-16LE
  uint64_t major = 0;
  uint64_t minor = 0;
};

inline std::vector<uint8_t> BuildInterixSymlink(std::u16string_view target) {
  std::vector<uint8_t> out;
  AppendBytes(&out, kInterixSymlinkMagic, kInterixMagicSize);
  for (char16_t unit : target) Append(&out, static_cast<uint16_t>(unit));
  return out;
}

inline std::vector<uint8_t> BuildInterixDevice(bool character, uint64_t major, uint64_t minor) {
  InterixDevice device{};
  std::memcpy(device.Magic, character ? kInterixCharMagic : kInterixBlockMagic, kInterixMagicSize);
  device.Major = major;
  device.Minor = minor;
  std::vector<uint8_t> out;
  Append(&out, device);
  return out;
}

inline std::vector<uint8_t> BuildInterixSocket() { return std::vector<uint8_t>(kInterixSocketSize, 0); }

// What the data of a system file says it is; kNone for data of no Interix
// kind (a symbolic link's target must be whole UTF-16 units).
inline InterixView ReadInterix(Bytes data) {
  InterixView view;
  if (data.empty()) {
    view.kind = InterixKind::kFifo;
  } else if (data.size() == kInterixSocketSize) {
    view.kind = InterixKind::kSocket;
  } else if (data.size() >= kInterixMagicSize &&
             std::memcmp(data.data(), kInterixSymlinkMagic, kInterixMagicSize) == 0) {
    if ((data.size() - kInterixMagicSize) % 2 == 0) {
      view.kind = InterixKind::kSymlink;
      view.target = data.subspan(kInterixMagicSize);
    }
  } else if (InterixDevice device; data.size() == sizeof(device) && Load(data, 0, &device)) {
    if (std::memcmp(device.Magic, kInterixCharMagic, kInterixMagicSize) == 0) {
      view.kind = InterixKind::kCharDevice;
    } else if (std::memcmp(device.Magic, kInterixBlockMagic, kInterixMagicSize) == 0) {
      view.kind = InterixKind::kBlockDevice;
    }
    if (view.kind != InterixKind::kNone) {
      view.major = device.Major;
      view.minor = device.Minor;
    }
  }
  return view;
}

// The longest data of an Interix file worth reading to tell its kind: a
// symbolic link's magic and a target of PATH_MAX units.
inline constexpr size_t kInterixLongest = kInterixMagicSize + 2 * 4096;

}  // namespace layout
