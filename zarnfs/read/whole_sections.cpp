// Version 1: the sections lie whole in the image file, each under its
// checksum, and every structure is checked once at open; the accessors then
// read them in memory.
#include <cstring>

#include "zarnfs/format/metadata_check.h"
#include "zarnfs/format/names.h"
#include "zarnfs/read/chunk_fetch.h"
#include "zarnfs/read/section_source.h"

namespace zarnfs {
namespace {

// T must have the size the section's elements have in the file: ParseHeader has shown that `count`
// of those fill exactly `size` bytes, and the read into the vector relies on it. The checksum is
// compared before anything in the section is used.
template <typename T>
HRESULT CopySection(const File& file, const SectionRef& section, std::vector<T>* out) {
  out->resize(section.count);
  if (section.size == 0) return S_OK;
  if (FAILED(file.ReadAt(section.offset, out->data(), section.size))) return kFileCorrupt;
  if (Checksum(out->data(), section.size) != section.checksum) return kFileCorrupt;
  return S_OK;
}

// Load fills the vectors and runs every check; after it succeeds nothing here changes, so the
// const members need no lock. The overrides that have nothing left to check simply return their
// fixed answers.
class WholeSections final : public SectionSource {
 public:
  // The element sizes given are those in memory, not in the file: chunks_ holds widened entries,
  // and ReadBytes must work out offsets and totals in the units that CopyBytes copies.
  explicit WholeSections(const ChunkFetch& fetch) : SectionSource(kFormatVersion1, kElementSize, fetch) {}

  HRESULT Load(const File& file, uint64_t fileSize);

  HRESULT CheckInDataFiles(bool all) const override;
  // Every record's parent is 0: the tree was checked whole at open.
  HRESULT CheckDirectoryRecord(uint32_t, const RecordRef& record) const override {
    return record.parent != 0 ? kFileCorrupt : S_OK;
  }
  HRESULT CheckChildPlace(uint32_t, uint32_t, const RecordRef&) const override { return S_OK; }
  bool DirectoryNeedsCheck(uint32_t) const override { return false; }
  void DirectoryChecked(uint32_t) const override {}
  const std::vector<ChunkRef>& blocks() const override { return noBlocks_; }
  const SectionBlocks& sectionBlocks(Section) const override { return noSection_; }
  HRESULT VerifyBlocks() const override { return S_OK; }

 private:
  HRESULT CopyBytes(Section section, uint64_t offset, size_t size, uint8_t* out) const override;
  HRESULT ParseHeader(uint64_t fileSize);
  HRESULT LoadSections(const File& file);
  WideString NameAt(const BlobRef& ref) const;
  bool InOrder(WideStringView previous, WideStringView next) const { return NamesInOrder(flags_, previous, next); }
  HRESULT CheckBlobs() const;
  HRESULT CheckChunksAndExtents() const;
  HRESULT CheckStreamExtents(uint32_t first, uint32_t count, uint64_t size) const;
  HRESULT CheckRecords() const;
  HRESULT CheckTree() const;

  ImageHeader header_ = {};
  std::vector<ChunkRef> chunks_;
  std::vector<ExtentRef> extents_;
  std::vector<StreamRef> streams_;
  std::vector<BlobRef> security_;
  std::vector<RecordRef> records_;
  std::vector<EntryRef> entries_;
  std::vector<BlobRef> lineageRefs_;
  std::vector<uint8_t> blobs_;
  // blocks() and sectionBlocks() return references, so the empty answers must be objects that live
  // as long as the source.
  const std::vector<ChunkRef> noBlocks_;
  const SectionBlocks noSection_ = {};
};

// The order of the checks matters. CheckBlobs shows that names lie in the heap before CheckRecords
// and CheckTree read them through NameAt, and CheckRecords shows that child ranges lie in entries_
// before CheckTree follows them.
HRESULT WholeSections::Load(const File& file, uint64_t fileSize) {
  if (fileSize < sizeof(ImageHeader)) return kBadFormat;
  if (FAILED(file.ReadAt(0, &header_, sizeof header_))) return kBadFormat;
  HRESULT hr;
  if (FAILED(hr = ParseHeader(fileSize))) return hr;
  if (FAILED(hr = LoadSections(file))) return hr;
  // Must come before CheckBlobs, as BlobFits takes the size of the heap from counts_. Sections
  // this version lacks keep a count of 0, so ReadBytes refuses to read from them.
  for (uint32_t s = 0; s < kSectionCountV2; ++s) counts_[s] = header_.sections[s].count;
  if (FAILED(hr = CheckBlobs())) return hr;
  if (FAILED(hr = CheckChunksAndExtents())) return hr;
  if (FAILED(hr = CheckRecords())) return hr;
  return CheckTree();
}

HRESULT WholeSections::ParseHeader(uint64_t fileSize) {
  if (std::memcmp(header_.magic, kImageMagic, sizeof kImageMagic) != 0) return kBadFormat;
  // The version and header size are settled before the checksum, since the place of the checksum
  // field depends on the layout. What this reader doesn't know is kBadFormat; a known layout with
  // wrong contents is kFileCorrupt.
  if (header_.version != kFormatVersion1 || header_.headerSize != sizeof(ImageHeader)) {
    return kBadFormat;
  }
  if (header_.checksum != Checksum(&header_, offsetof(ImageHeader, checksum))) return kFileCorrupt;
  if ((header_.flags & ~kKnownFlags) != 0) return kBadFormat;
  flags_ = header_.flags;
  if (header_.fileSize != fileSize || header_.rootRecord != 0) return kFileCorrupt;
  for (uint32_t i = 0; i < kSectionCountV2; ++i) {
    const SectionRef& s = header_.sections[i];
    // As the file holds them: chunk entries of 32 bytes, widened at load.
    const uint64_t element = kElementSizeV2[i];
    // The offset is compared with fileSize before the subtraction, which would otherwise wrap. In
    // a file of 4096 bytes, a section at 4088 may have at most 8 bytes.
    if (s.offset % 8 != 0 || s.offset < sizeof(ImageHeader) || s.offset > fileSize ||
        s.size > fileSize - s.offset) {
      return kFileCorrupt;
    }
    // The division bounds `count` first, so the product can't overflow; the product then refuses a
    // remainder. With 32-byte chunk entries, a size of 100 and a count of 3 pass the first test
    // but fail the second, as 96 is not 100. A count below kNone keeps every index distinct from
    // the marker for "none".
    if (s.count > s.size / element || s.count * element != s.size || s.count >= kNone) {
      return kFileCorrupt;
    }
  }
  return S_OK;
}

HRESULT WholeSections::LoadSections(const File& file) {
  const SectionRef* s = header_.sections;
  HRESULT hr;
  if (FAILED(hr = CopySection(file, s[kSectionDataFiles], &dataFiles_))) return hr;
  // Read in the form the file holds, so that size and checksum match, and then widened to the
  // entries the accessors expect.
  std::vector<ChunkRefV2> chunks;
  if (FAILED(hr = CopySection(file, s[kSectionChunks], &chunks))) return hr;
  chunks_.reserve(chunks.size());
  for (const ChunkRefV2& chunk : chunks) chunks_.push_back(WidenChunkRef(chunk));
  if (FAILED(hr = CopySection(file, s[kSectionExtents], &extents_))) return hr;
  if (FAILED(hr = CopySection(file, s[kSectionStreams], &streams_))) return hr;
  if (FAILED(hr = CopySection(file, s[kSectionSecurity], &security_))) return hr;
  if (FAILED(hr = CopySection(file, s[kSectionRecords], &records_))) return hr;
  if (FAILED(hr = CopySection(file, s[kSectionEntries], &entries_))) return hr;
  if (FAILED(hr = CopySection(file, s[kSectionLineage], &lineageRefs_))) return hr;
  return CopySection(file, s[kSectionBlobs], &blobs_);
}

HRESULT WholeSections::CopyBytes(Section section, uint64_t offset, size_t size, uint8_t* out) const {
  // Indexed by section, so the order must follow the Section constants. The null slot is never
  // copied from: its section has a count of 0, and ReadBytes returns early for a size of 0 and
  // refuses any other.
  const void* sections[kSectionCount] = {dataFiles_.data(), chunks_.data(),      extents_.data(),
                                         streams_.data(),   security_.data(),    records_.data(),
                                         entries_.data(),   lineageRefs_.data(), blobs_.data(),
                                         nullptr};
  std::memcpy(out, static_cast<const uint8_t*>(sections[section]) + offset, size);
  return S_OK;
}

// The caller must have found with BlobFits(ref, 2) that the name lies in the heap; nothing is
// checked here. The offset is in bytes and the length in 16-bit units: 5 units at offset 12 are
// bytes 12 to 21. They are copied because the offset need not be even.
WideString WholeSections::NameAt(const BlobRef& ref) const {
  WideString name(ref.length, WCHAR(0));
  if (ref.length > 0) std::memcpy(name.data(), blobs_.data() + ref.offset, ref.length * sizeof(uint16_t));
  return name;
}

// Names, security descriptors and lineage: every reference inside the heap
// and every name one Windows can hold.
HRESULT WholeSections::CheckBlobs() const {
  for (const BlobRef& sd : security_) {
    if (!BlobFits(sd, 1) || FAILED(CheckSecurityDescriptor(blobs_.data() + sd.offset, sd.length))) {
      return kFileCorrupt;
    }
  }
  for (const BlobRef& ref : lineageRefs_) {
    // The range test has to come first, as NameAt reads the heap without one.
    if (!BlobFits(ref, 2) || !IsValidName(NameAt(ref))) return kFileCorrupt;
  }
  // For entries and streams only the range is settled here. Whether the names are valid and in
  // order is left to CheckTree and CheckRecords, which know the directory or record they belong
  // to.
  for (const EntryRef& entry : entries_) {
    if (!BlobFits(entry.name, 2)) return kFileCorrupt;
  }
  for (const StreamRef& stream : streams_) {
    if (!BlobFits(stream.name, 2)) return kFileCorrupt;
  }
  return S_OK;
}

HRESULT WholeSections::CheckChunksAndExtents() const {
  for (const ChunkRef& chunk : chunks_) {
    if (chunk.dataFile >= dataFiles_.size() || chunk.length == 0 || chunk.length > kChunkSize) {
      return kFileCorrupt;
    }
  }
  for (const ExtentRef& extent : extents_) {
    if (extent.length == 0 || extent.reserved != 0) return kFileCorrupt;
    // A hole has no chunk to compare with, so its length may exceed kChunkSize; a data extent must
    // be exactly as long as its chunk.
    if (extent.chunk == kNone) continue;
    if (extent.chunk >= chunks_.size() || chunks_[extent.chunk].length != extent.length) {
      return kFileCorrupt;
    }
  }
  return S_OK;
}

// The extents of one stream follow each other from offset 0 to its size.
HRESULT WholeSections::CheckStreamExtents(uint32_t first, uint32_t count, uint64_t size) const {
  // The range test also keeps `first + count` from wrapping in the loop below.
  if (!RangeFits(first, count, extents_.size()) || size > kMaxStreamSize) return kFileCorrupt;
  uint64_t at = 0;
  for (uint32_t i = first; i < first + count; ++i) {
    const ExtentRef& extent = extents_[i];
    // For a size of 150, extents of 100 bytes at 0 and 50 bytes at 100 move `at` from 0 to 100 to
    // 150; a second extent at 90 would overlap and fail. As `at` never passes `size`, the
    // subtraction can't wrap. An empty stream must have no extents, since none has length 0.
    if (extent.streamOffset != at || extent.length > size - at) return kFileCorrupt;
    at += extent.length;
  }
  return at == size ? S_OK : kFileCorrupt;
}

HRESULT WholeSections::CheckRecords() const {
  // Record 0 is the root, from which lookups and walks start, so it must exist and be a directory.
  if (records_.empty() || !IsDirectory(records_[0])) return kFileCorrupt;
  std::vector<uint8_t> streamOwned(streams_.size(), 0);
  for (const RecordRef& record : records_) {
    // kNone stands for a record without a security descriptor.
    if (record.security != kNone && record.security >= security_.size()) return kFileCorrupt;
    if (record.parent != 0 || record.linkCount == 0) return kFileCorrupt;
    if (FAILED(CheckStreamExtents(record.firstExtent, record.extentCount, record.size))) {
      return kFileCorrupt;
    }
    // An empty reference must still point inside the heap.
    if (!BlobFits(record.reparse, 1) || !BlobFits(record.ea, 1)) return kFileCorrupt;
    if (record.reparse.length > 0 &&
        FAILED(CheckReparseData(blobs_.data() + record.reparse.offset, record.reparse.length))) {
      return kFileCorrupt;
    }
    if (record.ea.length > 0 && FAILED(CheckEaBuffer(blobs_.data() + record.ea.offset, record.ea.length))) {
      return kFileCorrupt;
    }
    if (IsDirectory(record)) {
      // With a size of 0, the extent check above has already shown that a directory has no
      // extents.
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
      // The first stream has nothing before it to be compared with. Strict order also rules out
      // two streams of the same name.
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
HRESULT WholeSections::CheckTree() const {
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
      // An entry met a second time means that two directory ranges overlap.
      if (entryOwned[i]++ != 0 || entry.reserved != 0) return kFileCorrupt;
      // No entry may name record 0, so the root can't turn up below itself.
      if (entry.record == 0 || entry.record >= recordCount) return kFileCorrupt;
      WideString name = NameAt(entry.name);
      if (!IsValidName(name)) return kFileCorrupt;
      if (i > record.firstChild && !InOrder(previous, name)) return kFileCorrupt;
      previous = std::move(name);
      ++names[entry.record];
    }
  }
  // An entry in no directory's range could never be reached by name.
  for (uint8_t owned : entryOwned) {
    if (owned == 0) return kFileCorrupt;
  }
  // Starts at 1 because the root has no entry. A file with three entries must have a linkCount of
  // 3, while a directory with two entries is refused whatever its count says.
  for (size_t r = 1; r < recordCount; ++r) {
    const bool directory = IsDirectory(records_[r]);
    if (names[r] == 0 || (directory && names[r] != 1)) return kFileCorrupt;
    if (records_[r].linkCount != names[r]) return kFileCorrupt;
  }
  // The root's link count is 1 although no entry names it.
  if (records_[0].linkCount != 1) return kFileCorrupt;
  std::vector<uint32_t> queue{0};
  // The queue is also the list of directories reached: `q` moves along it while children are added
  // behind. Two directories that name only each other have one name each and pass the counts
  // above, but the walk from the root never meets them, so the queue ends shorter than
  // `directories`.
  for (size_t q = 0; q < queue.size(); ++q) {
    const RecordRef& record = records_[queue[q]];
    for (uint32_t i = record.firstChild; i < record.firstChild + record.childCount; ++i) {
      if (IsDirectory(records_[entries_[i].record])) queue.push_back(entries_[i].record);
    }
    if (queue.size() > directories) return kFileCorrupt;
  }
  return queue.size() == directories ? S_OK : kFileCorrupt;
}

// Every chunk lies in its data file. Without all of them open (gc) no chunk
// is read, and none is looked at.
HRESULT WholeSections::CheckInDataFiles(bool all) const {
  if (!all) return S_OK;
  // Needs the data files to be open, as Holds is asked about each chunk; this is why it is not
  // part of Load.
  for (const ChunkRef& chunk : chunks_) {
    if (!fetch_.Holds(chunk)) return kFileCorrupt;
  }
  return S_OK;
}

}  // namespace

HRESULT OpenWholeSections(const File& file, uint64_t fileSize, const ChunkFetch& fetch,
                          std::unique_ptr<SectionSource>* out) {
  auto sections = std::make_unique<WholeSections>(fetch);
  // `out` is set only once every check has passed, so a caller never gets a source that is partly
  // loaded.
  const HRESULT hr = sections->Load(file, fileSize);
  if (FAILED(hr)) return hr;
  *out = std::move(sections);
  return S_OK;
}

}  // namespace zarnfs
