// An image's metadata taken out of its blocks to be changed and written
// back, for tests that make damaged, hostile or older images.
#pragma once

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "store_fixture.h"
#include "zarnfs/codec/codec.h"
#include "zarnfs/data/data_file.h"
#include "zarnfs/format/format.h"
#include "zarnfs/format/hash.h"
#include "zarnfs/read/image_content.h"

namespace zarnfs_test {

using namespace zarnfs;

// The metadata of an image, to change and write back: its sections are read
// from their blocks; written back, they go into a data file of their own
// with fresh hashes, listed after the image's other data files, under the
// header of `form` (version 2 or 3; `header` holds either in the form of
// version 3, and its version field is written as it is).
struct EditableImage {
  fs::path folder;  // the data folder
  uint32_t form;
  ImageHeaderV3 header;
  std::vector<DataFileRef> dataFiles;
  std::vector<ChunkRef> table;
  std::vector<ChunkRef> chunks;
  std::vector<ExtentRef> extents;
  std::vector<StreamRef> streams;
  std::vector<BlobRef> security;
  std::vector<RecordRef> records;
  std::vector<EntryRef> entries;
  std::vector<BlobRef> lineage;
  std::vector<uint8_t> blobs;
  std::vector<BlobRef> linuxRefs;

  // A block's bytes, its frame decompressed.
  std::vector<uint8_t> SectionBytes(Section s) const {
    std::vector<uint8_t> bytes;
    const SectionBlocks& section = header.sections[s];
    FrameCodec codec;
    for (uint32_t k = 0; k < section.blockCount; ++k) {
      const ChunkRef& block = table[section.firstBlock + k];
      const auto dataFile = ReadWholeFile(folder / os::NarrowForDisplay(DataFileName(dataFiles[block.dataFile])));
      std::vector<uint8_t> frame(block.frameLength);
      EXPECT_EQ(codec.Decompress(static_cast<Codec>(block.codec), dataFile.data() + block.offset,
                                 block.storedLength, frame.data(), block.frameLength),
                S_OK);
      bytes.insert(bytes.end(), frame.begin() + block.frameOffset,
                   frame.begin() + block.frameOffset + block.length);
    }
    return bytes;
  }
  template <typename T>
  void Take(Section s, std::vector<T>* out) {
    const auto bytes = SectionBytes(s);
    out->resize(bytes.size() / sizeof(T));
    if (!bytes.empty()) std::memcpy(out->data(), bytes.data(), bytes.size());
  }
  static ChunkRefV2 Narrow(const ChunkRef& chunk) {
    ChunkRefV2 old = {};
    std::memcpy(old.hash, chunk.hash, sizeof old.hash);
    old.offset = chunk.offset;
    old.length = chunk.length;
    old.dataFile = chunk.dataFile;
    return old;
  }
  EditableImage(const fs::path& dataFolder, const std::vector<uint8_t>& file) : folder(dataFolder) {
    uint32_t version = 0;
    std::memcpy(&version, file.data() + offsetof(ImageHeaderV3, version), sizeof version);
    form = version == kFormatVersion2 ? kFormatVersion2 : kFormatVersion;
    size_t headerSize = sizeof header;
    header = {};
    if (form == kFormatVersion2) {
      ImageHeaderV2 v2;
      std::memcpy(&v2, file.data(), sizeof v2);
      std::memcpy(&header, &v2, offsetof(ImageHeaderV2, sections));
      std::memcpy(header.sections, v2.sections, sizeof v2.sections);
      headerSize = sizeof v2;
    } else {
      std::memcpy(&header, file.data(), sizeof header);
    }
    dataFiles.resize(header.dataFileCount);
    std::memcpy(dataFiles.data(), file.data() + headerSize, dataFiles.size() * sizeof(DataFileRef));
    const uint8_t* tableAt = file.data() + headerSize + dataFiles.size() * sizeof(DataFileRef);
    if (form == kFormatVersion2) {
      std::vector<ChunkRefV2> old(header.blockCount);
      std::memcpy(old.data(), tableAt, old.size() * sizeof(ChunkRefV2));
      for (const ChunkRefV2& block : old) table.push_back(WidenChunkRef(block));
      std::vector<ChunkRefV2> oldChunks;
      Take(kSectionChunks, &oldChunks);
      for (const ChunkRefV2& chunk : oldChunks) chunks.push_back(WidenChunkRef(chunk));
    } else {
      table.resize(header.blockCount);
      std::memcpy(table.data(), tableAt, table.size() * sizeof(ChunkRef));
      Take(kSectionChunks, &chunks);
    }
    Take(kSectionExtents, &extents);
    Take(kSectionStreams, &streams);
    Take(kSectionSecurity, &security);
    Take(kSectionRecords, &records);
    Take(kSectionEntries, &entries);
    Take(kSectionLineage, &lineage);
    Take(kSectionBlobs, &blobs);
    Take(kSectionLinux, &linuxRefs);
  }
  template <typename T>
  void Place(DataFileWriter* dataFile, const std::vector<T>& items, Section s, uint32_t dataFileIndex) {
    SectionBlocks& section = header.sections[s];
    section.size = items.size() * sizeof(T);
    section.count = items.size();
    section.firstBlock = static_cast<uint32_t>(table.size());
    const auto* p = reinterpret_cast<const uint8_t*>(items.data());
    const uint32_t per = BlockBytesOf(sizeof(T));
    for (uint64_t at = 0; at < section.size; at += per) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(per, section.size - at));
      const Hash128 hash = HashContent(p + at, n);
      // Each block a frame of its own, stored as it is, so that its bytes lie
      // in the data file for an attack to change.
      ChunkRef block = {};
      std::memcpy(block.hash, hash.bytes, sizeof block.hash);
      block.length = block.storedLength = block.frameLength = n;
      block.dataFile = dataFileIndex;
      DataFileIndexEntry entry = {};
      std::memcpy(entry.hash, hash.bytes, sizeof entry.hash);
      entry.length = entry.frameLength = n;
      EXPECT_EQ(dataFile->AppendFrame(p + at, n, &entry, 1, &block.offset), S_OK);
      table.push_back(block);
    }
    section.blockCount = static_cast<uint32_t>(table.size() - section.firstBlock);
  }
  // The uncompressed bytes of a chunk of the image.
  std::vector<uint8_t> ChunkBytes(const ChunkRef& chunk) const {
    const auto dataFile = ReadWholeFile(folder / os::NarrowForDisplay(DataFileName(dataFiles[chunk.dataFile])));
    std::vector<uint8_t> frame(chunk.frameLength);
    FrameCodec codec;
    EXPECT_EQ(codec.Decompress(static_cast<Codec>(chunk.codec), dataFile.data() + chunk.offset, chunk.storedLength,
                               frame.data(), chunk.frameLength),
              S_OK);
    return std::vector<uint8_t>(frame.begin() + chunk.frameOffset, frame.begin() + chunk.frameOffset + chunk.length);
  }
  // Version 2 knows only chunks stored whole as they are: a chunk of a
  // shared or compressed frame is stored again, alone, in `dataFile`.
  void StoreChunksWhole(DataFileWriter* dataFile, uint32_t dataFileIndex) {
    for (ChunkRef& chunk : chunks) {
      if (chunk.codec == 0 && chunk.frameOffset == 0 && chunk.frameLength == chunk.length) continue;
      const std::vector<uint8_t> bytes = ChunkBytes(chunk);
      DataFileIndexEntry entry = {};
      std::memcpy(entry.hash, chunk.hash, sizeof entry.hash);
      entry.length = entry.frameLength = chunk.length;
      EXPECT_EQ(dataFile->AppendFrame(bytes.data(), chunk.length, &entry, 1, &chunk.offset), S_OK);
      chunk.storedLength = chunk.frameLength = chunk.length;
      chunk.frameOffset = 0;
      chunk.codec = 0;
      chunk.dataFile = dataFileIndex;
    }
  }
  // Stores the sections in a new data file and makes the tables; Seal then
  // gives the image file's bytes.
  void Layout() {
    DataFileWriter dataFile;
    ASSERT_EQ(dataFile.Create(WideOf(folder)), S_OK);
    table.clear();
    const uint32_t index = static_cast<uint32_t>(dataFiles.size());
    if (form == kFormatVersion2) StoreChunksWhole(&dataFile, index);
    if (form == kFormatVersion2) {
      std::vector<ChunkRefV2> old;
      for (const ChunkRef& chunk : chunks) old.push_back(Narrow(chunk));
      Place(&dataFile, old, kSectionChunks, index);
    } else {
      Place(&dataFile, chunks, kSectionChunks, index);
    }
    Place(&dataFile, extents, kSectionExtents, index);
    Place(&dataFile, streams, kSectionStreams, index);
    Place(&dataFile, security, kSectionSecurity, index);
    Place(&dataFile, records, kSectionRecords, index);
    Place(&dataFile, entries, kSectionEntries, index);
    Place(&dataFile, lineage, kSectionLineage, index);
    Place(&dataFile, blobs, kSectionBlobs, index);
    if (form != kFormatVersion2) Place(&dataFile, linuxRefs, kSectionLinux, index);
    DataFileRef id;
    bool written = false;
    ASSERT_EQ(dataFile.Finish(&id, &written), S_OK);
    dataFiles.push_back(id);
  }
  std::vector<uint8_t> Seal() {
    header.dataFileCount = static_cast<uint32_t>(dataFiles.size());
    header.blockCount = static_cast<uint32_t>(table.size());
    const size_t headerSize = form == kFormatVersion2 ? sizeof(ImageHeaderV2) : sizeof header;
    std::vector<uint8_t> file(headerSize);
    const auto* p = reinterpret_cast<const uint8_t*>(dataFiles.data());
    file.insert(file.end(), p, p + dataFiles.size() * sizeof(DataFileRef));
    if (form == kFormatVersion2) {
      for (const ChunkRef& block : table) {
        const ChunkRefV2 old = Narrow(block);
        p = reinterpret_cast<const uint8_t*>(&old);
        file.insert(file.end(), p, p + sizeof old);
      }
    } else {
      p = reinterpret_cast<const uint8_t*>(table.data());
      file.insert(file.end(), p, p + table.size() * sizeof(ChunkRef));
    }
    header.tablesChecksum = Checksum(file.data() + headerSize, file.size() - headerSize);
    header.fileSize = file.size();
    if (form == kFormatVersion2) {
      ImageHeaderV2 v2 = {};
      std::memcpy(&v2, &header, offsetof(ImageHeaderV2, sections));
      std::memcpy(v2.sections, header.sections, sizeof v2.sections);
      v2.tablesChecksum = header.tablesChecksum;
      v2.checksum = Checksum(&v2, offsetof(ImageHeaderV2, checksum));
      std::memcpy(file.data(), &v2, sizeof v2);
      return file;
    }
    header.checksum = Checksum(&header, offsetof(ImageHeaderV3, checksum));
    std::memcpy(file.data(), &header, sizeof header);
    return file;
  }
  // The same image as version 2: the Linux section goes.
  void MakeVersion2() {
    form = kFormatVersion2;
    header.version = kFormatVersion2;
    header.headerSize = sizeof(ImageHeaderV2);
    header.sections[kSectionLinux] = {};
    linuxRefs.clear();
  }
  std::vector<uint8_t> Bytes() {
    Layout();
    return Seal();
  }
  BlobRef AddName(const std::string& name) {
    const WideString w = W(name);
    BlobRef ref{static_cast<uint32_t>(blobs.size()), static_cast<uint32_t>(w.size())};
    const auto* p = reinterpret_cast<const uint8_t*>(w.data());
    blobs.insert(blobs.end(), p, p + w.size() * 2);
    return ref;
  }
};

// A data chunk of a stream as the image lists it: where in the stream, and
// the data file its frame lies in.
struct PlacedChunk {
  uint64_t streamOffset = 0;
  uint32_t index = 0;  // in the image's chunk table
  ChunkRef chunk = {};
  fs::path dataFile;
};

// The data chunks of the unnamed stream of `path` ("dir\\file") in image
// `folder/name`, in stream order; empty when it cannot be read.
inline std::vector<PlacedChunk> ChunksOf(const fs::path& folder, const std::string& name, const std::string& path) {
  std::vector<PlacedChunk> out;
  ImageReader::Impl image;
  if (FAILED(image.Load(WideOf(folder), W(name)))) return out;
  uint32_t record = 0;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    if (FAILED(image.FindChild(record, W(path.substr(start, end - start)), &record))) return {};
    start = end + 1;
  }
  RecordRef r;
  if (FAILED(image.Record(record, &r))) return {};
  uint64_t at = 0;
  for (uint32_t i = r.firstExtent; i < r.firstExtent + r.extentCount; ++i) {
    ExtentRef e;
    if (FAILED(image.Element(kSectionExtents, i, &e))) return {};
    if (e.chunk != kNone) {
      PlacedChunk placed;
      placed.streamOffset = at;
      placed.index = e.chunk;
      if (FAILED(image.Chunk(e.chunk, &placed.chunk))) return {};
      placed.dataFile = folder / ZARNFS_DATA_FOLDER / os::NarrowForDisplay(DataFileName(image.dataFiles()[placed.chunk.dataFile]));
      out.push_back(placed);
    }
    at += e.length;
  }
  return out;
}

}  // namespace zarnfs_test
