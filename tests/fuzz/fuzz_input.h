// The input of the store's fuzz harnesses: an image file and, after it, the
// data file it uses. Layout: u32 image length, the image's bytes, the data
// file's bytes (possibly none). The data file is stored under the id of the
// image's first pack entry, so that a mutated image still finds it.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "format.h"
#include "platform/wide.h"

namespace zarnfs_fuzz {

namespace fs = std::filesystem;

inline WideString Wide(const fs::path& p) { return p.u16string(); }

inline void WriteFile(const fs::path& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// A fresh folder for this process holding the input as DIR/img and
// DIR/zarnfs.data/<id>.zpk.
inline fs::path LayOut(const uint8_t* data, size_t size) {
  static const fs::path dir = fs::temp_directory_path() / ("zarnfs-fuzz-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "zarnfs.data");
  uint32_t imageLength = 0;
  if (size >= 4) std::memcpy(&imageLength, data, 4);
  data += size >= 4 ? 4 : size;
  size -= size >= 4 ? 4 : size;
  if (imageLength > size) imageLength = static_cast<uint32_t>(size);
  WriteFile(dir / "img", data, imageLength);
  const uint8_t* pack = data + imageLength;
  const size_t packSize = size - imageLength;
  zarnfs::ImageHeader header;
  if (packSize > 0 && imageLength >= sizeof header) {
    std::memcpy(&header, data, sizeof header);
    const uint64_t at = header.sections[zarnfs::kSectionPacks].offset;
    if (at <= imageLength && imageLength - at >= 16) {
      static const char kHex[] = "0123456789abcdef";
      std::string name;
      for (size_t i = 0; i < 16; ++i) {
        name.push_back(kHex[data[at + i] >> 4]);
        name.push_back(kHex[data[at + i] & 15]);
      }
      WriteFile(dir / "zarnfs.data" / (name + ".zpk"), pack, packSize);
    }
  }
  return dir;
}

}  // namespace zarnfs_fuzz
