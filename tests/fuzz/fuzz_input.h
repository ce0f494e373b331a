// The input of the store's fuzz harnesses: an image file and, after it, the
// data file it uses. Layout: u32 image length, the image's bytes, the data
// file's bytes (possibly none). The data file is stored under the id of the
// image's first data file table entry, so that a mutated image still finds it.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <vector>

#include "zarnfs/format/format.h"
#include "zarnfs/format/hash.h"
#include "platform/wide.h"

namespace zarnfs_fuzz {

namespace fs = std::filesystem;

inline WideString Wide(const fs::path& p) { return p.u16string(); }

inline void WriteFile(const fs::path& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline uint32_t VersionOf(const std::vector<uint8_t>& image) {
  uint32_t version = 0;
  if (image.size() >= 12) std::memcpy(&version, image.data() + 8, 4);
  return version;
}

// Where the image lists its first data file.
inline uint64_t FirstDataFileAt(const std::vector<uint8_t>& image) {
  using namespace zarnfs;
  if (VersionOf(image) == kFormatVersion) return sizeof(ImageHeaderV3);
  if (VersionOf(image) == kFormatVersion2) return sizeof(ImageHeaderV2);
  ImageHeader h;
  if (image.size() < sizeof h) return ~0ull;
  std::memcpy(&h, image.data(), sizeof h);
  return h.sections[kSectionDataFiles].offset;
}

// Versions 2 and 3 (`Header`): the hashes of the metadata blocks in the data
// file, the tables' checksum, the file size and the header's checksum.
template <typename Header>
inline void SealBlockVersion(std::vector<uint8_t>* image, const std::vector<uint8_t>& dataFile) {
  using namespace zarnfs;
  Header h;
  if (image->size() < sizeof h) return;
  std::memcpy(&h, image->data(), sizeof h);
  const uint64_t tableAt = sizeof h + uint64_t{h.dataFileCount} * sizeof(DataFileRef);
  for (uint64_t i = 0; i < h.blockCount; ++i) {
    const uint64_t at = tableAt + i * sizeof(ChunkRef);
    if (at > image->size() || image->size() - at < sizeof(ChunkRef)) break;
    ChunkRef block;
    std::memcpy(&block, image->data() + at, sizeof block);
    if (block.dataFile != 0 || block.offset > dataFile.size() || block.length > dataFile.size() - block.offset) continue;
    const Hash128 hash = HashContent(dataFile.data() + block.offset, block.length);
    std::memcpy(block.hash, hash.bytes, sizeof block.hash);
    std::memcpy(image->data() + at, &block, sizeof block);
  }
  h.tablesChecksum = Checksum(image->data() + sizeof h, image->size() - sizeof h);
  h.fileSize = image->size();
  h.checksum = Checksum(&h, offsetof(Header, checksum));
  std::memcpy(image->data(), &h, sizeof h);
}

// Makes the checksums of a mutated input right again, so that the fuzzer
// reaches the structure checks behind them: the data file's header, index
// and footer, the image's sections (version 2: blocks) and header, and the
// image's first data file id (the data file's identity).
inline void SealInput(std::vector<uint8_t>* image, std::vector<uint8_t>* dataFile) {
  using namespace zarnfs;
  if (dataFile->size() >= sizeof(DataFileHeader) + sizeof(DataFileFooter)) {
    DataFileHeader header;
    std::memcpy(&header, dataFile->data(), sizeof header);
    header.checksum = Checksum(&header, offsetof(DataFileHeader, checksum));
    std::memcpy(dataFile->data(), &header, sizeof header);
    DataFileFooter footer;
    const size_t footerAt = dataFile->size() - sizeof footer;
    std::memcpy(&footer, dataFile->data() + footerAt, sizeof footer);
    if (footer.indexOffset <= footerAt) {
      const uint8_t* index = dataFile->data() + footer.indexOffset;
      const size_t indexSize = footerAt - footer.indexOffset;
      footer.indexChecksum = Checksum(index, indexSize);
      footer.checksum = Checksum(&footer, offsetof(DataFileFooter, checksum));
      std::memcpy(dataFile->data() + footerAt, &footer, sizeof footer);
      const Hash128 id = HashContent(index, indexSize);
      const uint64_t at = FirstDataFileAt(*image);
      if (at <= image->size() && image->size() - at >= 16) std::memcpy(image->data() + at, id.bytes, 16);
    }
  }
  if (VersionOf(*image) == kFormatVersion) {
    SealBlockVersion<ImageHeaderV3>(image, *dataFile);
    return;
  }
  if (VersionOf(*image) == kFormatVersion2) {
    SealBlockVersion<ImageHeaderV2>(image, *dataFile);
    return;
  }
  ImageHeader h;
  if (image->size() < sizeof h) return;
  std::memcpy(&h, image->data(), sizeof h);
  for (SectionRef& s : h.sections) {
    if (s.offset <= image->size() && s.size <= image->size() - s.offset) {
      s.checksum = Checksum(image->data() + s.offset, s.size);
    }
  }
  h.fileSize = image->size();
  h.checksum = Checksum(&h, offsetof(ImageHeader, checksum));
  std::memcpy(image->data(), &h, sizeof h);
}

// The folder this process lays its inputs out in.
inline fs::path InputFolder() {
  return fs::temp_directory_path() / ("zarnfs-fuzz-" + std::to_string(getpid()));
}

// A fresh folder for this process holding the input as DIR/img and
// DIR/zarnfs.data/<id>.zpk. With `seal` the checksums are made right first.
inline fs::path LayOut(const uint8_t* data, size_t size, bool seal) {
  static const fs::path dir = InputFolder();
  fs::remove_all(dir);
  fs::create_directories(dir / "zarnfs.data");
  uint32_t imageLength = 0;
  if (size >= 4) std::memcpy(&imageLength, data, 4);
  data += size >= 4 ? 4 : size;
  size -= size >= 4 ? 4 : size;
  if (imageLength > size) imageLength = static_cast<uint32_t>(size);
  std::vector<uint8_t> imageBytes(data, data + imageLength);
  std::vector<uint8_t> dataFileBytes(data + imageLength, data + size);
  if (seal) SealInput(&imageBytes, &dataFileBytes);
  data = imageBytes.data();
  WriteFile(dir / "img", data, imageLength);
  const uint8_t* dataFile = dataFileBytes.data();
  const size_t dataFileSize = dataFileBytes.size();
  if (dataFileSize > 0) {
    const uint64_t at = FirstDataFileAt(imageBytes);
    if (at <= imageLength && imageLength - at >= 16) {
      static const char kHex[] = "0123456789abcdef";
      std::string name;
      for (size_t i = 0; i < 16; ++i) {
        name.push_back(kHex[data[at + i] >> 4]);
        name.push_back(kHex[data[at + i] & 15]);
      }
      WriteFile(dir / "zarnfs.data" / (name + ".zpk"), dataFile, dataFileSize);
    }
  }
  return dir;
}

}  // namespace zarnfs_fuzz
