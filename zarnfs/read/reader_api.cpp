// The exported reader: thin accessors over the checked image.
#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "zarnfs/format/errors.h"
#include "zarnfs/read/image_content.h"
#include "zarnfs/data/images_in_folder.h"
#include "zarnfs/data/lock.h"
#include "zarnfs/format/names.h"
#include "zarnfs/read/reach.h"
#include "platform/layout/reparse.h"

namespace zarnfs {
namespace {

// Splits "folder\name" (or "folder/name"); a bare name is in the current folder.
void SplitImagePath(WideStringView path, WideString* folder, WideString* name) {
  // The last separator of either kind splits the path: "a\b/c" gives folder "a\b" and name "c".
  // For "\c" the separator itself is kept as the folder, which would otherwise be empty. A path
  // that ends in a separator gives an empty name, which Open refuses with kInvalidName.
  const size_t slash = path.find_last_of(WIDE("\\/"));
  if (slash == WideStringView::npos) {
    *folder = WIDE(".");
    *name = WideString(path);
    return;
  }
  *folder = WideString(path.substr(0, slash == 0 ? 1 : slash));
  *name = WideString(path.substr(slash + 1));
}

using ChunkKey = std::pair<std::string, uint64_t>;

// chunk.dataFile is an index into this image's own data file table, so it means nothing in another
// image; the key holds the file's id instead. The string is built with an explicit length, so zero
// bytes within the id are kept.
ChunkKey KeyOf(const ImageReader::Impl& image, const ChunkRef& chunk) {
  const DataFileRef& dataFile = image.dataFiles()[chunk.dataFile];
  return {std::string(reinterpret_cast<const char*>(dataFile.id), sizeof dataFile.id), chunk.offset};
}

// Collects the data chunks an image uses, by data file and offset.
HRESULT ChunkKeys(const ImageReader::Impl& image, std::set<ChunkKey>* keys) {
  // Goes through the whole chunk table, whether or not an entry still reaches the chunk, unlike
  // Reach.
  for (uint32_t i = 0; i < image.Count(kSectionChunks); ++i) {
    ChunkRef chunk;
    const HRESULT hr = image.Chunk(i, &chunk, false);
    if (FAILED(hr)) return hr;
    keys->insert(KeyOf(image, chunk));
  }
  return S_OK;
}

}  // namespace

ImageReader::ImageReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is a complete type, as the unique_ptr needs in order to delete it.
ImageReader::~ImageReader() = default;

// A null source marks the image as local: its data files are those of its own folder, and the lock
// and lease below apply.
HRESULT ImageReader::Open(WideStringView directory, WideStringView name,
                          std::unique_ptr<ImageReader>* reader) {
  return Open(directory, name, nullptr, reader);
}

HRESULT ImageReader::Open(WideStringView directory, WideStringView name,
                          std::shared_ptr<const DataFileSource> source,
                          std::unique_ptr<ImageReader>* reader) {
  // Cleared first, so that after a failure the caller holds no reader, not even the one passed in.
  reader->reset();
  if (name.empty()) return kInvalidName;
  auto impl = std::make_unique<Impl>();
  // gc of the folder frees only what its own data files hold. The image
  // is read and the lease taken under the data lock: gc runs before both or
  // after both, so it never frees what was read before the lease was there.
  const bool local = source == nullptr;
  // Held until the function returns, which is after TakeLease; releasing it between Load and the
  // lease would let gc run in the gap. When the caller gives a source, the lock is never acquired.
  FileLock dataLock;
  if (local) dataLock.AcquireToRead(DataFolderOf(WideString(directory)), kDataLockName, LockMode::kShared);
  // `source` is moved away here, so `local` had to be worked out before: a test made afterwards
  // would find a null pointer for every image.
  const HRESULT hr = impl->Load(WideString(directory), WideString(name), true, std::move(source));
  if (FAILED(hr)) return hr;
  if (local) impl->TakeLease();
  reader->reset(new ImageReader(std::move(impl)));
  return S_OK;
}

HRESULT ImageReader::OpenPath(WideStringView imagePath, std::unique_ptr<ImageReader>* reader) {
  WideString folder, name;
  SplitImagePath(imagePath, &folder, &name);
  return Open(folder, name, reader);
}

uint32_t ImageReader::RecordCount() const { return impl_->RecordCount(); }

// Goes down from record 0 one name at a time, each found record being the directory for the next
// name. A path that splits into no names gives the root. `recordId` is written only on success.
HRESULT ImageReader::Lookup(WideStringView path, uint32_t* recordId) const {
  std::vector<WideStringView> names;
  HRESULT hr = SplitPath(path, &names);
  if (FAILED(hr)) return hr;
  uint32_t at = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    hr = impl_->FindChild(at, names[i], &at);
    if (hr == kDirectoryInvalid) return kPathNotFound;
    // A missing last name is kFileNotFound, a missing name before it kPathNotFound. For "a\b\c", a
    // missing "b" (i = 1, and 2 < 3) gives kPathNotFound, a missing "c" (i = 2) gives
    // kFileNotFound. Using a file as a directory on the way is kPathNotFound too.
    if (FAILED(hr)) return (hr == kFileNotFound && i + 1 < names.size()) ? kPathNotFound : hr;
  }
  *recordId = at;
  return S_OK;
}

HRESULT ImageReader::LookupChild(uint32_t directoryId, WideStringView name, uint32_t* recordId) const {
  if (directoryId >= impl_->RecordCount()) return kInvalidParameter;
  return impl_->FindChild(directoryId, name, recordId);
}

HRESULT ImageReader::ListDirectory(uint32_t directoryId, std::vector<DirectoryEntry>* entries) const {
  return ListDirectoryPart(directoryId, 0, kNone, entries);
}

HRESULT ImageReader::ListDirectoryPart(uint32_t directoryId, uint32_t first, uint32_t count,
                                       std::vector<DirectoryEntry>* entries) const {
  entries->clear();
  if (directoryId >= impl_->RecordCount()) return kInvalidParameter;
  return impl_->Children(directoryId, first, count, entries);
}

// `info` is left untouched if the id is out of range or the record can't be read. Once it has been
// reset, a later failure leaves it partly filled, so callers must look at it only on success.
HRESULT ImageReader::GetEntry(uint32_t recordId, EntryInfo* info) const {
  if (recordId >= impl_->RecordCount()) return kInvalidParameter;
  RecordRef r;
  HRESULT hr = impl_->Record(recordId, &r);
  if (FAILED(hr)) return hr;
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
  if (FAILED(hr = impl_->SecuritySize(r, &info->securityDescriptorSize))) return hr;
  info->reparseDataSize = r.reparse.length;
  info->eaBufferSize = r.ea.length;
  // The tag isn't kept in the record, so the reparse data has to be read for it; entries without
  // such data skip that read and keep the tag of the fresh EntryInfo.
  if (r.reparse.length > 0) {
    std::vector<uint8_t> reparse;
    if (FAILED(hr = impl_->ReparseOf(r, &reparse))) return hr;
    layout::Load(layout::Bytes(reparse), offsetof(layout::ReparseHeader, ReparseTag), &info->reparseTag);
  }
  info->streamCount = r.streamCount;
  info->childCount = r.childCount;
  BlobRef linuxRef;
  if (FAILED(hr = impl_->LinuxRef(recordId, &linuxRef))) return hr;
  info->linuxMetadataSize = linuxRef.length;
  return S_OK;
}

HRESULT ImageReader::GetSecurityDescriptor(uint32_t recordId, std::vector<uint8_t>* bytes) const {
  // Cleared before the id is checked, here and in the getters below, so that a failed call does
  // not leave the bytes of an earlier one to be taken for an answer.
  bytes->clear();
  if (recordId >= impl_->RecordCount()) return kInvalidParameter;
  RecordRef r;
  const HRESULT hr = impl_->Record(recordId, &r);
  return FAILED(hr) ? hr : impl_->SecurityOf(r, bytes);
}

HRESULT ImageReader::GetReparseData(uint32_t recordId, std::vector<uint8_t>* bytes) const {
  bytes->clear();
  if (recordId >= impl_->RecordCount()) return kInvalidParameter;
  RecordRef r;
  const HRESULT hr = impl_->Record(recordId, &r);
  return FAILED(hr) ? hr : impl_->ReparseOf(r, bytes);
}

HRESULT ImageReader::GetExtendedAttributes(uint32_t recordId, std::vector<uint8_t>* bytes) const {
  bytes->clear();
  if (recordId >= impl_->RecordCount()) return kInvalidParameter;
  RecordRef r;
  const HRESULT hr = impl_->Record(recordId, &r);
  return FAILED(hr) ? hr : impl_->EaOf(r, bytes);
}

HRESULT ImageReader::GetLinuxMetadata(uint32_t recordId, std::vector<uint8_t>* bytes) const {
  bytes->clear();
  if (recordId >= impl_->RecordCount()) return kInvalidParameter;
  return impl_->LinuxOf(recordId, bytes);
}

HRESULT ImageReader::ListStreams(uint32_t recordId, std::vector<NamedStreamInfo>* streams) const {
  streams->clear();
  if (recordId >= impl_->RecordCount()) return kInvalidParameter;
  RecordRef r;
  HRESULT hr = impl_->Record(recordId, &r);
  if (FAILED(hr)) return hr;
  std::vector<StreamEntry> found;
  if (FAILED(hr = impl_->Streams(r, &found))) return hr;
  for (StreamEntry& s : found) streams->push_back({std::move(s.name), s.ref.size});
  return S_OK;
}

// A read at or past the end succeeds with zero bytes, and one that crosses the end is cut: 50
// bytes asked for at offset 90 of a 100-byte file give 10. `bytesRead` is set only when the whole
// read is done, so after a failure it is 0 although part of the buffer may have been written.
HRESULT ImageReader::ReadData(uint32_t recordId, uint64_t offset, void* buffer, size_t length,
                              size_t* bytesRead) const {
  *bytesRead = 0;
  if (recordId >= impl_->RecordCount()) return kInvalidParameter;
  RecordRef r;
  const HRESULT hr = impl_->Record(recordId, &r);
  if (FAILED(hr)) return hr;
  if ((r.attributes & kDirectoryAttribute) != 0) return kDirectoryInvalid;
  return impl_->ReadExtents(recordId, r.firstExtent, r.extentCount, r.size, offset, buffer, length,
                            bytesRead);
}

// There is no directory test as in ReadData, because a directory can carry named streams although
// it has no data of its own.
HRESULT ImageReader::ReadStream(uint32_t recordId, WideStringView streamName, uint64_t offset,
                                void* buffer, size_t length, size_t* bytesRead) const {
  *bytesRead = 0;
  if (recordId >= impl_->RecordCount()) return kInvalidParameter;
  StreamRef stream;
  const HRESULT hr = impl_->FindStream(recordId, streamName, &stream);
  if (FAILED(hr)) return hr;
  return impl_->ReadExtents(recordId, stream.firstExtent, stream.extentCount, stream.size, offset, buffer,
                            length, bytesRead);
}

// Counts the length of the extents that have a chunk, before compression: a 100-byte data extent
// followed by a 50-byte hole gives 100. StoredBytes adds as it goes, so the value counts only on
// success.
HRESULT ImageReader::GetStoredSize(uint32_t recordId, uint64_t* storedBytes) const {
  *storedBytes = 0;
  if (recordId >= impl_->RecordCount()) return kInvalidParameter;
  RecordRef r;
  const HRESULT hr = impl_->Record(recordId, &r);
  if (FAILED(hr)) return hr;
  if ((r.attributes & kDirectoryAttribute) != 0) return kDirectoryInvalid;
  return impl_->StoredBytes(r.firstExtent, r.extentCount, r.size, storedBytes);
}

// An offset at or past the size is kHandleEof for both kinds of seek, so an empty file has neither
// data nor a hole to find. Otherwise the answer is never below `offset`: within a matching extent
// it is `offset` itself.
HRESULT ImageReader::SeekDataOrHole(uint32_t recordId, uint64_t offset, bool hole, uint64_t* found) const {
  *found = 0;
  if (recordId >= impl_->RecordCount()) return kInvalidParameter;
  RecordRef r;
  const HRESULT hr = impl_->Record(recordId, &r);
  if (FAILED(hr)) return hr;
  if ((r.attributes & kDirectoryAttribute) != 0) return kDirectoryInvalid;
  return impl_->SeekExtents(r.firstExtent, r.extentCount, r.size, offset, hole, found);
}

std::vector<DataFileId> ImageReader::DataFiles() const {
  std::vector<DataFileId> ids(impl_->dataFiles().size());
  for (size_t i = 0; i < ids.size(); ++i) {
    std::memcpy(ids[i].bytes, impl_->dataFiles()[i].id, sizeof ids[i].bytes);
  }
  return ids;
}

// Checks the metadata blocks first, since the walk that finds the chunks relies on them, and then
// reads each reached chunk into one reused buffer. Every failure, an I/O error included, is
// reported as kFileCorrupt.
HRESULT ImageReader::Verify() const {
  if (FAILED(impl_->VerifyBlocks())) return kFileCorrupt;
  std::vector<uint8_t> buffer(kChunkSize);
  // The chunks the entries use: those of entries an extension replaced may
  // have been released by gc.
  Reached reached;
  if (FAILED(Reach(*impl_, &reached))) return kFileCorrupt;
  for (size_t i = 0; i < reached.chunks.size(); ++i) {
    if (FAILED(impl_->ReadChunk(reached.chunkUsers[i], reached.chunks[i], buffer.data()))) return kFileCorrupt;
  }
  return S_OK;
}

HRESULT ImageReader::Summarize(ImageSummary* summary) const {
  *summary = ImageSummary{};
  Reached reached;
  HRESULT hr = Reach(*impl_, &reached);
  if (FAILED(hr)) return hr;
  // The root has no name of its own, hence the one added. A root that holds two names of the same
  // file gives names = 2, so 3 entries but 2 records.
  summary->entries = reached.names + 1;
  summary->records = reached.records;
  summary->logicalBytes = reached.logicalBytes;
  summary->zeroBytes = reached.zeroBytes;
  std::set<ChunkKey> elsewhere;
  std::vector<WideString> images;
  if (FAILED(hr = ListImages(impl_->directory(), &images))) return hr;
  for (const WideString& name : images) {
    if (name == impl_->name()) continue;
    Impl other;
    // An image that can't be loaded is passed over instead of failing the summary; chunks shared
    // with that image alone then count as unique.
    if (FAILED(other.Load(impl_->directory(), name, false))) continue;
    ChunkKeys(other, &elsewhere);
  }
  // Small chunks share a frame: each frame counts once, by its place.
  std::set<std::pair<uint32_t, uint64_t>> frames;
  for (uint32_t index : reached.chunks) {
    ChunkRef chunk;
    if (FAILED(hr = impl_->Chunk(index, &chunk))) return hr;
    summary->storedBytes += chunk.length;
    // storedBytes adds the length of each chunk, compressedBytes the stored length of each frame.
    // Two chunks of 100 and 200 bytes in one frame of 150 stored bytes give 300 and 150: the
    // second emplace finds the place taken and adds nothing. Each chunk also goes to either
    // sharedBytes or uniqueBytes, so those two add up to storedBytes.
    if (frames.emplace(chunk.dataFile, chunk.offset).second) summary->compressedBytes += chunk.storedLength;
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
