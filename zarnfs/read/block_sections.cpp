// Versions 2 and 3: the image file holds a header, the data file table and
// the block table, checked at open; each section is cut into blocks stored
// as chunks of data files, and a block is fetched and checked on its first
// use and kept. Version 3 adds the Linux section (and its slot in the
// header). A directory's whole range is checked on its first use, and each
// directory reached through an entry must name that entry and its parent.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "zarnfs/read/chunk_fetch.h"
#include "zarnfs/read/section_source.h"

namespace zarnfs {
namespace {

// The newest version is the one whose header is ImageHeaderV3; a new version
// gives its header a reader of its own below.
static_assert(kFormatVersion == 3, "ReadBlockHeader reads the header of version 3 as the newest");

// The header of version 2 or 3, checked, in the form of version 3 (a
// version 2 header gives an empty Linux section); its own size stays in
// headerSize.
HRESULT ReadBlockHeader(const File& file, uint64_t fileSize, uint32_t version, ImageHeaderV3* out) {
  if (version == kFormatVersion2) {
    ImageHeaderV2 h;
    if (fileSize < sizeof h || FAILED(file.ReadAt(0, &h, sizeof h))) return kBadFormat;
    if (h.headerSize != sizeof h) return kBadFormat;
    if (h.checksum != Checksum(&h, offsetof(ImageHeaderV2, checksum))) return kFileCorrupt;
    *out = {};
    std::memcpy(out, &h, offsetof(ImageHeaderV2, sections));
    std::memcpy(out->sections, h.sections, sizeof h.sections);
    out->tablesChecksum = h.tablesChecksum;
    return S_OK;
  }
  if (fileSize < sizeof *out || FAILED(file.ReadAt(0, out, sizeof *out))) return kBadFormat;
  if (out->headerSize != sizeof *out) return kBadFormat;
  if (out->checksum != Checksum(out, offsetof(ImageHeaderV3, checksum))) return kFileCorrupt;
  return S_OK;
}

// The sections a version has: version 2 those before the Linux section.
uint32_t SectionsOf(uint32_t version) { return version == kFormatVersion2 ? kSectionCountV2 : kSectionCount; }

class BlockSections final : public SectionSource {
 public:
  BlockSections(uint32_t version, const ChunkFetch& fetch)
      : SectionSource(version, version == kFormatVersion2 ? kElementSizeV2 : kElementSize, fetch) {}
  ~BlockSections() override;

  HRESULT Load(const File& file, uint64_t fileSize);

  HRESULT CheckInDataFiles(bool all) const override;
  HRESULT CheckDirectoryRecord(uint32_t id, const RecordRef& record) const override;
  HRESULT CheckChildPlace(uint32_t directory, uint32_t entry, const RecordRef& child) const override;
  bool DirectoryNeedsCheck(uint32_t directory) const override;
  void DirectoryChecked(uint32_t directory) const override;
  const std::vector<ChunkRef>& blocks() const override { return blocks_; }
  const SectionBlocks& sectionBlocks(Section section) const override { return sections_[section]; }
  HRESULT VerifyBlocks() const override;

 private:
  HRESULT CopyBytes(Section section, uint64_t offset, size_t size, uint8_t* out) const override;
  HRESULT LoadTables(const File& file, uint64_t fileSize, const ImageHeaderV3& h);
  HRESULT LoadSections(const ImageHeaderV3& h);
  HRESULT Block(uint32_t index, const uint8_t** data) const;

  SectionBlocks sections_[kSectionCount] = {};
  std::vector<ChunkRef> blocks_;
  // A block's bytes once fetched and checked, published once.
  std::unique_ptr<std::atomic<uint8_t*>[]> loaded_;
  // A directory's bit, set once its whole range has been checked.
  std::unique_ptr<std::atomic<uint64_t>[]> checkedDirectories_;
};

BlockSections::~BlockSections() {
  if (loaded_ == nullptr) return;
  for (size_t i = 0; i < blocks_.size(); ++i) delete[] loaded_[i].load();
}

HRESULT BlockSections::Load(const File& file, uint64_t fileSize) {
  ImageHeaderV3 h;
  HRESULT hr = ReadBlockHeader(file, fileSize, version(), &h);
  if (FAILED(hr)) return hr;
  // A feature this reader does not know: not an image it can read.
  if ((h.flags & ~kKnownFlags) != 0) return kBadFormat;
  if (h.fileSize != fileSize || h.rootRecord != 0) return kFileCorrupt;
  flags_ = h.flags;
  if (FAILED(hr = LoadTables(file, fileSize, h))) return hr;
  if (FAILED(hr = LoadSections(h))) return hr;
  // Version 3: a Linux reference for each record up to the last one that
  // has Linux metadata (version 2 has none).
  if (counts_[kSectionLinux] > counts_[kSectionRecords]) return kFileCorrupt;
  loaded_ = std::make_unique<std::atomic<uint8_t*>[]>(blocks_.size());
  checkedDirectories_ = std::make_unique<std::atomic<uint64_t>[]>((counts_[kSectionRecords] + 63) / 64);
  return S_OK;
}

// The data file table and the block table, which end the file; version 2's
// block entries are widened to those of version 3.
HRESULT BlockSections::LoadTables(const File& file, uint64_t fileSize, const ImageHeaderV3& h) {
  const uint64_t headerSize = h.headerSize;
  const uint64_t entry = version() == kFormatVersion2 ? sizeof(ChunkRefV2) : sizeof(ChunkRef);
  const uint64_t tables = uint64_t{h.dataFileCount} * sizeof(DataFileRef) + uint64_t{h.blockCount} * entry;
  if (fileSize - headerSize != tables) return kFileCorrupt;
  std::vector<uint8_t> bytes(static_cast<size_t>(tables));
  if (tables > 0 && FAILED(file.ReadAt(headerSize, bytes.data(), bytes.size()))) return kFileCorrupt;
  if (Checksum(bytes.data(), bytes.size()) != h.tablesChecksum) return kFileCorrupt;
  dataFiles_.resize(h.dataFileCount);
  blocks_.resize(h.blockCount);
  if (h.dataFileCount > 0) std::memcpy(dataFiles_.data(), bytes.data(), h.dataFileCount * sizeof(DataFileRef));
  const uint8_t* table = bytes.data() + h.dataFileCount * sizeof(DataFileRef);
  for (size_t i = 0; i < blocks_.size(); ++i) {
    if (entry == sizeof(ChunkRef)) {
      std::memcpy(&blocks_[i], table + i * entry, sizeof(ChunkRef));
      const ChunkRef& b = blocks_[i];
      if (b.reserved[0] != 0 || b.reserved[1] != 0 || b.reserved[2] != 0) return kFileCorrupt;
    } else {
      ChunkRefV2 old;
      std::memcpy(&old, table + i * entry, sizeof old);
      blocks_[i] = WidenChunkRef(old);
    }
  }
  return S_OK;
}

// Every section but the data file table: whole elements, its blocks the next
// ones of the table, each as long as its place in the section says and in a
// listed data file; together they cover the table.
HRESULT BlockSections::LoadSections(const ImageHeaderV3& h) {
  const SectionBlocks& dataFileSection = h.sections[kSectionDataFiles];
  if (dataFileSection.size != 0 || dataFileSection.count != 0 || dataFileSection.firstBlock != 0 ||
      dataFileSection.blockCount != 0) {
    return kFileCorrupt;
  }
  counts_[kSectionDataFiles] = h.dataFileCount;
  uint32_t nextBlock = 0;
  const uint32_t sectionCount = SectionsOf(version());
  for (uint32_t s = kSectionDataFiles + 1; s < sectionCount; ++s) {
    const SectionBlocks& section = h.sections[s];
    const uint64_t per = BlockBytesOf(ElementSize(static_cast<Section>(s)));
    if (section.count >= kNone || section.count * ElementSize(static_cast<Section>(s)) != section.size) {
      return kFileCorrupt;
    }
    if (section.firstBlock != nextBlock || section.blockCount != (section.size + per - 1) / per ||
        section.blockCount > h.blockCount - nextBlock) {
      return kFileCorrupt;
    }
    for (uint32_t k = 0; k < section.blockCount; ++k) {
      const ChunkRef& block = blocks_[section.firstBlock + k];
      if (block.dataFile >= h.dataFileCount || block.length != std::min<uint64_t>(per, section.size - k * per)) {
        return kFileCorrupt;
      }
    }
    nextBlock += section.blockCount;
    sections_[s] = section;
    counts_[s] = section.count;
  }
  return nextBlock == h.blockCount ? S_OK : kFileCorrupt;
}

// The data files that hold blocks are always open.
HRESULT BlockSections::CheckInDataFiles(bool) const {
  for (const ChunkRef& block : blocks_) {
    if (!fetch_.Holds(block)) return kFileCorrupt;
  }
  return S_OK;
}

// A block is fetched and checked once; a thread that loses the race to
// publish it takes the one published.
HRESULT BlockSections::Block(uint32_t index, const uint8_t** data) const {
  uint8_t* block = loaded_[index].load(std::memory_order_acquire);
  if (block == nullptr) {
    const ChunkRef& ref = blocks_[index];
    auto bytes = std::make_unique<uint8_t[]>(ref.length);
    if (FAILED(fetch_.Fetch(ref, bytes.get()))) return kFileCorrupt;
    uint8_t* expected = nullptr;
    if (loaded_[index].compare_exchange_strong(expected, bytes.get(), std::memory_order_acq_rel)) {
      block = bytes.release();
    } else {
      block = expected;
    }
  }
  *data = block;
  return S_OK;
}

HRESULT BlockSections::CopyBytes(Section section, uint64_t offset, size_t size, uint8_t* out) const {
  // The data file table lies in the image file, in no block.
  if (section == kSectionDataFiles) {
    std::memcpy(out, reinterpret_cast<const uint8_t*>(dataFiles_.data()) + offset, size);
    return S_OK;
  }
  const uint64_t total = counts_[section] * ElementSize(section);
  const uint64_t per = BlockBytesOf(ElementSize(section));
  while (size > 0) {
    const uint64_t k = offset / per;
    const uint64_t within = offset % per;
    const uint8_t* block = nullptr;
    const HRESULT hr = Block(static_cast<uint32_t>(sections_[section].firstBlock + k), &block);
    if (FAILED(hr)) return hr;
    const uint64_t length = std::min<uint64_t>(per, total - k * per);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, length - within));
    std::memcpy(out, block + within, n);
    out += n;
    offset += n;
    size -= n;
  }
  return S_OK;
}

// A directory names the directory holding it; the root names none and no
// entry.
HRESULT BlockSections::CheckDirectoryRecord(uint32_t id, const RecordRef& record) const {
  if (record.parent >= counts_[kSectionRecords]) return kFileCorrupt;
  if (id == 0 && (record.parent != 0 || record.firstExtent != kNone)) return kFileCorrupt;
  return S_OK;
}

// A directory must name this directory as its parent and this entry as its
// name, so that each directory is reached from one place only and no walk
// down can come back.
HRESULT BlockSections::CheckChildPlace(uint32_t directory, uint32_t entry, const RecordRef& child) const {
  if (IsDirectory(child) && (child.parent != directory || child.firstExtent != entry)) return kFileCorrupt;
  return S_OK;
}

bool BlockSections::DirectoryNeedsCheck(uint32_t directory) const {
  const uint64_t bit = uint64_t{1} << (directory % 64);
  return (checkedDirectories_[directory / 64].load(std::memory_order_acquire) & bit) == 0;
}

void BlockSections::DirectoryChecked(uint32_t directory) const {
  checkedDirectories_[directory / 64].fetch_or(uint64_t{1} << (directory % 64), std::memory_order_acq_rel);
}

HRESULT BlockSections::VerifyBlocks() const {
  std::vector<uint8_t> buffer(kBlockSize);
  for (const ChunkRef& block : blocks_) {
    if (FAILED(fetch_.Fetch(block, buffer.data()))) return kFileCorrupt;
  }
  return S_OK;
}

}  // namespace

HRESULT OpenBlockSections(const File& file, uint64_t fileSize, uint32_t version, const ChunkFetch& fetch,
                          std::unique_ptr<SectionSource>* out) {
  auto sections = std::make_unique<BlockSections>(version, fetch);
  const HRESULT hr = sections->Load(file, fileSize);
  if (FAILED(hr)) return hr;
  *out = std::move(sections);
  return S_OK;
}

}  // namespace zarnfs
