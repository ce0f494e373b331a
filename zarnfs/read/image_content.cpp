// Reading an image: open, its data files and lease, and the checked
// accessors over the sections of its format version. Version 1 was checked
// whole at open; versions 2 and 3 have their header and tables checked at
// open, every block of metadata on its first use, and every structure by the
// accessor that hands it out; the accessors make the same checks for all.
#include "zarnfs/read/image_content.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "zarnfs/format/errors.h"
#include "zarnfs/format/metadata_check.h"
#include "zarnfs/format/names.h"

namespace zarnfs {

// The steps build on each other: the section source gives the data file table, the data files let
// block-held sections be read, and only then can the root record and the lineage be fetched
// through Element. The first failure ends the load and leaves the members filled so far as they
// are.
HRESULT ImageReader::Impl::Load(const WideString& folder, const WideString& name,
                                bool openDataFiles, std::shared_ptr<const DataFileSource> source) {
  folder_ = folder;
  name_ = name;
  File file;
  HRESULT hr = File::OpenRead(JoinPath(folder, name), &file);
  if (FAILED(hr)) return hr;
  uint64_t fileSize = 0;
  if (FAILED(hr = file.Size(&fileSize))) return hr;
  // The source is given fetch_ while that has no data files yet, so nothing that lies in metadata
  // blocks can be read until OpenDataFiles has handed them over.
  if (FAILED(hr = OpenSectionSource(file, fileSize, fetch_, &sections_))) return hr;
  if (source == nullptr) source = std::make_shared<LocalDataFiles>(folder_);
  if (FAILED(hr = OpenDataFiles(*source, openDataFiles))) return hr;
  RecordRef root;
  // Record 0 is the root. Any failure to read it is reported as kFileCorrupt, whatever code Record
  // gave.
  if (Count(kSectionRecords) == 0 || FAILED(Record(0, &root)) || !IsDirectory(root)) return kFileCorrupt;
  if (FAILED(hr = LoadLineage())) return hr;
  // One bit per chunk, 64 to a word: 64 chunks give 64 / 64 + 1 = 2 words, and an image with no
  // chunks still gets one. The trailing parentheses zero the words, so every chunk starts as not
  // yet checked.
  checked_.reset(new std::atomic<uint64_t>[Count(kSectionChunks) / 64 + 1]());
  return S_OK;
}

// The data files that hold metadata blocks always, the others only with
// `all`; then what the version checks in them.
HRESULT ImageReader::Impl::OpenDataFiles(const DataFileSource& source, bool all) {
  const std::vector<DataFileRef>& table = dataFiles();
  std::vector<uint8_t> holdsBlocks(table.size(), 0);
  // The index is used as it stands, so each block's dataFile must be below the table size by the
  // time the section source is open.
  for (const ChunkRef& block : blocks()) holdsBlocks[block.dataFile] = 1;
  std::vector<std::unique_ptr<DataFileReader>> readers(table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    // A skipped file leaves a null reader in its slot, which keeps reader indexes equal to table
    // indexes. DataFile gives null for it, and a Fetch from it ends in kFileCorrupt.
    if (!all && holdsBlocks[i] == 0) continue;
    DataFileId id;
    std::memcpy(id.bytes, table[i].id, sizeof id.bytes);
    std::unique_ptr<DataFileBytes> bytes;
    // A data file that is missing or cannot be opened is not damage: its own
    // code goes up, and the log names the file.
    if (const HRESULT hr = source.Open(id, &bytes); FAILED(hr)) {
      std::fprintf(stderr, "zarnfs: image %s: data file %s cannot be opened (0x%08X)\n",
                   os::NarrowForDisplay(JoinPath(folder_, name_)).c_str(),
                   os::NarrowForDisplay(DataFileName(table[i])).c_str(), static_cast<unsigned>(hr));
      return hr;
    }
    auto reader = std::make_unique<DataFileReader>();
    // Here the bytes were found but do not open as the file the table entry describes, so this
    // counts as damage, unlike a failure of the source above.
    if (FAILED(reader->Open(std::move(bytes), &table[i]))) return kFileCorrupt;
    readers[i] = std::move(reader);
  }
  // The readers are handed over together, after the last one opened, so a failed open leaves
  // fetch_ with none. The version's own check has to come after this, since the sections read
  // their data files through fetch_.
  fetch_.SetDataFiles(std::move(readers));
  return sections_->CheckInDataFiles(all);
}

// A reader that cannot write its lease (a folder it may only read) still
// reads; a gc run by someone who may write there cannot see it, so the
// reason is told unless it is that.
void ImageReader::Impl::TakeLease() {
  // With no data files there is nothing for gc to free, so no lease is needed.
  if (dataFiles().empty()) return;
  auto lease = std::make_unique<Lease>();
  const HRESULT hr = lease->Take(DataFolderOf(folder_), JoinPath(folder_, name_), dataFiles());
  if (SUCCEEDED(hr)) {
    lease_ = std::move(lease);
  } else if (hr != kAccessDenied) {
    std::fprintf(stderr, "zarnfs: image %s: no lease taken (0x%08X): gc may free its data while it is open\n",
                 os::NarrowForDisplay(JoinPath(folder_, name_)).c_str(), static_cast<unsigned>(hr));
  }
}

// Runs once, from Load, so lineage() can later hand out names that were already checked. A single
// bad name fails the whole open.
HRESULT ImageReader::Impl::LoadLineage() {
  lineage_.clear();
  for (uint64_t i = 0; i < Count(kSectionLineage); ++i) {
    BlobRef ref;
    WideString name;
    if (FAILED(Element(kSectionLineage, i, &ref)) || FAILED(Name(ref, &name)) || !IsValidName(name)) {
      return kFileCorrupt;
    }
    lineage_.push_back(std::move(name));
  }
  return S_OK;
}

HRESULT ImageReader::Impl::VerifyBlocks() const { return sections_->VerifyBlocks(); }

// Checks the record against the section counts before handing it out, so callers may use its
// ranges and references without testing them again. The output is written only once every check
// has passed.
HRESULT ImageReader::Impl::Record(uint32_t id, RecordRef* out) const {
  RecordRef r;
  HRESULT hr = Element(kSectionRecords, id, &r);
  if (FAILED(hr)) return hr;
  if (r.linkCount == 0 || r.size > kMaxStreamSize) return kFileCorrupt;
  if (r.security != kNone && r.security >= Count(kSectionSecurity)) return kFileCorrupt;
  if (!BlobFits(r.reparse, 1) || !BlobFits(r.ea, 1)) return kFileCorrupt;
  // Streams walks from firstStream to firstStream + streamCount and takes this range as sound; the
  // child and extent ranges below are checked for the same reason.
  if (!RangeFits(r.firstStream, r.streamCount, Count(kSectionStreams))) return kFileCorrupt;
  if (IsDirectory(r)) {
    // A directory has no data of its own, so a size or an extent on one is damage.
    if (r.size != 0 || r.extentCount != 0) return kFileCorrupt;
    if (!RangeFits(r.firstChild, r.childCount, Count(kSectionEntries))) return kFileCorrupt;
    if (FAILED(hr = sections_->CheckDirectoryRecord(id, r))) return hr;
  } else {
    // The child range and the parent belong to directories only and must be zero on anything else.
    if (r.firstChild != 0 || r.childCount != 0 || r.parent != 0) return kFileCorrupt;
    if (!RangeFits(r.firstExtent, r.extentCount, Count(kSectionExtents))) return kFileCorrupt;
    // Bytes must come from some extent. The reverse, extents on a record of size zero, is not
    // refused here.
    if (r.extentCount == 0 && r.size != 0) return kFileCorrupt;
  }
  *out = r;
  return S_OK;
}

HRESULT ImageReader::Impl::Chunk(uint32_t index, ChunkRef* out, bool inData) const {
  ChunkRef c;
  HRESULT hr;
  // Element finds an entry at index * sizeof(T), so T must be the type the section really stores:
  // reading narrow entries with the wide type would land between entries. The stored element size
  // decides, and both paths then share the checks below.
  if (sections_->ElementSize(kSectionChunks) == sizeof(ChunkRefV2)) {
    // Version 2 blocks hold the older, narrower entries.
    ChunkRefV2 old;
    if (FAILED(hr = Element(kSectionChunks, index, &old))) return hr;
    c = WidenChunkRef(old);
  } else if (FAILED(hr = Element(kSectionChunks, index, &c))) {
    return hr;
  }
  // A length from 1 to kChunkSize means that a buffer of kChunkSize bytes can take any chunk this
  // returns.
  if (c.dataFile >= dataFiles().size() || c.length == 0 || c.length > kChunkSize) return kFileCorrupt;
  if (c.reserved[0] != 0 || c.reserved[1] != 0 || c.reserved[2] != 0) return kFileCorrupt;
  if (inData && !fetch_.Holds(c)) return kFileCorrupt;
  *out = c;
  return S_OK;
}

// A name's length counts WCHARs while its offset counts bytes: with two-byte units, a length of 5
// reads 10 bytes. Only the place in the heap is checked here; whether the name is valid is left to
// the caller.
HRESULT ImageReader::Impl::Name(const BlobRef& ref, WideString* name) const {
  if (!BlobFits(ref, sizeof(WCHAR))) return kFileCorrupt;
  name->assign(ref.length, WCHAR(0));
  return ReadBytes(kSectionBlobs, ref.offset, ref.length * sizeof(WCHAR), name->data());
}

// An empty reference gives an empty buffer before its offset is looked at, which is how the
// callers see that a record has no such data.
HRESULT ImageReader::Impl::BufferOf(const BlobRef& ref, std::vector<uint8_t>* bytes) const {
  bytes->clear();
  if (ref.length == 0) return S_OK;
  if (!BlobFits(ref, 1)) return kFileCorrupt;
  bytes->resize(ref.length);
  return ReadBytes(kSectionBlobs, ref.offset, ref.length, bytes->data());
}

// Takes the size from the reference alone, without reading or checking the descriptor, so a size
// can be returned for a descriptor that SecurityOf then refuses.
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

// No security (kNone) gives an empty buffer. A reference that is present but empty still goes
// through the descriptor check, unlike empty reparse data or extended attributes, which simply
// mean none. After a refusal the buffer may still hold the refused bytes.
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

// The section is indexed by record id and may be shorter than the record table, or empty: a record
// past its end has no Linux metadata, which is not an error.
HRESULT ImageReader::Impl::LinuxRef(uint32_t record, BlobRef* ref) const {
  *ref = {};
  if (record >= Count(kSectionLinux)) return S_OK;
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
  // Paired with DirectoryChecked below, which is reached only after the whole range has passed. A
  // damaged directory is therefore never marked and is refused on each use.
  if (!sections_->DirectoryNeedsCheck(directory)) return S_OK;
  WideString previous, name;
  for (uint32_t i = record.firstChild; i < record.firstChild + record.childCount; ++i) {
    EntryRef entry;
    HRESULT hr = Element(kSectionEntries, i, &entry);
    if (FAILED(hr) || FAILED(hr = Name(entry.name, &name))) return kFileCorrupt;
    if (entry.reserved != 0 || entry.record == 0 || entry.record >= Count(kSectionRecords)) {
      return kFileCorrupt;
    }
    if (!IsValidName(name)) return kFileCorrupt;
    // The first entry has nothing before it to compare with. FindChild halves the range by this
    // order, so one misplaced name could hide others from it.
    if (i > record.firstChild && !InOrder(previous, name)) return kFileCorrupt;
    previous.swap(name);
  }
  sections_->DirectoryChecked(directory);
  return S_OK;
}

// The record an entry of a checked directory names, itself checked, in the
// place the version's rule gives it.
HRESULT ImageReader::Impl::ChildAt(uint32_t directory, uint32_t entry, uint32_t* record) const {
  // Expects CheckDirectory to have passed for this directory. That check only puts the record id
  // in range; the record itself is read and checked here, when the child is asked for.
  EntryRef ref;
  HRESULT hr = Element(kSectionEntries, entry, &ref);
  if (FAILED(hr)) return hr;
  RecordRef child;
  if (FAILED(hr = Record(ref.record, &child))) return hr;
  if (FAILED(hr = sections_->CheckChildPlace(directory, entry, child))) return hr;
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
  // Starting at or past the end is no error but gives an empty list, so a caller can page through
  // a directory until nothing comes back.
  if (first >= dir.childCount) return S_OK;
  // With 10 children, first 8 and count 5, n is min(5, 2) = 2; if firstChild is 100, entries 108
  // and 109 are read. Taking the smaller value also keeps a count of kNone from running past the
  // range.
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
  // Finds the first name not below the wanted one; an equal name moves high, so the search goes on
  // to the left. With a, README, Readme, z at 10 to 13 and "readme" wanted, the probes at 12 and
  // 11 lower high, the one at 10 raises low, and low ends at 11.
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
  // No match and several inexact matches both end as not found: with README and Readme present,
  // "readme" finds neither, while "Readme" was already returned by the loop.
  if (matches != 1) return kFileNotFound;
  return ChildAt(directory, match, record);
}

// Takes a record that Record has checked. Streams are checked on every call, with no mark kept as
// there is for directories, and a failure may leave the streams read before it in the list.
HRESULT ImageReader::Impl::Streams(const RecordRef& record, std::vector<StreamEntry>* streams) const {
  streams->clear();
  for (uint32_t i = record.firstStream; i < record.firstStream + record.streamCount; ++i) {
    StreamEntry stream;
    HRESULT hr = Element(kSectionStreams, i, &stream.ref);
    if (FAILED(hr) || FAILED(hr = Name(stream.ref.name, &stream.name))) return kFileCorrupt;
    if (!IsValidStreamName(stream.name) || stream.ref.size > kMaxStreamSize) return kFileCorrupt;
    // The entry pushed last is the one before this, so its name serves as the previous one.
    if (!streams->empty() && !InOrder(streams->back().name, stream.name)) return kFileCorrupt;
    if (!RangeFits(stream.ref.firstExtent, stream.ref.extentCount, Count(kSectionExtents))) return kFileCorrupt;
    if (stream.ref.extentCount == 0 && stream.ref.size != 0) return kFileCorrupt;
    streams->push_back(std::move(stream));
  }
  return S_OK;
}

// Reads and checks all the streams of the record before searching, so damage in any of them fails
// the lookup, even for another name.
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

}  // namespace zarnfs
