// The image file: the header, the data files used (those of the data chunks
// first, then those that only hold blocks) and the block table. It is
// written under a temporary name, made durable and renamed over the final
// name, so a crash at any point leaves the previous file of that name as it
// was.
#include "zarnfs/write/image_file.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "zarnfs/data/data_file.h"
#include "zarnfs/format/errors.h"
#include "zarnfs/format/hash.h"
#include "zarnfs/io/file.h"
#include "zarnfs/write/record_parts.h"

namespace zarnfs {
namespace {

HRESULT WriteDurably(const WideString& folder, const WideString& name, const void* header, size_t headerSize,
                     const std::vector<uint8_t>& tables) {
  const WideString temporary = JoinPath(folder, TemporaryName(name));
  File file;
  HRESULT hr = File::CreateNew(temporary, &file);
  if (FAILED(hr)) return hr;
  hr = file.Write(header, headerSize);
  if (SUCCEEDED(hr) && !tables.empty()) hr = file.Write(tables.data(), tables.size());
  if (SUCCEEDED(hr)) hr = file.Sync();
  file.Close();
  if (SUCCEEDED(hr)) hr = ReplaceFile(temporary, JoinPath(folder, name));
  if (FAILED(hr)) {
    RemoveFile(temporary);
    return hr;
  }
  return SyncDirectory(folder);
}

}  // namespace

HRESULT WriteImageFile(const WideString& folder, const WideString& name, const ChunkStore& chunks,
                       const ImageFileParts& parts) {
  DataFileTable dataFiles(chunks.DataFileCount());
  dataFiles.Seed(parts.dataFiles);
  std::vector<ChunkRef> blockTable;
  blockTable.reserve(parts.blocks.size());
  for (const PlannedBlock& block : parts.blocks) {
    if (block.chunk == kNone) {
      blockTable.push_back(block.kept);
      continue;
    }
    const ChunkInfo& info = chunks.Chunk(block.chunk);
    blockTable.push_back(ChunkRefOf(info, dataFiles.IndexOf(info.dataFile)));
  }
  std::vector<DataFileRef> dataFileTable;
  for (uint32_t dataFile : dataFiles.order()) dataFileTable.push_back(chunks.IdOf(dataFile));
  if (dataFileTable.size() >= kNone || blockTable.size() >= kNone) return kArithmeticOverflow;
  ImageHeaderV3 header = {};
  std::memcpy(header.magic, kImageMagic, sizeof header.magic);
  header.version = kFormatVersion;
  header.headerSize = sizeof header;
  header.flags = parts.flags;
  header.dataFileCount = static_cast<uint32_t>(dataFileTable.size());
  header.blockCount = static_cast<uint32_t>(blockTable.size());
  std::copy(std::begin(parts.sections), std::end(parts.sections), std::begin(header.sections));
  std::vector<uint8_t> tables(dataFileTable.size() * sizeof(DataFileRef) + blockTable.size() * sizeof(ChunkRef));
  if (!dataFileTable.empty()) std::memcpy(tables.data(), dataFileTable.data(), dataFileTable.size() * sizeof(DataFileRef));
  if (!blockTable.empty()) {
    std::memcpy(tables.data() + dataFileTable.size() * sizeof(DataFileRef), blockTable.data(),
                blockTable.size() * sizeof(ChunkRef));
  }
  header.tablesChecksum = Checksum(tables.data(), tables.size());
  header.fileSize = sizeof header + tables.size();
  header.checksum = Checksum(&header, offsetof(ImageHeaderV3, checksum));
  return WriteDurably(folder, name, &header, sizeof header, tables);
}

}  // namespace zarnfs
