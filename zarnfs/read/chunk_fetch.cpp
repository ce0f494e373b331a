// Chunks of an image's data files: the one fetch, and the reader's data
// chunks through it, each checked once and its damage logged.
#include "zarnfs/read/chunk_fetch.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "zarnfs/codec/codec.h"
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

DataFileIndexEntry EntryOf(const ChunkRef& chunk) {
  DataFileIndexEntry entry = {};
  std::memcpy(entry.hash, chunk.hash, sizeof entry.hash);
  CopyChunkPlace(chunk, &entry);
  return entry;
}

}  // namespace

FrameCache::Frame FrameCache::Get(uint32_t dataFile, uint64_t offset) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = where_.find(Key{dataFile, offset});
  if (it == where_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

void FrameCache::Put(uint32_t dataFile, uint64_t offset, Frame frame) {
  if (frame->size() > capacity_) return;
  std::lock_guard<std::mutex> guard(lock_);
  const Key key{dataFile, offset};
  if (where_.count(key) != 0) return;
  held_ += frame->size();
  order_.emplace_front(key, std::move(frame));
  where_[key] = order_.begin();
  while (held_ > capacity_) {
    held_ -= order_.back().second->size();
    where_.erase(order_.back().first);
    order_.pop_back();
  }
}

void FrameCache::Drop(uint32_t dataFile, uint64_t offset) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = where_.find(Key{dataFile, offset});
  if (it == where_.end()) return;
  held_ -= it->second->second->size();
  order_.erase(it->second);
  where_.erase(it);
}

bool ChunkFetch::Holds(const ChunkRef& chunk) const {
  const DataFileReader* dataFile = DataFile(chunk.dataFile);
  if (dataFile == nullptr) return false;
  return FrameFieldsValid(chunk.offset, chunk.storedLength, chunk.length, chunk.frameOffset, chunk.frameLength,
                          chunk.codec, dataFile->dataEnd());
}

HRESULT ChunkFetch::Frame(const ChunkRef& chunk, FrameCache::Frame* frame, const char** fault) const {
  *frame = frames_.Get(chunk.dataFile, chunk.offset);
  if (*frame != nullptr) return S_OK;
  const DataFileReader* dataFile = DataFile(chunk.dataFile);
  const DataFileIndexEntry entry = EntryOf(chunk);
  std::vector<uint8_t> stored(chunk.storedLength);
  if (dataFile == nullptr ||
      FAILED(dataFile->ReadChunk(FramePlace(dataFile->id(), entry), 0, stored.data(), stored.size()))) {
    if (fault != nullptr) *fault = "cannot be read";
    return kFileCorrupt;
  }
  auto bytes = std::make_shared<std::vector<uint8_t>>(chunk.frameLength);
  // Each reading thread keeps its codec's state for the next frame.
  thread_local FrameCodec codec;
  const HRESULT hr = codec.Decompress(static_cast<Codec>(chunk.codec), stored.data(), chunk.storedLength,
                                      bytes->data(), chunk.frameLength);
  if (hr == kOutOfMemory) return hr;
  if (FAILED(hr)) {
    dataFile->Refused(FramePlace(dataFile->id(), entry));
    if (fault != nullptr) *fault = "cannot be decompressed";
    return kFileCorrupt;
  }
  frames_.Put(chunk.dataFile, chunk.offset, bytes);
  *frame = std::move(bytes);
  return S_OK;
}

HRESULT ChunkFetch::Fetch(const ChunkRef& chunk, uint8_t* whole, const char** fault) const {
  const DataFileReader* dataFile = DataFile(chunk.dataFile);
  if (dataFile == nullptr) {
    if (fault != nullptr) *fault = "cannot be read";
    return kFileCorrupt;
  }
  const DataFileIndexEntry entry = EntryOf(chunk);
  if (IsWholeChunkFrame(entry)) {
    // Read in place: nothing to decompress.
    if (FAILED(dataFile->ReadChunk(FramePlace(dataFile->id(), entry), 0, whole, chunk.length))) {
      if (fault != nullptr) *fault = "cannot be read";
      return kFileCorrupt;
    }
  } else {
    FrameCache::Frame frame;
    const HRESULT hr = Frame(chunk, &frame, fault);
    if (FAILED(hr)) return hr;
    std::memcpy(whole, frame->data() + chunk.frameOffset, chunk.length);
  }
  const Hash128 hash = HashContent(whole, chunk.length);
  if (std::memcmp(hash.bytes, chunk.hash, sizeof chunk.hash) != 0) {
    // Whatever holds a copy of the frame drops it: a read again reads it
    // again, from its data file.
    if (!IsWholeChunkFrame(entry)) {
      frames_.Drop(chunk.dataFile, chunk.offset);
      dataFile->Refused(FramePlace(dataFile->id(), entry));
    }
    if (fault != nullptr) *fault = "does not match its content hash";
    return kFileCorrupt;
  }
  return S_OK;
}

HRESULT ChunkFetch::ReadChecked(const ChunkRef& chunk, uint64_t at, uint8_t* out, size_t n) const {
  const DataFileReader* dataFile = dataFiles_[chunk.dataFile].get();
  const DataFileIndexEntry entry = EntryOf(chunk);
  if (IsWholeChunkFrame(entry)) {
    return SUCCEEDED(dataFile->ReadChunk(FramePlace(dataFile->id(), entry), at, out, n)) ? S_OK : kFileCorrupt;
  }
  FrameCache::Frame frame;
  if (FAILED(Frame(chunk, &frame, nullptr))) return kFileCorrupt;
  std::memcpy(out, frame->data() + chunk.frameOffset + at, n);
  return S_OK;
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
