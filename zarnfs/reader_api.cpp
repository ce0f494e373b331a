// The exported reader: thin accessors over the checked image.
#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "errors.h"
#include "image_reader_impl.h"
#include "images_in_directory.h"
#include "names.h"
#include "platform/layout/reparse.h"

namespace zarnfs {
namespace {

constexpr uint32_t kDirectoryAttribute = 0x10;

// Splits "dir\name" (or "dir/name"); a bare name is in the current directory.
void SplitImagePath(WideStringView path, WideString* directory, WideString* name) {
  // Either separator counts, and the last one splits. "a\b/img" gives "a\b" and "img". For "\img"
  // the separator is at 0, so one character is kept and the directory is "\" instead of an empty
  // string. A path that ends in a separator gives an empty name, which Open refuses with
  // kInvalidName.
  const size_t slash = path.find_last_of(WIDE("\\/"));
  if (slash == WideStringView::npos) {
    *directory = WIDE(".");
    *name = WideString(path);
    return;
  }
  *directory = WideString(path.substr(0, slash == 0 ? 1 : slash));
  *name = WideString(path.substr(slash + 1));
}

using ChunkKey = std::pair<std::string, uint64_t>;

// A chunk's pack field is an index into its own image's pack list, so it means nothing in another
// image. The key uses the pack's id bytes and the offset instead, which Summarize can compare
// across images. The string is built with an explicit length so that a zero byte in the id does
// not cut it short.
ChunkKey KeyOf(const ImageReader::Impl& image, const ChunkRef& chunk) {
  const PackRef& pack = image.packs()[chunk.pack];
  return {std::string(reinterpret_cast<const char*>(pack.id), sizeof pack.id), chunk.offset};
}

}  // namespace

// Takes over an Impl that Open has already loaded; the accessors below use impl_ without a null
// test.
ImageReader::ImageReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the full definition of Impl to delete it.
ImageReader::~ImageReader() = default;

HRESULT ImageReader::Open(WideStringView directory, WideStringView name,
                          std::unique_ptr<ImageReader>* reader) {
  // The null source makes the longer Open treat the image as local and take a lease.
  return Open(directory, name, nullptr, reader);
}

HRESULT ImageReader::Open(WideStringView directory, WideStringView name,
                          std::shared_ptr<const DataFileSource> source,
                          std::unique_ptr<ImageReader>* reader) {
  // Emptied before anything can fail, so the caller never keeps an earlier reader after an error.
  reader->reset();
  if (name.empty()) return kInvalidName;
  auto impl = std::make_unique<Impl>();
  // gc of the directory frees only what its own data files hold.
  const bool local = source == nullptr;
  // Whether the image is local has to be worked out before this call: source is moved into Load,
  // and a moved-from shared_ptr is null, so a later test would find every image local.
  const HRESULT hr = impl->Load(WideString(directory), WideString(name), true, std::move(source));
  if (FAILED(hr)) return hr;
  if (local) impl->TakeLease();
  reader->reset(new ImageReader(std::move(impl)));
  return S_OK;
}

HRESULT ImageReader::OpenPath(WideStringView imagePath, std::unique_ptr<ImageReader>* reader) {
  WideString directory, name;
  SplitImagePath(imagePath, &directory, &name);
  return Open(directory, name, reader);
}

uint32_t ImageReader::RecordCount() const { return static_cast<uint32_t>(impl_->records().size()); }

// Walks down from record 0, the root, one FindChild per name. A path that splits into no names
// gives the root itself. *recordId is written only on success.
HRESULT ImageReader::Lookup(WideStringView path, uint32_t* recordId) const {
  std::vector<WideStringView> names;
  HRESULT hr = SplitPath(path, &names);
  if (FAILED(hr)) return hr;
  uint32_t at = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    hr = impl_->FindChild(at, names[i], &at);
    if (hr == kDirectoryInvalid) return kPathNotFound;
    // In "a\b\c" a missing "b" (i = 1, 2 < 3) becomes kPathNotFound, while a missing "c" (i = 2)
    // stays kFileNotFound, so a caller can tell a missing parent from a missing last name.
    if (FAILED(hr)) return (hr == kFileNotFound && i + 1 < names.size()) ? kPathNotFound : hr;
  }
  *recordId = at;
  return S_OK;
}

// One step of Lookup, but with FindChild's result passed on unchanged: kDirectoryInvalid is not
// turned into kPathNotFound here.
HRESULT ImageReader::LookupChild(uint32_t directoryId, WideStringView name, uint32_t* recordId) const {
  return impl_->FindChild(directoryId, name, recordId);
}

HRESULT ImageReader::ListDirectory(uint32_t directoryId, std::vector<DirectoryEntry>* entries) const {
  // kNone serves as a count without limit; ListDirectoryPart cuts it down to the children there
  // are.
  return ListDirectoryPart(directoryId, 0, kNone, entries);
}

HRESULT ImageReader::ListDirectoryPart(uint32_t directoryId, uint32_t first, uint32_t count,
                                       std::vector<DirectoryEntry>* entries) const {
  entries->clear();
  if (directoryId >= impl_->records().size()) return kInvalidParameter;
  const RecordRef& dir = impl_->records()[directoryId];
  if ((dir.attributes & kDirectoryAttribute) == 0) return kDirectoryInvalid;
  // Starting at or past the end is an empty success, so a caller reading in parts can stop at the
  // first empty one. The test also keeps the subtraction below from wrapping.
  if (first >= dir.childCount) return S_OK;
  // With 10 children, first 8 and count 5, n is min(5, 2) = 2, and the loop takes entries
  // firstChild + 8 and firstChild + 9.
  const uint32_t n = std::min(count, dir.childCount - first);
  entries->reserve(n);
  // A directory's children lie next to each other in entries(), and entryNames() runs parallel to
  // it, so one index serves both.
  for (uint32_t i = dir.firstChild + first; i < dir.firstChild + first + n; ++i) {
    entries->push_back({impl_->entryNames()[i], impl_->entries()[i].record});
  }
  return S_OK;
}

HRESULT ImageReader::GetEntry(uint32_t recordId, EntryInfo* info) const {
  if (recordId >= impl_->records().size()) return kInvalidParameter;
  const RecordRef& r = impl_->records()[recordId];
  *info = EntryInfo{};
  info->recordId = recordId;
  info->attributes = r.attributes;
  info->linkCount = r.linkCount;
  info->isDirectory = (r.attributes & kDirectoryAttribute) != 0;
  info->size = r.size;
  info->creationTime = r.creationTime;
  info->lastWriteTime = r.lastWriteTime;
  info->changeTime = r.changeTime;
  info->lastAccessTime = r.lastAccessTime;
  // A size of 0 stands for no descriptor; ViewEntry and CollectNtfsAttributes then skip reading
  // one.
  info->securityDescriptorSize =
      r.security == kNone ? 0 : static_cast<uint32_t>(impl_->SecurityOf(r).size());
  info->reparseDataSize = r.reparse.length;
  info->eaBufferSize = r.ea.length;
  // Data too short to hold a tag leaves reparseTag as EntryInfo{} set it.
  if (r.reparse.length >= sizeof(info->reparseTag)) {
    const std::vector<uint8_t> reparse = impl_->Blob(r.reparse);
    layout::Load(layout::Bytes(reparse), offsetof(layout::ReparseHeader, ReparseTag), &info->reparseTag);
  }
  info->streamCount = r.streamCount;
  info->childCount = r.childCount;
  return S_OK;
}

// As in the two getters after it, the id is checked before it indexes records(), and a bad id
// leaves *bytes untouched.
HRESULT ImageReader::GetSecurityDescriptor(uint32_t recordId, std::vector<uint8_t>* bytes) const {
  if (recordId >= impl_->records().size()) return kInvalidParameter;
  *bytes = impl_->SecurityOf(impl_->records()[recordId]);
  return S_OK;
}

HRESULT ImageReader::GetReparseData(uint32_t recordId, std::vector<uint8_t>* bytes) const {
  if (recordId >= impl_->records().size()) return kInvalidParameter;
  *bytes = impl_->Blob(impl_->records()[recordId].reparse);
  return S_OK;
}

HRESULT ImageReader::GetExtendedAttributes(uint32_t recordId, std::vector<uint8_t>* bytes) const {
  if (recordId >= impl_->records().size()) return kInvalidParameter;
  *bytes = impl_->Blob(impl_->records()[recordId].ea);
  return S_OK;
}

// Gives names and sizes only; the contents come from ReadStream, by name.
HRESULT ImageReader::ListStreams(uint32_t recordId, std::vector<NamedStreamInfo>* streams) const {
  streams->clear();
  if (recordId >= impl_->records().size()) return kInvalidParameter;
  const RecordRef& r = impl_->records()[recordId];
  for (uint32_t i = r.firstStream; i < r.firstStream + r.streamCount; ++i) {
    streams->push_back({impl_->streamNames()[i], impl_->streams()[i].size});
  }
  return S_OK;
}

HRESULT ImageReader::ReadData(uint32_t recordId, uint64_t offset, void* buffer, size_t length,
                              size_t* bytesRead) const {
  *bytesRead = 0;
  if (recordId >= impl_->records().size()) return kInvalidParameter;
  const RecordRef& r = impl_->records()[recordId];
  // A directory has no unnamed data to read. ReadStream makes no such test and leaves it to
  // FindStream to say whether the record has the stream.
  if ((r.attributes & kDirectoryAttribute) != 0) return kDirectoryInvalid;
  return impl_->ReadExtents(recordId, r.firstExtent, r.extentCount, r.size, offset, buffer, length,
                            bytesRead);
}

HRESULT ImageReader::ReadStream(uint32_t recordId, WideStringView streamName, uint64_t offset,
                                void* buffer, size_t length, size_t* bytesRead) const {
  *bytesRead = 0;
  const StreamRef* stream = nullptr;
  const HRESULT hr = impl_->FindStream(recordId, streamName, &stream);
  if (FAILED(hr)) return hr;
  return impl_->ReadExtents(recordId, stream->firstExtent, stream->extentCount, stream->size, offset, buffer,
                            length, bytesRead);
}

// The ids keep the order of packs(), which is also what a chunk's pack index counts in.
std::vector<DataFileId> ImageReader::DataFiles() const {
  std::vector<DataFileId> ids(impl_->packs().size());
  for (size_t i = 0; i < ids.size(); ++i) {
    std::memcpy(ids[i].bytes, impl_->packs()[i].id, sizeof ids[i].bytes);
  }
  return ids;
}

// Reads each chunk into one reused buffer and drops the bytes; only the result of ReadChunk
// matters. It stops at the first failure and reports any kind as kFileCorrupt. An image without
// chunks passes.
HRESULT ImageReader::Verify() const {
  std::vector<uint8_t> buffer(kChunkSize);
  for (uint32_t i = 0; i < impl_->chunks().size(); ++i) {
    if (FAILED(impl_->ReadChunk(i, buffer.data()))) return kFileCorrupt;
  }
  return S_OK;
}

HRESULT ImageReader::Summarize(ImageSummary* summary) const {
  *summary = ImageSummary{};
  // The root is in no directory, so entries() lacks it and one is added.
  summary->entries = impl_->entries().size() + 1;
  summary->records = impl_->records().size();
  for (const RecordRef& r : impl_->records()) summary->logicalBytes += r.size;
  for (const StreamRef& s : impl_->streams()) summary->logicalBytes += s.size;
  for (const ExtentRef& e : impl_->extents()) {
    // An extent without a chunk is a run of zeros: it counts as zeroBytes and adds nothing to
    // storedBytes.
    if (e.chunk == kNone) summary->zeroBytes += e.length;
  }
  std::set<ChunkKey> elsewhere;
  std::vector<WideString> images;
  HRESULT hr = ListImages(impl_->directory(), &images);
  if (FAILED(hr)) return hr;
  for (const WideString& name : images) {
    // Without this skip the image would be compared with itself and every chunk would count as
    // shared.
    if (name == impl_->name()) continue;
    Impl other;
    // An image that does not load is passed over instead of failing the summary; its chunks then
    // do not count as shared.
    if (FAILED(other.Load(impl_->directory(), name, false))) continue;
    for (const ChunkRef& chunk : other.chunks()) elsewhere.insert(KeyOf(other, chunk));
  }
  for (const ChunkRef& chunk : impl_->chunks()) {
    summary->storedBytes += chunk.length;
    // Each stored chunk lands in exactly one of the two sums. With chunks of 100 and 50 bytes, the
    // second also used by another image, storedBytes is 150, sharedBytes 50 and uniqueBytes 100.
    if (elsewhere.count(KeyOf(*impl_, chunk)) != 0) {
      summary->sharedBytes += chunk.length;
    } else {
      summary->uniqueBytes += chunk.length;
    }
  }
  summary->baseImages = impl_->lineage();
  return S_OK;
}

}  // namespace zarnfs
