// Reading an image. Version 1: every structure is checked once at load.
// Version 2: the header and its tables are checked at load, every block of
// metadata on its first use, and every structure by the accessor that hands
// it out; the accessors of both versions make the same checks.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "zarnfs/format/errors.h"
#include "zarnfs/read/image_content.h"
#include "zarnfs/format/metadata_check.h"
#include "zarnfs/format/names.h"

namespace zarnfs {
namespace {

// A build made only to measure what checking chunks on read costs.
#if defined(ZARNFS_UNCHECKED_READS)
constexpr bool kUncheckedReads = true;
#else
constexpr bool kUncheckedReads = false;
#endif

template <typename T>
HRESULT CopySection(const File& file, const SectionRef& section, std::vector<T>* out) {
  out->resize(section.count);
  if (section.size == 0) return S_OK;
  if (FAILED(file.ReadAt(section.offset, out->data(), section.size))) return kFileCorrupt;
  if (Checksum(out->data(), section.size) != section.checksum) return kFileCorrupt;
  return S_OK;
}

bool IsDirectory(const RecordRef& record) { return (record.attributes & kDirectoryAttribute) != 0; }

ChunkPlace PlaceOf(const ChunkRef& chunk) {
  ChunkPlace place;
  place.offset = chunk.offset;
  place.length = chunk.length;
  std::memcpy(place.hash, chunk.hash, sizeof place.hash);
  return place;
}

bool RangeFits(uint64_t first, uint64_t count, size_t total) {
  return first <= total && count <= total - first;
}

}  // namespace

ImageReader::Impl::~Impl() {
  if (loaded_ == nullptr) return;
  for (size_t i = 0; i < blocks_.size(); ++i) delete[] loaded_[i].load();
}

HRESULT ImageReader::Impl::Load(const WideString& directory, const WideString& name,
                                bool openDataFiles, std::shared_ptr<const DataFileSource> source) {
  directory_ = directory;
  name_ = name;
  File file;
  HRESULT hr = File::OpenRead(JoinPath(directory, name), &file);
  if (FAILED(hr)) return hr;
  uint64_t fileSize = 0;
  if (FAILED(hr = file.Size(&fileSize))) return hr;
  struct {
    char magic[8];
    uint32_t version;
    uint32_t headerSize;
  } start;
  if (fileSize < sizeof start || FAILED(file.ReadAt(0, &start, sizeof start))) return kBadFormat;
  if (std::memcmp(start.magic, kImageMagic, sizeof kImageMagic) != 0) return kBadFormat;
  version_ = start.version;
  if (source == nullptr) source = std::make_shared<LocalDataFiles>(directory_);
  if (version_ == kFormatVersion1) {
    hr = LoadVersion1(file, fileSize, openDataFiles ? source.get() : nullptr);
  } else if (version_ == kFormatVersion2 || version_ == kFormatVersion) {
    hr = LoadVersion2(file, fileSize, *source, openDataFiles);
  } else {
    return kBadFormat;
  }
  if (FAILED(hr)) return hr;
  checked_.reset(new std::atomic<uint64_t>[counts_[kSectionChunks] / 64 + 1]());
  return S_OK;
}

// Without a source (gc) the data files are not opened.
HRESULT ImageReader::Impl::LoadVersion1(const File& file, uint64_t fileSize, const DataFileSource* source) {
  if (fileSize < sizeof(ImageHeader)) return kBadFormat;
  if (FAILED(file.ReadAt(0, &header_, sizeof header_))) return kBadFormat;
  HRESULT hr;
  if (FAILED(hr = ParseHeader(fileSize))) return hr;
  if (FAILED(hr = LoadSections(file))) return hr;
  for (uint32_t s = 0; s < kSectionCountV2; ++s) counts_[s] = header_.sections[s].count;
  if (FAILED(hr = CheckBlobs())) return hr;
  if (FAILED(hr = CheckChunksAndExtents())) return hr;
  if (FAILED(hr = CheckRecords())) return hr;
  if (FAILED(hr = CheckTree())) return hr;
  lineage_.clear();
  for (const BlobRef& ref : lineageRefs_) lineage_.push_back(NameAt(ref));
  return source != nullptr ? OpenDataFiles(*source, true) : S_OK;
}

HRESULT ImageReader::Impl::ParseHeader(uint64_t fileSize) {
  if (std::memcmp(header_.magic, kImageMagic, sizeof kImageMagic) != 0) return kBadFormat;
  if (header_.version != kFormatVersion1 || header_.headerSize != sizeof(ImageHeader)) {
    return kBadFormat;
  }
  if (header_.checksum != Checksum(&header_, offsetof(ImageHeader, checksum))) return kFileCorrupt;
  if ((header_.flags & ~kKnownFlags) != 0) return kBadFormat;
  flags_ = header_.flags;
  if (header_.fileSize != fileSize || header_.rootRecord != 0) return kFileCorrupt;
  for (uint32_t i = 0; i < kSectionCountV2; ++i) {
    const SectionRef& s = header_.sections[i];
    if (s.offset % 8 != 0 || s.offset < sizeof(ImageHeader) || s.offset > fileSize ||
        s.size > fileSize - s.offset) {
      return kFileCorrupt;
    }
    if (s.count > s.size / kElementSize[i] || s.count * kElementSize[i] != s.size ||
        s.count >= kNone) {
      return kFileCorrupt;
    }
  }
  return S_OK;
}

HRESULT ImageReader::Impl::LoadSections(const File& file) {
  const SectionRef* s = header_.sections;
  HRESULT hr;
  if (FAILED(hr = CopySection(file, s[kSectionDataFiles], &dataFiles_))) return hr;
  if (FAILED(hr = CopySection(file, s[kSectionChunks], &chunks_))) return hr;
  if (FAILED(hr = CopySection(file, s[kSectionExtents], &extents_))) return hr;
  if (FAILED(hr = CopySection(file, s[kSectionStreams], &streams_))) return hr;
  if (FAILED(hr = CopySection(file, s[kSectionSecurity], &security_))) return hr;
  if (FAILED(hr = CopySection(file, s[kSectionRecords], &records_))) return hr;
  if (FAILED(hr = CopySection(file, s[kSectionEntries], &entries_))) return hr;
  if (FAILED(hr = CopySection(file, s[kSectionLineage], &lineageRefs_))) return hr;
  return CopySection(file, s[kSectionBlobs], &blobs_);
}

bool ImageReader::Impl::BlobFits(const BlobRef& ref, size_t unitSize) const {
  const uint64_t heap = counts_[kSectionBlobs];
  const uint64_t bytes = static_cast<uint64_t>(ref.length) * unitSize;
  return ref.offset <= heap && bytes <= heap - ref.offset;
}

WideString ImageReader::Impl::NameAt(const BlobRef& ref) const {
  WideString name(ref.length, WCHAR(0));
  if (ref.length > 0) std::memcpy(name.data(), blobs_.data() + ref.offset, ref.length * sizeof(uint16_t));
  return name;
}

// Names, security descriptors and lineage: every reference inside the heap
// and every name one Windows can hold.
HRESULT ImageReader::Impl::CheckBlobs() const {
  for (const BlobRef& sd : security_) {
    if (!BlobFits(sd, 1) || FAILED(CheckSecurityDescriptor(blobs_.data() + sd.offset, sd.length))) {
      return kFileCorrupt;
    }
  }
  for (const BlobRef& ref : lineageRefs_) {
    if (!BlobFits(ref, 2) || !IsValidName(NameAt(ref))) return kFileCorrupt;
  }
  for (const EntryRef& entry : entries_) {
    if (!BlobFits(entry.name, 2)) return kFileCorrupt;
  }
  for (const StreamRef& stream : streams_) {
    if (!BlobFits(stream.name, 2)) return kFileCorrupt;
  }
  return S_OK;
}

HRESULT ImageReader::Impl::CheckChunksAndExtents() const {
  for (const ChunkRef& chunk : chunks_) {
    if (chunk.dataFile >= dataFiles_.size() || chunk.length == 0 || chunk.length > kChunkSize) {
      return kFileCorrupt;
    }
  }
  for (const ExtentRef& extent : extents_) {
    if (extent.length == 0 || extent.reserved != 0) return kFileCorrupt;
    if (extent.chunk == kNone) continue;
    if (extent.chunk >= chunks_.size() || chunks_[extent.chunk].length != extent.length) {
      return kFileCorrupt;
    }
  }
  return S_OK;
}

// The extents of one stream follow each other from offset 0 to its size.
HRESULT ImageReader::Impl::CheckStreamExtents(uint32_t first, uint32_t count, uint64_t size) const {
  if (!RangeFits(first, count, extents_.size()) || size > kMaxStreamSize) return kFileCorrupt;
  uint64_t at = 0;
  for (uint32_t i = first; i < first + count; ++i) {
    const ExtentRef& extent = extents_[i];
    if (extent.streamOffset != at || extent.length > size - at) return kFileCorrupt;
    at += extent.length;
  }
  return at == size ? S_OK : kFileCorrupt;
}

HRESULT ImageReader::Impl::CheckRecords() {
  if (records_.empty() || !IsDirectory(records_[0])) return kFileCorrupt;
  std::vector<uint8_t> streamOwned(streams_.size(), 0);
  for (const RecordRef& record : records_) {
    if (record.security != kNone && record.security >= security_.size()) return kFileCorrupt;
    if (record.parent != 0 || record.linkCount == 0) return kFileCorrupt;
    if (FAILED(CheckStreamExtents(record.firstExtent, record.extentCount, record.size))) {
      return kFileCorrupt;
    }
    // An empty reference must still point inside the heap.
    if (!BlobFits(record.reparse, 1) || !BlobFits(record.ea, 1)) return kFileCorrupt;
    if (record.reparse.length > 0) {
      if (
          FAILED(CheckReparseData(blobs_.data() + record.reparse.offset, record.reparse.length))) {
        return kFileCorrupt;
      }
    }
    if (record.ea.length > 0) {
      if (
          FAILED(CheckEaBuffer(blobs_.data() + record.ea.offset, record.ea.length))) {
        return kFileCorrupt;
      }
    }
    if (IsDirectory(record)) {
      if (record.size != 0 || !RangeFits(record.firstChild, record.childCount, entries_.size())) {
        return kFileCorrupt;
      }
    } else if (record.childCount != 0 || record.firstChild != 0) {
      return kFileCorrupt;
    }
    if (!RangeFits(record.firstStream, record.streamCount, streams_.size())) return kFileCorrupt;
    WideString previous;
    for (uint32_t i = record.firstStream; i < record.firstStream + record.streamCount; ++i) {
      const StreamRef& stream = streams_[i];
      // A stream belongs to one record only.
      if (streamOwned[i]++ != 0) return kFileCorrupt;
      WideString name = NameAt(stream.name);
      if (!IsValidStreamName(name)) return kFileCorrupt;
      if (i > record.firstStream && !InOrder(previous, name)) return kFileCorrupt;
      previous = std::move(name);
      if (FAILED(CheckStreamExtents(stream.firstExtent, stream.extentCount, stream.size))) {
        return kFileCorrupt;
      }
    }
  }
  return S_OK;
}

// The entries form one tree under record 0: every entry lies in exactly one
// directory's range, names in a directory are valid and strictly ordered,
// every directory but the root has exactly one name, every file has as many
// names as its link count, and a breadth-first walk from the root reaches
// every directory (so no directory contains itself).
HRESULT ImageReader::Impl::CheckTree() {
  const size_t recordCount = records_.size();
  std::vector<uint32_t> names(recordCount, 0);
  std::vector<uint8_t> entryOwned(entries_.size(), 0);
  size_t directories = 0;
  for (const RecordRef& record : records_) {
    if (!IsDirectory(record)) continue;
    ++directories;
    WideString previous;
    for (uint32_t i = record.firstChild; i < record.firstChild + record.childCount; ++i) {
      const EntryRef& entry = entries_[i];
      if (entryOwned[i]++ != 0 || entry.reserved != 0) return kFileCorrupt;
      if (entry.record == 0 || entry.record >= recordCount) return kFileCorrupt;
      WideString name = NameAt(entry.name);
      if (!IsValidName(name)) return kFileCorrupt;
      if (i > record.firstChild && !InOrder(previous, name)) return kFileCorrupt;
      previous = std::move(name);
      ++names[entry.record];
    }
  }
  for (uint8_t owned : entryOwned) {
    if (owned == 0) return kFileCorrupt;
  }
  for (size_t r = 1; r < recordCount; ++r) {
    const bool directory = IsDirectory(records_[r]);
    if (names[r] == 0 || (directory && names[r] != 1)) return kFileCorrupt;
    if (records_[r].linkCount != names[r]) return kFileCorrupt;
  }
  if (records_[0].linkCount != 1) return kFileCorrupt;
  std::vector<uint32_t> queue{0};
  for (size_t q = 0; q < queue.size(); ++q) {
    const RecordRef& record = records_[queue[q]];
    for (uint32_t i = record.firstChild; i < record.firstChild + record.childCount; ++i) {
      if (IsDirectory(records_[entries_[i].record])) queue.push_back(entries_[i].record);
    }
    if (queue.size() > directories) return kFileCorrupt;
  }
  return queue.size() == directories ? S_OK : kFileCorrupt;
}


// Names of one directory (or one record's streams) ascend strictly: by
// upper-cased units alone, or, in an image that says it holds names
// differing only in case, by upper-cased units and then exact units.
bool ImageReader::Impl::InOrder(WideStringView previous, WideStringView next) const {
  if ((flags_ & kFlagCaseSensitiveNames) != 0) return CompareNamesExact(previous, next) < 0;
  return CompareNames(previous, next) < 0;
}

// Version 1 opens every data file; version 2 always those that hold its
// metadata, the others only with `all`.
HRESULT ImageReader::Impl::OpenDataFiles(const DataFileSource& source, bool all) {
  std::vector<uint8_t> holdsBlocks(dataFiles_.size(), 0);
  for (const ChunkRef& block : blocks_) holdsBlocks[block.dataFile] = 1;
  dataFileReaders_.resize(dataFiles_.size());
  for (size_t i = 0; i < dataFiles_.size(); ++i) {
    if (!all && holdsBlocks[i] == 0) continue;
    DataFileId id;
    std::memcpy(id.bytes, dataFiles_[i].id, sizeof id.bytes);
    std::unique_ptr<DataFileBytes> bytes;
    // A data file that is missing or cannot be opened is not damage: its own
    // code goes up, and the log names the file.
    if (const HRESULT hr = source.Open(id, &bytes); FAILED(hr)) {
      std::fprintf(stderr, "zarnfs: image %s: data file %s cannot be opened (0x%08X)\n",
                   os::NarrowForDisplay(JoinPath(directory_, name_)).c_str(),
                   os::NarrowForDisplay(DataFileName(dataFiles_[i])).c_str(), static_cast<unsigned>(hr));
      return hr;
    }
    auto reader = std::make_unique<DataFileReader>();
    if (FAILED(reader->Open(std::move(bytes), &dataFiles_[i]))) return kFileCorrupt;
    dataFileReaders_[i] = std::move(reader);
  }
  auto inside = [this](const ChunkRef& chunk) {
    const uint64_t end = dataFileReaders_[chunk.dataFile]->dataEnd();
    return chunk.offset >= sizeof(DataFileHeader) && chunk.offset <= end && end - chunk.offset >= chunk.length;
  };
  for (const ChunkRef& block : blocks_) {
    if (!inside(block)) return kFileCorrupt;
  }
  for (const ChunkRef& chunk : chunks_) {
    if (!inside(chunk)) return kFileCorrupt;
  }
  return S_OK;
}

// A reader that cannot write its lease (a folder it may only read) still
// reads; a gc run by someone who may write there cannot see it, so the
// reason is told unless it is that.
void ImageReader::Impl::TakeLease() {
  if (dataFiles_.empty()) return;
  auto lease = std::make_unique<Lease>();
  const HRESULT hr = lease->Take(DataFolderOf(directory_), JoinPath(directory_, name_), dataFiles_);
  if (SUCCEEDED(hr)) {
    lease_ = std::move(lease);
  } else if (hr != kAccessDenied) {
    std::fprintf(stderr, "zarnfs: image %s: no lease taken (0x%08X): gc may free its data while it is open\n",
                 os::NarrowForDisplay(JoinPath(directory_, name_)).c_str(), static_cast<unsigned>(hr));
  }
}

namespace {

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

}  // namespace

HRESULT ImageReader::Impl::LoadVersion2(const File& file, uint64_t fileSize, const DataFileSource& source,
                                        bool openDataFiles) {
  ImageHeaderV3 h;
  HRESULT hr = ReadBlockHeader(file, fileSize, version_, &h);
  if (FAILED(hr)) return hr;
  const uint64_t headerSize = h.headerSize;
  // A feature this reader does not know: not an image it can read.
  if ((h.flags & ~kKnownFlags) != 0) return kBadFormat;
  if (h.fileSize != fileSize || h.rootRecord != 0) return kFileCorrupt;
  flags_ = h.flags;
  const uint64_t tables = uint64_t{h.dataFileCount} * sizeof(DataFileRef) + uint64_t{h.blockCount} * sizeof(ChunkRef);
  if (fileSize - headerSize != tables) return kFileCorrupt;
  std::vector<uint8_t> bytes(static_cast<size_t>(tables));
  if (tables > 0 && FAILED(file.ReadAt(headerSize, bytes.data(), bytes.size()))) return kFileCorrupt;
  if (Checksum(bytes.data(), bytes.size()) != h.tablesChecksum) return kFileCorrupt;
  dataFiles_.resize(h.dataFileCount);
  blocks_.resize(h.blockCount);
  if (h.dataFileCount > 0) std::memcpy(dataFiles_.data(), bytes.data(), h.dataFileCount * sizeof(DataFileRef));
  if (h.blockCount > 0) {
    std::memcpy(blocks_.data(), bytes.data() + h.dataFileCount * sizeof(DataFileRef), h.blockCount * sizeof(ChunkRef));
  }
  const SectionBlocks& dataFileSection = h.sections[kSectionDataFiles];
  if (dataFileSection.size != 0 || dataFileSection.count != 0 || dataFileSection.firstBlock != 0 ||
      dataFileSection.blockCount != 0) {
    return kFileCorrupt;
  }
  counts_[kSectionDataFiles] = h.dataFileCount;
  uint32_t nextBlock = 0;
  const uint32_t sectionCount = version_ == kFormatVersion2 ? kSectionCountV2 : kSectionCount;
  for (uint32_t s = kSectionDataFiles + 1; s < sectionCount; ++s) {
    const SectionBlocks& section = h.sections[s];
    const uint64_t per = BlockBytes(s);
    if (section.count >= kNone || section.count * kElementSize[s] != section.size) return kFileCorrupt;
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
  if (nextBlock != h.blockCount) return kFileCorrupt;
  // Version 3: a Linux reference for each record up to the last one that
  // has Linux metadata (version 2 has none).
  if (counts_[kSectionLinux] > counts_[kSectionRecords]) return kFileCorrupt;
  loaded_ = std::make_unique<std::atomic<uint8_t*>[]>(blocks_.size());
  checkedDirectories_ = std::make_unique<std::atomic<uint64_t>[]>((counts_[kSectionRecords] + 63) / 64);
  if (FAILED(hr = OpenDataFiles(source, openDataFiles))) return hr;
  RecordRef root;
  if (counts_[kSectionRecords] == 0 || FAILED(Record(0, &root)) || !IsDirectory(root)) return kFileCorrupt;
  return LoadLineage();
}

HRESULT ImageReader::Impl::LoadLineage() {
  lineage_.clear();
  for (uint64_t i = 0; i < counts_[kSectionLineage]; ++i) {
    BlobRef ref;
    WideString name;
    if (FAILED(Element(kSectionLineage, i, &ref)) || FAILED(Name(ref, &name)) || !IsValidName(name)) {
      return kFileCorrupt;
    }
    lineage_.push_back(std::move(name));
  }
  return S_OK;
}

// A block is read and checked once; a thread that loses the race to publish
// it takes the one published.
HRESULT ImageReader::Impl::Block(uint32_t index, const uint8_t** data) const {
  uint8_t* block = loaded_[index].load(std::memory_order_acquire);
  if (block == nullptr) {
    const ChunkRef& ref = blocks_[index];
    auto bytes = std::make_unique<uint8_t[]>(ref.length);
    if (FAILED(dataFileReaders_[ref.dataFile]->ReadChunk(PlaceOf(ref), 0, bytes.get(), ref.length))) return kFileCorrupt;
    const Hash128 hash = HashContent(bytes.get(), ref.length);
    if (std::memcmp(hash.bytes, ref.hash, sizeof ref.hash) != 0) return kFileCorrupt;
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

HRESULT ImageReader::Impl::ReadBytes(Section section, uint64_t offset, size_t size, void* out) const {
  if (size == 0) return S_OK;
  const uint64_t total = counts_[section] * kElementSize[section];
  if (offset > total || size > total - offset) return kFileCorrupt;
  auto* to = static_cast<uint8_t*>(out);
  if (version_ == kFormatVersion1) {
    const void* sections[kSectionCount] = {dataFiles_.data(),   chunks_.data(),  extents_.data(),
                                           streams_.data(), security_.data(), records_.data(),
                                           entries_.data(), lineageRefs_.data(), blobs_.data(), nullptr};
    std::memcpy(to, static_cast<const uint8_t*>(sections[section]) + offset, size);
    return S_OK;
  }
  const uint64_t per = BlockBytes(section);
  while (size > 0) {
    const uint64_t k = offset / per;
    const uint64_t within = offset % per;
    const uint8_t* block = nullptr;
    const HRESULT hr = Block(static_cast<uint32_t>(sections_[section].firstBlock + k), &block);
    if (FAILED(hr)) return hr;
    const uint64_t length = std::min<uint64_t>(per, total - k * per);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, length - within));
    std::memcpy(to, block + within, n);
    to += n;
    offset += n;
    size -= n;
  }
  return S_OK;
}

HRESULT ImageReader::Impl::Record(uint32_t id, RecordRef* out) const {
  RecordRef r;
  HRESULT hr = Element(kSectionRecords, id, &r);
  if (FAILED(hr)) return hr;
  if (r.linkCount == 0 || r.size > kMaxStreamSize) return kFileCorrupt;
  if (r.security != kNone && r.security >= counts_[kSectionSecurity]) return kFileCorrupt;
  if (!BlobFits(r.reparse, 1) || !BlobFits(r.ea, 1)) return kFileCorrupt;
  if (!RangeFits(r.firstStream, r.streamCount, counts_[kSectionStreams])) return kFileCorrupt;
  if (IsDirectory(r)) {
    if (r.size != 0 || r.extentCount != 0) return kFileCorrupt;
    if (!RangeFits(r.firstChild, r.childCount, counts_[kSectionEntries])) return kFileCorrupt;
    if (version_ == kFormatVersion1 ? r.parent != 0 : r.parent >= counts_[kSectionRecords]) return kFileCorrupt;
    if (version_ != kFormatVersion1 && id == 0 && (r.parent != 0 || r.firstExtent != kNone)) return kFileCorrupt;
  } else {
    if (r.firstChild != 0 || r.childCount != 0 || r.parent != 0) return kFileCorrupt;
    if (!RangeFits(r.firstExtent, r.extentCount, counts_[kSectionExtents])) return kFileCorrupt;
    if (r.extentCount == 0 && r.size != 0) return kFileCorrupt;
  }
  *out = r;
  return S_OK;
}

HRESULT ImageReader::Impl::Chunk(uint32_t index, ChunkRef* out, bool inData) const {
  ChunkRef c;
  HRESULT hr = Element(kSectionChunks, index, &c);
  if (FAILED(hr)) return hr;
  if (c.dataFile >= dataFiles_.size() || c.length == 0 || c.length > kChunkSize) return kFileCorrupt;
  if (inData) {
    const DataFileReader* dataFile = c.dataFile < dataFileReaders_.size() ? dataFileReaders_[c.dataFile].get() : nullptr;
    if (dataFile == nullptr) return kFileCorrupt;
    const uint64_t end = dataFile->dataEnd();
    if (c.offset < sizeof(DataFileHeader) || c.offset > end || end - c.offset < c.length) return kFileCorrupt;
  }
  *out = c;
  return S_OK;
}

HRESULT ImageReader::Impl::Name(const BlobRef& ref, WideString* name) const {
  if (!BlobFits(ref, sizeof(WCHAR))) return kFileCorrupt;
  name->assign(ref.length, WCHAR(0));
  return ReadBytes(kSectionBlobs, ref.offset, ref.length * sizeof(WCHAR), name->data());
}

HRESULT ImageReader::Impl::BufferOf(const BlobRef& ref, std::vector<uint8_t>* bytes) const {
  bytes->clear();
  if (ref.length == 0) return S_OK;
  if (!BlobFits(ref, 1)) return kFileCorrupt;
  bytes->resize(ref.length);
  return ReadBytes(kSectionBlobs, ref.offset, ref.length, bytes->data());
}

HRESULT ImageReader::Impl::SecuritySize(const RecordRef& record, uint32_t* size) const {
  *size = 0;
  if (record.security == kNone) return S_OK;
  BlobRef ref;
  HRESULT hr = Element(kSectionSecurity, record.security, &ref);
  if (FAILED(hr)) return hr;
  if (!BlobFits(ref, 1)) return kFileCorrupt;
  *size = ref.length;
  return S_OK;
}

HRESULT ImageReader::Impl::SecurityOf(const RecordRef& record, std::vector<uint8_t>* bytes) const {
  bytes->clear();
  if (record.security == kNone) return S_OK;
  BlobRef ref;
  HRESULT hr = Element(kSectionSecurity, record.security, &ref);
  if (FAILED(hr) || FAILED(hr = BufferOf(ref, bytes))) return hr;
  return FAILED(CheckSecurityDescriptor(bytes->data(), bytes->size())) ? kFileCorrupt : S_OK;
}

HRESULT ImageReader::Impl::ReparseOf(const RecordRef& record, std::vector<uint8_t>* bytes) const {
  HRESULT hr = BufferOf(record.reparse, bytes);
  if (FAILED(hr) || bytes->empty()) return hr;
  return FAILED(CheckReparseData(bytes->data(), bytes->size())) ? kFileCorrupt : S_OK;
}

HRESULT ImageReader::Impl::EaOf(const RecordRef& record, std::vector<uint8_t>* bytes) const {
  HRESULT hr = BufferOf(record.ea, bytes);
  if (FAILED(hr) || bytes->empty()) return hr;
  return FAILED(CheckEaBuffer(bytes->data(), bytes->size())) ? kFileCorrupt : S_OK;
}

HRESULT ImageReader::Impl::LinuxRef(uint32_t record, BlobRef* ref) const {
  *ref = {};
  if (record >= counts_[kSectionLinux]) return S_OK;
  HRESULT hr = Element(kSectionLinux, record, ref);
  if (FAILED(hr)) return hr;
  return BlobFits(*ref, 1) ? S_OK : kFileCorrupt;
}

HRESULT ImageReader::Impl::LinuxOf(uint32_t record, std::vector<uint8_t>* bytes) const {
  bytes->clear();
  BlobRef ref;
  HRESULT hr = LinuxRef(record, &ref);
  if (FAILED(hr) || FAILED(hr = BufferOf(ref, bytes)) || bytes->empty()) return hr;
  return FAILED(CheckLinuxMetadata(bytes->data(), bytes->size())) ? kFileCorrupt : S_OK;
}

// The whole child range of a directory, once: every entry's record in range
// and not the root, every name valid and after the one before it.
HRESULT ImageReader::Impl::CheckDirectory(uint32_t directory, const RecordRef& record) const {
  if (version_ == kFormatVersion1) return S_OK;
  std::atomic<uint64_t>& word = checkedDirectories_[directory / 64];
  const uint64_t bit = uint64_t{1} << (directory % 64);
  if ((word.load(std::memory_order_acquire) & bit) != 0) return S_OK;
  WideString previous, name;
  for (uint32_t i = record.firstChild; i < record.firstChild + record.childCount; ++i) {
    EntryRef entry;
    HRESULT hr = Element(kSectionEntries, i, &entry);
    if (FAILED(hr) || FAILED(hr = Name(entry.name, &name))) return kFileCorrupt;
    if (entry.reserved != 0 || entry.record == 0 || entry.record >= counts_[kSectionRecords]) {
      return kFileCorrupt;
    }
    if (!IsValidName(name)) return kFileCorrupt;
    if (i > record.firstChild && !InOrder(previous, name)) return kFileCorrupt;
    previous.swap(name);
  }
  word.fetch_or(bit, std::memory_order_acq_rel);
  return S_OK;
}

// The record an entry of a checked directory names. A directory must name
// this directory as its parent and this entry as its name, so that each
// directory is reached from one place only and no walk down can come back.
HRESULT ImageReader::Impl::ChildAt(uint32_t directory, uint32_t entry, uint32_t* record) const {
  EntryRef ref;
  HRESULT hr = Element(kSectionEntries, entry, &ref);
  if (FAILED(hr)) return hr;
  if (version_ != kFormatVersion1) {
    RecordRef child;
    if (FAILED(hr = Record(ref.record, &child))) return hr;
    if (IsDirectory(child) && (child.parent != directory || child.firstExtent != entry)) return kFileCorrupt;
  }
  *record = ref.record;
  return S_OK;
}

HRESULT ImageReader::Impl::Children(uint32_t directory, uint32_t first, uint32_t count,
                                    std::vector<DirectoryEntry>* entries) const {
  entries->clear();
  RecordRef dir;
  HRESULT hr = Record(directory, &dir);
  if (FAILED(hr)) return hr;
  if (!IsDirectory(dir)) return kDirectoryInvalid;
  if (FAILED(hr = CheckDirectory(directory, dir))) return hr;
  if (first >= dir.childCount) return S_OK;
  const uint32_t n = std::min(count, dir.childCount - first);
  entries->reserve(n);
  for (uint32_t i = dir.firstChild + first; i < dir.firstChild + first + n; ++i) {
    DirectoryEntry out;
    EntryRef entry;
    if (FAILED(hr = Element(kSectionEntries, i, &entry))) return hr;
    if (FAILED(hr = Name(entry.name, &out.name))) return hr;
    if (FAILED(hr = ChildAt(directory, i, &out.recordId))) return hr;
    entries->push_back(std::move(out));
  }
  return S_OK;
}


HRESULT ImageReader::Impl::FindChild(uint32_t directory, WideStringView name, uint32_t* record) const {
  RecordRef dir;
  HRESULT hr = Record(directory, &dir);
  if (FAILED(hr)) return hr;
  if (!IsDirectory(dir)) return kDirectoryInvalid;
  if (FAILED(hr = CheckDirectory(directory, dir))) return hr;
  uint32_t low = dir.firstChild;
  uint32_t high = dir.firstChild + dir.childCount;
  WideString probe;
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    EntryRef entry;
    if (FAILED(hr = Element(kSectionEntries, middle, &entry)) || FAILED(hr = Name(entry.name, &probe))) {
      return hr;
    }
    if (CompareNames(probe, name) < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  // The exact name, else the only one equal to it without regard to case
  // (names that fold alike lie side by side).
  uint32_t match = kNone;
  uint32_t matches = 0;
  for (uint32_t i = low; i < dir.firstChild + dir.childCount; ++i) {
    EntryRef entry;
    if (FAILED(hr = Element(kSectionEntries, i, &entry)) || FAILED(hr = Name(entry.name, &probe))) return hr;
    if (CompareNames(probe, name) != 0) break;
    if (WideStringView(probe) == name) return ChildAt(directory, i, record);
    match = i;
    ++matches;
  }
  if (matches != 1) return kFileNotFound;
  return ChildAt(directory, match, record);
}

HRESULT ImageReader::Impl::Streams(const RecordRef& record, std::vector<StreamEntry>* streams) const {
  streams->clear();
  for (uint32_t i = record.firstStream; i < record.firstStream + record.streamCount; ++i) {
    StreamEntry stream;
    HRESULT hr = Element(kSectionStreams, i, &stream.ref);
    if (FAILED(hr) || FAILED(hr = Name(stream.ref.name, &stream.name))) return kFileCorrupt;
    if (!IsValidStreamName(stream.name) || stream.ref.size > kMaxStreamSize) return kFileCorrupt;
    if (!streams->empty() && !InOrder(streams->back().name, stream.name)) return kFileCorrupt;
    if (!RangeFits(stream.ref.firstExtent, stream.ref.extentCount, counts_[kSectionExtents])) return kFileCorrupt;
    if (stream.ref.extentCount == 0 && stream.ref.size != 0) return kFileCorrupt;
    streams->push_back(std::move(stream));
  }
  return S_OK;
}

HRESULT ImageReader::Impl::FindStream(uint32_t record, WideStringView name, StreamRef* stream) const {
  RecordRef r;
  HRESULT hr = Record(record, &r);
  if (FAILED(hr)) return hr;
  std::vector<StreamEntry> streams;
  if (FAILED(hr = Streams(r, &streams))) return hr;
  auto it = FindName(streams.begin(), streams.end(), name,
                     [](const StreamEntry& s) -> const WideString& { return s.name; });
  if (it == streams.end()) return kFileNotFound;
  *stream = it->ref;
  return S_OK;
}

// The extents a read touches are checked as it goes: the stream's first one
// starts at 0 and its last one ends at its size, the one found holds the
// offset, each next one starts where the one before ended, and each data
// extent is exactly its chunk, inside its data file.
HRESULT ImageReader::Impl::FindExtent(uint32_t firstExtent, uint32_t extentCount, uint64_t size,
                                     uint64_t offset, uint32_t* index, ExtentRef* extent) const {
  if (extentCount == 0) return kFileCorrupt;
  ExtentRef first, last;
  HRESULT hr = Element(kSectionExtents, firstExtent, &first);
  if (FAILED(hr) || FAILED(hr = Element(kSectionExtents, firstExtent + extentCount - 1, &last))) return hr;
  if (first.streamOffset != 0 || last.streamOffset > size || last.length != size - last.streamOffset) {
    return kFileCorrupt;
  }
  // The last extent that starts at or before `offset`.
  uint32_t low = firstExtent, high = firstExtent + extentCount;
  while (high - low > 1) {
    const uint32_t middle = low + (high - low) / 2;
    ExtentRef e;
    if (FAILED(hr = Element(kSectionExtents, middle, &e))) return hr;
    if (e.streamOffset <= offset) {
      low = middle;
    } else {
      high = middle;
    }
  }
  if (FAILED(hr = Element(kSectionExtents, low, extent))) return hr;
  if (extent->streamOffset > offset) return kFileCorrupt;
  *index = low;
  return S_OK;
}

bool ImageReader::Impl::ExtentFollows(const ExtentRef& extent, uint64_t expected, uint64_t size) const {
  return extent.streamOffset == expected && extent.length != 0 && extent.reserved == 0 &&
         extent.length <= size - extent.streamOffset &&
         (extent.chunk == kNone || extent.chunk < counts_[kSectionChunks]);
}

// The extents a read touches are checked as it goes: the stream's first one
// starts at 0 and its last one ends at its size, the one found holds the
// offset, each next one starts where the one before ended, and each data
// extent is exactly its chunk, inside its data file.
HRESULT ImageReader::Impl::ReadExtents(uint32_t record, uint32_t firstExtent, uint32_t extentCount,
                                       uint64_t size, uint64_t offset, void* buffer, size_t length,
                                       size_t* bytesRead) const {
  *bytesRead = 0;
  if (offset >= size || length == 0) return S_OK;
  uint32_t low = 0;
  ExtentRef e;
  HRESULT hr = FindExtent(firstExtent, extentCount, size, offset, &low, &e);
  if (FAILED(hr)) return hr;
  const uint64_t want = std::min<uint64_t>(length, size - offset);
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t done = 0;
  uint64_t expected = e.streamOffset;
  for (uint32_t i = low; done < want; ++i) {
    if (i >= firstExtent + extentCount) return kFileCorrupt;
    if (i != low && FAILED(hr = Element(kSectionExtents, i, &e))) return hr;
    if (!ExtentFollows(e, expected, size)) return kFileCorrupt;
    expected += e.length;
    const uint64_t at = offset + done;
    if (at >= expected) continue;
    const uint64_t inExtent = at - e.streamOffset;
    const uint64_t n = std::min<uint64_t>(e.length - inExtent, want - done);
    if (e.chunk == kNone) {
      std::memset(out + done, 0, static_cast<size_t>(n));
    } else {
      ChunkRef chunk;
      if (FAILED(hr = Chunk(e.chunk, &chunk))) return hr;
      if (chunk.length != e.length) return kFileCorrupt;
      if (FAILED(hr = ReadChunkPart(record, e.chunk, chunk, inExtent, out + done, static_cast<size_t>(n)))) {
        return hr;
      }
    }
    done += n;
  }
  *bytesRead = static_cast<size_t>(done);
  return S_OK;
}

// Every extent is read, in runs of a block's worth, and checked to follow the
// one before, so that the total is that of the stream the reads would see.
HRESULT ImageReader::Impl::StoredBytes(uint32_t firstExtent, uint32_t extentCount, uint64_t size,
                                       uint64_t* stored) const {
  *stored = 0;
  if (size == 0) return S_OK;
  if (extentCount == 0 || !RangeFits(firstExtent, extentCount, counts_[kSectionExtents])) return kFileCorrupt;
  constexpr uint32_t kRun = 512;
  ExtentRef run[kRun];
  uint64_t expected = 0;
  for (uint32_t done = 0; done < extentCount;) {
    const uint32_t n = std::min(kRun, extentCount - done);
    HRESULT hr = ReadBytes(kSectionExtents, uint64_t{firstExtent + done} * sizeof(ExtentRef), n * sizeof(ExtentRef), run);
    if (FAILED(hr)) return hr;
    for (uint32_t i = 0; i < n; ++i) {
      if (!ExtentFollows(run[i], expected, size)) return kFileCorrupt;
      expected += run[i].length;
      if (run[i].chunk != kNone) *stored += run[i].length;
    }
    done += n;
  }
  return expected == size ? S_OK : kFileCorrupt;
}

HRESULT ImageReader::Impl::SeekExtents(uint32_t firstExtent, uint32_t extentCount, uint64_t size,
                                       uint64_t offset, bool hole, uint64_t* found) const {
  *found = 0;
  if (offset >= size) return kHandleEof;
  uint32_t i = 0;
  ExtentRef e;
  HRESULT hr = FindExtent(firstExtent, extentCount, size, offset, &i, &e);
  if (FAILED(hr)) return hr;
  for (uint64_t expected = e.streamOffset;; ++i) {
    if (i >= firstExtent + extentCount) break;
    if (FAILED(hr = Element(kSectionExtents, i, &e))) return hr;
    if (!ExtentFollows(e, expected, size)) return kFileCorrupt;
    expected += e.length;
    if ((e.chunk == kNone) == hole) {
      *found = std::max(offset, e.streamOffset);
      return S_OK;
    }
  }
  // The end of a stream counts as a hole; no data follows there.
  if (!hole) return kHandleEof;
  *found = size;
  return S_OK;
}

HRESULT ImageReader::Impl::ReadWhole(const ChunkRef& chunk, void* buffer) const {
  if (chunk.dataFile >= dataFileReaders_.size() || dataFileReaders_[chunk.dataFile] == nullptr) return kFileCorrupt;
  if (FAILED(dataFileReaders_[chunk.dataFile]->ReadChunk(PlaceOf(chunk), 0, buffer, chunk.length))) return kFileCorrupt;
  return S_OK;
}

bool ImageReader::Impl::IsChecked(uint32_t chunk) const {
  if (kUncheckedReads) return true;
  return (checked_[chunk / 64].load(std::memory_order_acquire) >> (chunk % 64) & 1) != 0;
}

void ImageReader::Impl::MarkChecked(uint32_t chunk) const {
  checked_[chunk / 64].fetch_or(uint64_t{1} << (chunk % 64), std::memory_order_release);
}

// `at`..`at + n` of chunk `index` (checked by Chunk). A chunk not checked
// yet is read whole and checked first; where the caller wants less than all
// of it, through a buffer per thread (the mount's threads read 1 MiB chunks
// in pieces).
HRESULT ImageReader::Impl::ReadChunkPart(uint32_t record, uint32_t index, const ChunkRef& chunk, uint64_t at,
                                         uint8_t* out, size_t n) const {
  const DataFileReader& dataFile = *dataFileReaders_[chunk.dataFile];
  if (IsChecked(index)) return SUCCEEDED(dataFile.ReadChunk(PlaceOf(chunk), at, out, n)) ? S_OK : kFileCorrupt;
  uint8_t* whole = out;
  thread_local std::unique_ptr<uint8_t[]> scratch;
  if (at != 0 || n != chunk.length) {
    if (!scratch) scratch.reset(new uint8_t[kChunkSize]);
    whole = scratch.get();
  }
  HRESULT hr = dataFile.ReadChunk(PlaceOf(chunk), 0, whole, chunk.length);
  if (FAILED(hr)) {
    LogDamage(record, index, chunk, "cannot be read");
    return kFileCorrupt;
  }
  if (FAILED(hr = CheckChunk(record, index, chunk, whole))) return hr;
  if (whole != out) std::memcpy(out, whole + at, n);
  return S_OK;
}

HRESULT ImageReader::Impl::CheckChunk(uint32_t record, uint32_t index, const ChunkRef& chunk,
                                      const uint8_t* bytes) const {
  const Hash128 hash = HashContent(bytes, chunk.length);
  if (std::memcmp(hash.bytes, chunk.hash, sizeof chunk.hash) != 0) {
    LogDamage(record, index, chunk, "does not match its content hash");
    return kFileCorrupt;
  }
  MarkChecked(index);
  return S_OK;
}

HRESULT ImageReader::Impl::ReadChunk(uint32_t record, uint32_t index, void* buffer) const {
  ChunkRef chunk;
  HRESULT hr = Chunk(index, &chunk);
  if (FAILED(hr)) return hr;
  auto* bytes = static_cast<uint8_t*>(buffer);
  if (FAILED(ReadWhole(chunk, bytes))) {
    LogDamage(record, index, chunk, "cannot be read");
    return kFileCorrupt;
  }
  return CheckChunk(record, index, chunk, bytes);
}

// One name of the record, up to the root. Only for the log line of damage:
// it looks through the entries for one that names the record.
WideString ImageReader::Impl::PathOf(uint32_t record) const {
  std::vector<WideString> names;
  while (record != 0 && record < RecordCount() && names.size() < RecordCount()) {
    uint32_t entry = kNone;
    EntryRef ref = {};
    for (uint32_t i = 0; i < counts_[kSectionEntries] && entry == kNone; ++i) {
      if (SUCCEEDED(Element(kSectionEntries, i, &ref)) && ref.record == record) entry = i;
    }
    WideString name;
    if (entry == kNone || FAILED(Name(ref.name, &name))) break;
    names.push_back(std::move(name));
    uint32_t parent = 0;
    for (uint32_t r = 0; r < RecordCount(); ++r) {
      RecordRef dir;
      if (SUCCEEDED(Element(kSectionRecords, r, &dir)) && IsDirectory(dir) && entry >= dir.firstChild &&
          entry - dir.firstChild < dir.childCount) {
        parent = r;
        break;
      }
    }
    record = parent;
  }
  WideString path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!path.empty()) path.push_back(u'\\');
    path += *it;
  }
  return path;
}

// One line on the standard error stream per damaged chunk found, naming the
// image, the entry that was read and where the chunk lies.
void ImageReader::Impl::LogDamage(uint32_t record, uint32_t index, const ChunkRef& chunk, const char* what) const {
  const std::string image = os::NarrowForDisplay(JoinPath(directory_, name_));
  const std::string dataFile = os::NarrowForDisplay(DataFileName(dataFiles_[chunk.dataFile]));
  // A chunk read for no entry (none is, today) is named by itself alone.
  std::string entry;
  if (record != kNone) {
    entry = "entry \"" + os::NarrowForDisplay(PathOf(record)) + "\" (record " + std::to_string(record) + "): ";
  }
  std::fprintf(stderr,
               "zarnfs: image %s: %schunk %u (%u bytes at offset %llu of data file %s) %s\n",
               image.c_str(), entry.c_str(), index, chunk.length,
               static_cast<unsigned long long>(chunk.offset), dataFile.c_str(), what);
}

HRESULT ImageReader::Impl::VerifyBlocks() const {
  std::vector<uint8_t> buffer(kBlockSize);
  for (const ChunkRef& block : blocks_) {
    if (FAILED(ReadWhole(block, buffer.data()))) return kFileCorrupt;
    const Hash128 hash = HashContent(buffer.data(), block.length);
    if (std::memcmp(hash.bytes, block.hash, sizeof block.hash) != 0) return kFileCorrupt;
  }
  return S_OK;
}

}  // namespace zarnfs
