// Reading an image: every structure is checked once at load, so the accessors
// only index what is known to be in range.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "errors.h"
#include "image_reader_impl.h"
#include "metadata_check.h"
#include "names.h"

namespace zarnfs {
namespace {

// Loads an image into vectors, proves its cross-references and opens the data files its chunks lie
// in, then serves lookups and reads. Load runs its passes in a fixed order because later ones
// index by values that earlier ones accepted. CheckRecords and CheckTree also fill streamNames_
// and entryNames_, which run parallel to streams_ and entries_ and are what FindStream and
// FindChild search. A read goes from ReadExtents through ReadChunkPart to a PackReader, and bits
// in checked_ record which chunks have matched their hash. Load must succeed first, with openPacks
// set if chunk bytes are to be read, while TakeLease is a separate step that needs packs_.
constexpr uint32_t kDirectoryAttribute = 0x10;

// A build made only to measure what checking chunks on read costs.
#if defined(ZARNFS_UNCHECKED_READS)
constexpr bool kUncheckedReads = true;
#else
// While this is false, IsChecked consults the bitmap, so the first read of a chunk goes through
// the hash comparison.
constexpr bool kUncheckedReads = false;
#endif

// Copies a section byte for byte into a vector of T, so T must have exactly the layout stored in
// the image. ParseHeader must have run first: it proves that count elements occupy exactly size
// bytes, which keeps ReadAt inside the resized vector.
template <typename T>
HRESULT CopySection(const File& file, const SectionRef& section, std::vector<T>* out) {
  out->resize(section.count);
  // An empty section is accepted without reading anything or comparing its checksum.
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

// Subtracts instead of adding, so first + count cannot wrap. With a total of 10, first 8 and count
// 2 fit, count 3 does not, and first 10 with count 0 is a valid empty range.
bool RangeFits(uint64_t first, uint64_t count, size_t total) {
  return first <= total && count <= total - first;
}

}  // namespace

// Checks the header before any section is read and the sections before anything indexes into them.
// CheckBlobs has to precede the passes that call NameAt, and CheckRecords has to precede
// CheckTree, which walks child ranges without testing them again.
HRESULT ImageReader::Impl::Load(const WideString& directory, const WideString& name,
                                bool openPacks, std::shared_ptr<const DataFileSource> source) {
  directory_ = directory;
  name_ = name;
  File file;
  HRESULT hr = File::OpenRead(JoinPath(directory, name), &file);
  if (FAILED(hr)) return hr;
  uint64_t fileSize = 0;
  if (FAILED(hr = file.Size(&fileSize))) return hr;
  // A file shorter than the header is reported as a wrong format, not as corruption, and is turned
  // away before the fixed-size read.
  if (fileSize < sizeof(ImageHeader)) return kBadFormat;
  if (FAILED(file.ReadAt(0, &header_, sizeof header_))) return kBadFormat;
  if (FAILED(hr = ParseHeader(fileSize))) return hr;
  if (FAILED(hr = LoadSections(file))) return hr;
  if (FAILED(hr = CheckBlobs())) return hr;
  if (FAILED(hr = CheckChunksAndExtents())) return hr;
  if (FAILED(hr = CheckRecords())) return hr;
  if (FAILED(hr = CheckTree())) return hr;
  lineage_.clear();
  for (const BlobRef& ref : lineageRefs_) lineage_.push_back(NameAt(ref));
  // One bit per chunk in 64-bit words, with the trailing () zeroing them so that every chunk
  // starts unchecked. The + 1 covers a partial last word: 65 chunks need 65 / 64 + 1 = 2 words. It
  // also keeps the array non-empty when there are no chunks.
  checked_.reset(new std::atomic<uint64_t>[chunks_.size() / 64 + 1]());
  // Without openPacks the structures are fully checked but packFiles_ stays empty, so chunk bytes
  // cannot be read from such a reader; its tables, names and blobs can.
  if (!openPacks) return S_OK;
  if (source == nullptr) source = std::make_shared<LocalDataFiles>(directory_);
  return OpenPacks(*source);
}

// Magic, version and header size come first, so a foreign or differently versioned file gives
// kBadFormat, while a recognised header with damaged contents gives kFileCorrupt.
HRESULT ImageReader::Impl::ParseHeader(uint64_t fileSize) {
  if (std::memcmp(header_.magic, kImageMagic, sizeof kImageMagic) != 0) return kBadFormat;
  if (header_.version != kFormatVersion || header_.headerSize != sizeof(ImageHeader)) {
    return kBadFormat;
  }
  // The checksum covers the header bytes that lie before the checksum field itself, so a field
  // placed after it would not be covered.
  if (header_.checksum != Checksum(&header_, offsetof(ImageHeader, checksum))) return kFileCorrupt;
  // A flag bit this code does not know rejects the image, since ignoring it could mean misreading
  // the contents.
  if ((header_.flags & ~kKnownFlags) != 0) return kBadFormat;
  if (header_.fileSize != fileSize || header_.rootRecord != 0) return kFileCorrupt;
  // Indexed by section number, so the entries must stay in the same order as the section
  // constants. The last element size is 1 because the blob heap is counted in bytes.
  static constexpr size_t kElementSize[kSectionCount] = {
      sizeof(PackRef), sizeof(ChunkRef), sizeof(ExtentRef), sizeof(StreamRef), sizeof(BlobRef),
      sizeof(RecordRef), sizeof(EntryRef), sizeof(BlobRef), 1};
  for (uint32_t i = 0; i < kSectionCount; ++i) {
    const SectionRef& s = header_.sections[i];
    // The offset is compared with fileSize before the subtraction, which would otherwise wrap for
    // an offset past the end.
    if (s.offset % 8 != 0 || s.offset < sizeof(ImageHeader) || s.offset > fileSize ||
        s.size > fileSize - s.offset) {
      return kFileCorrupt;
    }
    // The division bounds count first, so the product that follows cannot overflow. With 16-byte
    // elements and a size of 40, count 3 fails the first test (40 / 16 = 2) and count 2 fails the
    // second (32 is not 40). Counts stay below kNone so that no valid index equals the value used
    // for "no reference".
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
  if (FAILED(hr = CopySection(file, s[kSectionPacks], &packs_))) return hr;
  if (FAILED(hr = CopySection(file, s[kSectionChunks], &chunks_))) return hr;
  if (FAILED(hr = CopySection(file, s[kSectionExtents], &extents_))) return hr;
  if (FAILED(hr = CopySection(file, s[kSectionStreams], &streams_))) return hr;
  if (FAILED(hr = CopySection(file, s[kSectionSecurity], &security_))) return hr;
  if (FAILED(hr = CopySection(file, s[kSectionRecords], &records_))) return hr;
  if (FAILED(hr = CopySection(file, s[kSectionEntries], &entries_))) return hr;
  if (FAILED(hr = CopySection(file, s[kSectionLineage], &lineageRefs_))) return hr;
  return CopySection(file, s[kSectionBlobs], &blobs_);
}

// The length counts units, not bytes, so it is widened before multiplying: 5 units of size 2 need
// 10 bytes from offset. An empty reference passes even when its offset is exactly the end of the
// heap.
bool ImageReader::Impl::BlobFits(const BlobRef& ref, size_t unitSize) const {
  const uint64_t bytes = static_cast<uint64_t>(ref.length) * unitSize;
  return ref.offset <= blobs_.size() && bytes <= blobs_.size() - ref.offset;
}

// Copies 16-bit units out of the heap without a bounds test, so the reference must already have
// passed BlobFits with a unit size of 2.
WideString ImageReader::Impl::NameAt(const BlobRef& ref) const {
  WideString name(ref.length, WCHAR(0));
  if (ref.length > 0) std::memcpy(name.data(), blobs_.data() + ref.offset, ref.length * sizeof(uint16_t));
  return name;
}

// Here the length is in bytes, unlike in NameAt. The reference must already have passed BlobFits
// with a unit size of 1.
std::vector<uint8_t> ImageReader::Impl::Blob(const BlobRef& ref) const {
  if (ref.length == 0) return {};
  return std::vector<uint8_t>(blobs_.begin() + ref.offset, blobs_.begin() + ref.offset + ref.length);
}

// A record whose security is kNone yields an empty vector; any other index was proved in range by
// CheckRecords.
std::vector<uint8_t> ImageReader::Impl::SecurityOf(const RecordRef& record) const {
  if (record.security == kNone) return {};
  return Blob(security_[record.security]);
}

// Names, security descriptors and lineage: every reference inside the heap
// and every name one Windows can hold.
HRESULT ImageReader::Impl::CheckBlobs() const {
  for (const BlobRef& sd : security_) {
    // BlobFits has to come first, because the descriptor check reads through the pointer formed
    // from offset and length.
    if (!BlobFits(sd, 1) || FAILED(CheckSecurityDescriptor(blobs_.data() + sd.offset, sd.length))) {
      return kFileCorrupt;
    }
  }
  for (const BlobRef& ref : lineageRefs_) {
    if (!BlobFits(ref, 2) || !IsValidName(NameAt(ref))) return kFileCorrupt;
  }
  // Only the bounds of entry and stream names are tested here. CheckTree and CheckRecords decode
  // them later, keep the result, and check validity and order.
  for (const EntryRef& entry : entries_) {
    if (!BlobFits(entry.name, 2)) return kFileCorrupt;
  }
  for (const StreamRef& stream : streams_) {
    if (!BlobFits(stream.name, 2)) return kFileCorrupt;
  }
  return S_OK;
}

// Chunk offsets are not judged here, because their limit is the end of the data in the pack, which
// is known only once OpenPacks has opened it.
HRESULT ImageReader::Impl::CheckChunksAndExtents() const {
  for (const ChunkRef& chunk : chunks_) {
    if (chunk.pack >= packs_.size() || chunk.length == 0 || chunk.length > kChunkSize) {
      return kFileCorrupt;
    }
  }
  for (const ExtentRef& extent : extents_) {
    // Refusing zero lengths makes every extent advance its stream, so start offsets within a
    // stream ascend strictly, as the binary search in ReadExtents requires.
    if (extent.length == 0 || extent.reserved != 0) return kFileCorrupt;
    // An extent with no chunk is a hole, which ReadExtents fills with zeros.
    if (extent.chunk == kNone) continue;
    // An extent covers its chunk exactly, so a position inside the extent is also the position
    // inside the chunk. ReadExtents relies on this when it passes inExtent on.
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
    // Any gap or overlap fails the first test. For size 100, extents (0, 60) and (60, 40) pass
    // with at going 0, 60, 100, while a second extent starting at 50 or 61 is refused. The second
    // test keeps at from passing size.
    if (extent.streamOffset != at || extent.length > size - at) return kFileCorrupt;
    at += extent.length;
  }
  // Catches extents that stop short. With no extents, only a stream of size 0 passes.
  return at == size ? S_OK : kFileCorrupt;
}

HRESULT ImageReader::Impl::CheckRecords() {
  // Record 0 is the root, so an image without records, or with a file in that place, is refused
  // before anything starts a walk from it.
  if (records_.empty() || !IsDirectory(records_[0])) return kFileCorrupt;
  streamNames_.resize(streams_.size());
  std::vector<uint8_t> streamOwned(streams_.size(), 0);
  for (const RecordRef& record : records_) {
    if (record.security != kNone && record.security >= security_.size()) return kFileCorrupt;
    if (record.reserved != 0 || record.linkCount == 0) return kFileCorrupt;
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
      // Proves the child range once, so CheckTree, FindChild and PathOf can index entries_ by it
      // directly.
      if (record.size != 0 || !RangeFits(record.firstChild, record.childCount, entries_.size())) {
        return kFileCorrupt;
      }
    } else if (record.childCount != 0 || record.firstChild != 0) {
      return kFileCorrupt;
    }
    // The range must be proved before the loop, which indexes streams_, streamOwned and
    // streamNames_ with it.
    if (!RangeFits(record.firstStream, record.streamCount, streams_.size())) return kFileCorrupt;
    for (uint32_t i = record.firstStream; i < record.firstStream + record.streamCount; ++i) {
      const StreamRef& stream = streams_[i];
      // A stream belongs to one record only.
      if (streamOwned[i]++ != 0) return kFileCorrupt;
      streamNames_[i] = NameAt(stream.name);
      if (!IsValidStreamName(streamNames_[i])) return kFileCorrupt;
      // The previous name was decoded in the preceding iteration. The first stream of a record has
      // no predecessor, and its neighbour at i - 1 may belong to another record. Strict order also
      // rules out duplicate names.
      if (i > record.firstStream && !InOrder(streamNames_[i - 1], streamNames_[i])) {
        return kFileCorrupt;
      }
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
  // Counts how many entries point to each record, for comparison with the link counts once all
  // directories have been visited.
  std::vector<uint32_t> names(recordCount, 0);
  std::vector<uint8_t> entryOwned(entries_.size(), 0);
  entryNames_.resize(entries_.size());
  size_t directories = 0;
  for (const RecordRef& record : records_) {
    if (!IsDirectory(record)) continue;
    ++directories;
    for (uint32_t i = record.firstChild; i < record.firstChild + record.childCount; ++i) {
      const EntryRef& entry = entries_[i];
      // The counter is non-zero on a second visit, which means two directory ranges overlap.
      if (entryOwned[i]++ != 0 || entry.reserved != 0) return kFileCorrupt;
      // No entry may name record 0, so the root is never anyone's child.
      if (entry.record == 0 || entry.record >= recordCount) return kFileCorrupt;
      entryNames_[i] = NameAt(entry.name);
      if (!IsValidName(entryNames_[i])) return kFileCorrupt;
      if (i > record.firstChild && !InOrder(entryNames_[i - 1], entryNames_[i])) {
        return kFileCorrupt;
      }
      ++names[entry.record];
    }
  }
  // An entry that no directory range covers would be unreachable, so it makes the image corrupt.
  for (uint8_t owned : entryOwned) {
    if (owned == 0) return kFileCorrupt;
  }
  for (size_t r = 1; r < recordCount; ++r) {
    const bool directory = IsDirectory(records_[r]);
    if (names[r] == 0 || (directory && names[r] != 1)) return kFileCorrupt;
    if (records_[r].linkCount != names[r]) return kFileCorrupt;
  }
  // The root has no entry to count, so the loop above starts at 1 and the root's link count is
  // fixed at 1 here.
  if (records_[0].linkCount != 1) return kFileCorrupt;
  std::vector<uint32_t> queue{0};
  // The queue grows while it is walked, so it is indexed by position; iterators would be
  // invalidated by push_back.
  for (size_t q = 0; q < queue.size(); ++q) {
    const RecordRef& record = records_[queue[q]];
    for (uint32_t i = record.firstChild; i < record.firstChild + record.childCount; ++i) {
      if (IsDirectory(records_[entries_[i].record])) queue.push_back(entries_[i].record);
    }
    if (queue.size() > directories) return kFileCorrupt;
  }
  // Counting names alone misses detached loops. If directories A and B contain only each other,
  // each has one name, yet the walk from the root reaches 1 of 3 directories and the image is
  // refused.
  return queue.size() == directories ? S_OK : kFileCorrupt;
}

// Names of one directory (or one record's streams) ascend strictly: by
// upper-cased units alone, or, in an image that says it holds names
// differing only in case, by upper-cased units and then exact units.
bool ImageReader::Impl::InOrder(WideStringView previous, WideStringView next) const {
  if ((header_.flags & kFlagCaseSensitiveNames) != 0) return CompareNamesExact(previous, next) < 0;
  return CompareNames(previous, next) < 0;
}

// Appends one reader per pack in the order of packs_, so chunk.pack indexes both vectors. Any
// failure to open a data file is reported as kFileCorrupt, whatever the underlying error was.
HRESULT ImageReader::Impl::OpenPacks(const DataFileSource& source) {
  for (const PackRef& pack : packs_) {
    DataFileId id;
    std::memcpy(id.bytes, pack.id, sizeof id.bytes);
    std::unique_ptr<DataFileBytes> bytes;
    if (FAILED(source.Open(id, &bytes))) return kFileCorrupt;
    auto reader = std::make_unique<PackReader>();
    if (FAILED(reader->Open(std::move(bytes), &pack))) return kFileCorrupt;
    packFiles_.push_back(std::move(reader));
  }
  for (const ChunkRef& chunk : chunks_) {
    const uint64_t end = packFiles_[chunk.pack]->dataEnd();
    // A chunk must lie between the pack's header and the end of its data. Testing offset against
    // end first keeps the subtraction from wrapping: with end 1000, offset 900 allows a length of
    // up to 100.
    if (chunk.offset < sizeof(PackHeader) || chunk.offset > end || end - chunk.offset < chunk.length) {
      return kFileCorrupt;
    }
  }
  return S_OK;
}

// A reader that cannot write its lease (a folder it may only read) still
// reads; a gc run by someone who may write there cannot see it, so the
// reason is told unless it is that.
void ImageReader::Impl::TakeLease() {
  // An image that uses no data files has nothing to protect from gc.
  if (packs_.empty()) return;
  auto lease = std::make_unique<Lease>();
  const HRESULT hr = lease->Take(DataFolderOf(directory_), JoinPath(directory_, name_), packs_);
  if (SUCCEEDED(hr)) {
    // The lease is kept only on success; otherwise the local object is destroyed on return and the
    // reader carries on without one.
    lease_ = std::move(lease);
  } else if (hr != kAccessDenied) {
    std::fprintf(stderr, "zarnfs: image %s: no lease taken (0x%08X): gc may free its data while it is open\n",
                 os::NarrowForDisplay(JoinPath(directory_, name_)).c_str(), static_cast<unsigned>(hr));
  }
}

// Searches only the directory's slice of entryNames_, and the position found there is also the
// index into entries_. The output is left untouched unless the name is found.
HRESULT ImageReader::Impl::FindChild(uint32_t directory, WideStringView name, uint32_t* record) const {
  if (directory >= records_.size()) return kInvalidParameter;
  const RecordRef& dir = records_[directory];
  if (!IsDirectory(dir)) return kDirectoryInvalid;
  auto first = entryNames_.begin() + dir.firstChild;
  auto last = first + dir.childCount;
  auto it = FindName(first, last, name, [](const WideString& n) -> const WideString& { return n; });
  if (it == last) return kFileNotFound;
  *record = entries_[static_cast<size_t>(it - entryNames_.begin())].record;
  return S_OK;
}

// Works like FindChild on the record's slice of streamNames_. The pointer handed out refers into
// streams_, so it is valid only as long as this object and that vector are unchanged.
HRESULT ImageReader::Impl::FindStream(uint32_t record, WideStringView name,
                                      const StreamRef** stream) const {
  if (record >= records_.size()) return kInvalidParameter;
  const RecordRef& r = records_[record];
  auto first = streamNames_.begin() + r.firstStream;
  auto last = first + r.streamCount;
  auto it = FindName(first, last, name, [](const WideString& n) -> const WideString& { return n; });
  if (it == last) return kFileNotFound;
  *stream = &streams_[static_cast<size_t>(it - streamNames_.begin())];
  return S_OK;
}

// The extent range and size must belong to one stream that passed CheckStreamExtents. A read at or
// past the end succeeds with zero bytes, and one crossing the end is cut short. On failure
// bytesRead stays 0, even if part of the buffer was already filled.
HRESULT ImageReader::Impl::ReadExtents(uint32_t record, uint32_t firstExtent, uint32_t extentCount,
                                       uint64_t size, uint64_t offset, void* buffer, size_t length,
                                       size_t* bytesRead) const {
  *bytesRead = 0;
  if (offset >= size || length == 0) return S_OK;
  const uint64_t want = std::min<uint64_t>(length, size - offset);
  auto first = extents_.begin() + firstExtent;
  auto last = first + extentCount;
  // The last extent that starts at or before `offset`.
  auto it = std::upper_bound(first, last, offset, [](uint64_t value, const ExtentRef& e) {
    return value < e.streamOffset;
  });
  // Stepping back is always possible: offset is below size, so there is at least one extent and
  // the first starts at 0. With extents at 0, 100 and 200 and offset 150, the search lands on 200
  // and this returns to 100.
  --it;
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t done = 0;
  while (done < want && it != last) {
    const uint64_t at = offset + done;
    const uint64_t inExtent = at - it->streamOffset;
    // Takes the rest of the current extent or of the request, whichever is smaller. Only the first
    // extent can have a non-zero inExtent; later ones are entered at their start.
    const uint64_t n = std::min<uint64_t>(it->length - inExtent, want - done);
    if (it->chunk == kNone) {
      std::memset(out + done, 0, static_cast<size_t>(n));
    } else {
      const HRESULT hr = ReadChunkPart(record, it->chunk, inExtent, out + done, static_cast<size_t>(n));
      if (FAILED(hr)) return hr;
    }
    done += n;
    ++it;
  }
  *bytesRead = static_cast<size_t>(done);
  return S_OK;
}

bool ImageReader::Impl::IsChecked(uint32_t chunk) const {
  if (kUncheckedReads) return true;
  // Chunk 70 is bit 6 of word 1. The shift binds tighter than the &, so the 1 masks the shifted
  // word. The acquire load pairs with the release in MarkChecked.
  return (checked_[chunk / 64].load(std::memory_order_acquire) >> (chunk % 64) & 1) != 0;
}

void ImageReader::Impl::MarkChecked(uint32_t chunk) const {
  // An atomic OR keeps the bits of the other 63 chunks when threads mark the same word at once.
  // Two threads may both check one chunk on its first read, and then simply set the same bit
  // twice.
  checked_[chunk / 64].fetch_or(uint64_t{1} << (chunk % 64), std::memory_order_release);
}

// `at`..`at + n` of a chunk. A chunk not checked yet is read whole and
// checked first; where the caller wants less than all of it, through a
// buffer per thread (the mount's threads read 1 MiB chunks in pieces).
HRESULT ImageReader::Impl::ReadChunkPart(uint32_t record, uint32_t chunk, uint64_t at, uint8_t* out,
                                         size_t n) const {
  const ChunkRef& ref = chunks_[chunk];
  const PackReader& pack = *packFiles_[ref.pack];
  // Once a chunk has been checked, only the requested bytes are read from the pack.
  if (IsChecked(chunk)) return SUCCEEDED(pack.ReadChunk(PlaceOf(ref), at, out, n)) ? S_OK : kFileCorrupt;
  // A request for the entire chunk is read straight into the caller's buffer, which saves a copy.
  uint8_t* whole = out;
  thread_local std::unique_ptr<uint8_t[]> scratch;
  if (at != 0 || n != ref.length) {
    // Allocated on a thread's first partial read and reused afterwards. kChunkSize bytes are
    // enough because CheckChunksAndExtents refuses longer chunks.
    if (!scratch) scratch.reset(new uint8_t[kChunkSize]);
    whole = scratch.get();
  }
  HRESULT hr = pack.ReadChunk(PlaceOf(ref), 0, whole, ref.length);
  if (FAILED(hr)) {
    LogDamage(record, chunk, "cannot be read");
    return kFileCorrupt;
  }
  if (FAILED(hr = CheckChunk(record, chunk, whole))) return hr;
  // The hash covers the whole chunk, so even a small request reads all of it. For 300 bytes at 200
  // in a chunk of 1000, all 1000 are read and hashed, then bytes 200 to 499 are copied out.
  if (whole != out) std::memcpy(out, whole + at, n);
  return S_OK;
}

HRESULT ImageReader::Impl::CheckChunk(uint32_t record, uint32_t chunk, const uint8_t* bytes) const {
  const ChunkRef& ref = chunks_[chunk];
  const Hash128 hash = HashContent(bytes, ref.length);
  if (std::memcmp(hash.bytes, ref.hash, sizeof ref.hash) != 0) {
    LogDamage(record, chunk, "does not match its content hash");
    return kFileCorrupt;
  }
  // The bit is set only after a match, so a chunk that failed is read and hashed again at the next
  // attempt.
  MarkChecked(chunk);
  return S_OK;
}

// The chunk index must be in range and the buffer must hold the chunk's full length. No record is
// known here, so kNone is passed and the log line shows "-" for the entry.
HRESULT ImageReader::Impl::ReadChunk(uint32_t chunk, void* buffer) const {
  const ChunkRef& ref = chunks_[chunk];
  auto* bytes = static_cast<uint8_t*>(buffer);
  if (FAILED(packFiles_[ref.pack]->ReadChunk(PlaceOf(ref), 0, bytes, ref.length))) {
    LogDamage(kNone, chunk, "cannot be read");
    return kFileCorrupt;
  }
  return CheckChunk(kNone, chunk, bytes);
}

// Gives an empty path for the root. Each level scans the entries and then the records, so the cost
// grows with the size of the image times the depth. For a file with several links, the entry with
// the lowest index decides which path is returned.
WideString ImageReader::Impl::PathOf(uint32_t record) const {
  std::vector<const WideString*> names;
  // Each step finds one name of the record and the directory holding it;
  // the tree was checked at load, so the walk ends at the root.
  while (record != 0 && record < records_.size() && names.size() < records_.size()) {
    uint32_t entry = kNone;
    for (uint32_t i = 0; i < entries_.size() && entry == kNone; ++i) {
      if (entries_[i].record == record) entry = i;
    }
    if (entry == kNone) break;
    names.push_back(&entryNames_[entry]);
    uint32_t parent = 0;
    for (uint32_t r = 0; r < records_.size(); ++r) {
      const RecordRef& dir = records_[r];
      // Finds the directory whose child range holds the entry. CheckTree proved there is exactly
      // one, so the first match is enough; an empty directory cannot match, as nothing is below a
      // count of 0.
      if (IsDirectory(dir) && entry >= dir.firstChild && entry - dir.firstChild < dir.childCount) {
        parent = r;
        break;
      }
    }
    record = parent;
  }
  WideString path;
  // Names were gathered from the record upwards, so they are joined in reverse: "c", "b", "a"
  // becomes a\b\c.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!path.empty()) path.push_back(u'\\');
    path += **it;
  }
  return path;
}

// One line on the standard error stream per damaged chunk found, naming the
// image, the entry that was read and where the chunk lies.
void ImageReader::Impl::LogDamage(uint32_t record, uint32_t chunk, const char* what) const {
  const ChunkRef& ref = chunks_[chunk];
  const std::string image = os::NarrowForDisplay(JoinPath(directory_, name_));
  const std::string pack = os::NarrowForDisplay(PackFileName(packs_[ref.pack]));
  std::string entry = "-";
  if (record != kNone) entry = "\"" + os::NarrowForDisplay(PathOf(record)) + "\" (record " + std::to_string(record) + ")";
  std::fprintf(stderr,
               "zarnfs: image %s: entry %s: chunk %u (%u bytes at offset %llu of data file %s) %s\n",
               image.c_str(), entry.c_str(), chunk, ref.length,
               static_cast<unsigned long long>(ref.offset), pack.c_str(), what);
}

}  // namespace zarnfs
