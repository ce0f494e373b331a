// Chunks of an image's data files: the one fetch, and the reader's data
// chunks through it, each checked once and its damage logged.
#include "zarnfs/read/chunk_fetch.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "zarnfs/format/hash.h"
#include "zarnfs/read/image_content.h"

namespace zarnfs {
namespace {

// A build made only to measure what checking chunks on read costs.
#if defined(ZARNFS_UNCHECKED_READS)
constexpr bool kUncheckedReads = true;
#else
constexpr bool kUncheckedReads = false;
#endif

ChunkPlace PlaceOf(const ChunkRef& chunk) {
  ChunkPlace place;
  place.offset = chunk.offset;
  place.length = chunk.length;
  std::memcpy(place.hash, chunk.hash, sizeof place.hash);
  return place;
}

}  // namespace

bool ChunkFetch::Holds(const ChunkRef& chunk) const {
  const DataFileReader* dataFile = DataFile(chunk.dataFile);
  if (dataFile == nullptr) return false;
  const uint64_t end = dataFile->dataEnd();
  return chunk.offset >= sizeof(DataFileHeader) && chunk.offset <= end && end - chunk.offset >= chunk.length;
}

HRESULT ChunkFetch::Fetch(const ChunkRef& chunk, uint8_t* whole, const char** fault) const {
  const DataFileReader* dataFile = DataFile(chunk.dataFile);
  if (dataFile == nullptr || FAILED(dataFile->ReadChunk(PlaceOf(chunk), 0, whole, chunk.length))) {
    if (fault != nullptr) *fault = "cannot be read";
    return kFileCorrupt;
  }
  const Hash128 hash = HashContent(whole, chunk.length);
  if (std::memcmp(hash.bytes, chunk.hash, sizeof chunk.hash) != 0) {
    if (fault != nullptr) *fault = "does not match its content hash";
    return kFileCorrupt;
  }
  return S_OK;
}

HRESULT ChunkFetch::ReadChecked(const ChunkRef& chunk, uint64_t at, uint8_t* out, size_t n) const {
  return SUCCEEDED(dataFiles_[chunk.dataFile]->ReadChunk(PlaceOf(chunk), at, out, n)) ? S_OK : kFileCorrupt;
}

bool ImageReader::Impl::IsChecked(uint32_t chunk) const {
  if (kUncheckedReads) return true;
  return (checked_[chunk / 64].load(std::memory_order_acquire) >> (chunk % 64) & 1) != 0;
}

void ImageReader::Impl::MarkChecked(uint32_t chunk) const {
  checked_[chunk / 64].fetch_or(uint64_t{1} << (chunk % 64), std::memory_order_release);
}

// Fetches data chunk `index` whole and checks it, logging damage as a chunk
// of `record`.
HRESULT ImageReader::Impl::FetchData(uint32_t record, uint32_t index, const ChunkRef& chunk, uint8_t* whole) const {
  const char* fault = nullptr;
  if (FAILED(fetch_.Fetch(chunk, whole, &fault))) {
    LogDamage(record, index, chunk, fault);
    return kFileCorrupt;
  }
  MarkChecked(index);
  return S_OK;
}

// `at`..`at + n` of chunk `index` (checked by Chunk). A chunk not checked
// yet is fetched whole first; where the caller wants less than all of it,
// through a buffer per thread (the mount's threads read 1 MiB chunks in
// pieces).
HRESULT ImageReader::Impl::ReadChunkPart(uint32_t record, uint32_t index, const ChunkRef& chunk, uint64_t at,
                                         uint8_t* out, size_t n) const {
  if (IsChecked(index)) return fetch_.ReadChecked(chunk, at, out, n);
  uint8_t* whole = out;
  thread_local std::unique_ptr<uint8_t[]> scratch;
  if (at != 0 || n != chunk.length) {
    if (!scratch) scratch.reset(new uint8_t[kChunkSize]);
    whole = scratch.get();
  }
  const HRESULT hr = FetchData(record, index, chunk, whole);
  if (FAILED(hr)) return hr;
  if (whole != out) std::memcpy(out, whole + at, n);
  return S_OK;
}

HRESULT ImageReader::Impl::ReadChunk(uint32_t record, uint32_t index, void* buffer) const {
  ChunkRef chunk;
  const HRESULT hr = Chunk(index, &chunk);
  if (FAILED(hr)) return hr;
  return FetchData(record, index, chunk, static_cast<uint8_t*>(buffer));
}

// One name of the record, up to the root. Only for the log line of damage:
// it looks through the entries for one that names the record.
WideString ImageReader::Impl::PathOf(uint32_t record) const {
  std::vector<WideString> names;
  while (record != 0 && record < RecordCount() && names.size() < RecordCount()) {
    uint32_t entry = kNone;
    EntryRef ref = {};
    for (uint32_t i = 0; i < Count(kSectionEntries) && entry == kNone; ++i) {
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
  const std::string image = os::NarrowForDisplay(JoinPath(folder_, name_));
  const std::string dataFile = os::NarrowForDisplay(DataFileName(dataFiles()[chunk.dataFile]));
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

}  // namespace zarnfs
