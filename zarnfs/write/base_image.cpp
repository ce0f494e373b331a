/*
 * Keeps the mapping between a base image's records and the tree records that stand for them, both
 * ways, and fills the tree from the base on request. Start prepares the data file numbers,
 * descriptors and root; after that the tree drives the work through the load and change calls.
 * Each call looks its tree record up first and does nothing for one that has no base record. The
 * per-record flags and link deltas gathered this way are left for readers of records().
 */
#include "zarnfs/write/base_image.h"

#include <cstring>

#include "zarnfs/format/errors.h"

namespace zarnfs {

HRESULT BaseImage::Start(std::unique_ptr<ImageReader::Impl> base, Tree* tree, ChunkStore* chunks,
                         std::unique_ptr<BaseImage>* out) {
  std::unique_ptr<BaseImage> image(new BaseImage(std::move(base), tree));
  std::unordered_map<Hash128, uint32_t, Hash128Hasher> seen;
  for (const DataFileRef& dataFile : image->reader_->dataFiles()) {
    // The base's data file indices stay valid only if no data file is listed twice.
    Hash128 key;
    std::memcpy(key.bytes, dataFile.id, sizeof key.bytes);
    if (!seen.emplace(key, 0).second) return kFileCorrupt;
    image->dataFiles_.push_back(chunks->DataFileNumber(dataFile));
  }
  HRESULT hr;
  std::vector<uint8_t> bytes;
  // SecurityOf takes a record, so a blank one carrying just the index stands in. Going in index
  // order keeps the descriptors in the base's order.
  for (uint32_t i = 0; i < image->reader_->Count(kSectionSecurity); ++i) {
    RecordRef holder = {};
    holder.security = i;
    if (FAILED(hr = image->reader_->SecurityOf(holder, &bytes))) return hr;
    tree->AddBaseSecurity(bytes);
  }
  uint32_t root = 0;
  if (FAILED(hr = image->TreeRecordOf(0, &root))) return hr;
  // The tree gets the pointer only after the last step that can fail, because an error return
  // above destroys the image.
  tree->Extend(image.get());
  *out = std::move(image);
  return S_OK;
}

const BaseRecord* BaseImage::Find(uint32_t record) const {
  auto it = records_.find(record);
  return it == records_.end() ? nullptr : &it->second;
}

BaseRecord* BaseImage::Of(uint32_t record) {
  auto it = records_.find(record);
  return it == records_.end() ? nullptr : &it->second;
}

// A base file reached through several names gets one tree record, since later requests find it in
// the map.
HRESULT BaseImage::TreeRecordOf(uint32_t record, uint32_t* treeRecord) {
  auto it = treeRecordOf_.find(record);
  if (it != treeRecordOf_.end()) {
    *treeRecord = it->second;
    return S_OK;
  }
  RecordRef r;
  const HRESULT hr = reader_->Record(record, &r);
  if (FAILED(hr)) return hr;
  *treeRecord = tree_.NewRecord((r.attributes & kDirectoryAttribute) != 0);
  tree_.Record(*treeRecord).attributes = r.attributes;
  records_[*treeRecord].record = record;
  treeRecordOf_[record] = *treeRecord;
  return S_OK;
}

HRESULT BaseImage::LoadChildren(uint32_t directory) {
  const BaseRecord* b = Of(directory);
  if (b == nullptr || b->childrenLoaded || !tree_.Record(directory).IsDirectory()) return S_OK;
  std::vector<DirectoryEntry> children;
  HRESULT hr = reader_->Children(b->record, 0, kNone, &children);
  if (FAILED(hr)) return hr;
  for (const DirectoryEntry& child : children) {
    uint32_t record = 0;
    if (FAILED(hr = TreeRecordOf(child.recordId, &record))) return hr;
    tree_.AddBaseEntry(directory, child.name, record);
  }
  records_[directory].childrenLoaded = true;
  return S_OK;
}

HRESULT BaseImage::LoadStreams(uint32_t record) {
  BaseRecord* b = Of(record);
  if (b == nullptr || b->streamsLoaded) return S_OK;
  b->streamsLoaded = true;
  RecordRef r;
  HRESULT hr = reader_->Record(b->record, &r);
  if (FAILED(hr)) return hr;
  std::vector<StreamEntry> streams;
  if (FAILED(hr = reader_->Streams(r, &streams))) return hr;
  for (const StreamEntry& stream : streams) {
    // Only the place of the stream's extents in the base is noted; no stream data is read here.
    NamedStream& named = tree_.StreamsOf(record)[stream.name];
    named.name = stream.name;
    named.inBase = true;
    named.base = StreamData{stream.ref.size, stream.ref.firstExtent, stream.ref.extentCount};
  }
  return S_OK;
}

void BaseImage::ChildrenChanged(uint32_t directory) {
  if (BaseRecord* b = Of(directory)) b->childrenChanged = true;
}

void BaseImage::NameAdded(uint32_t record) {
  if (BaseRecord* b = Of(record)) ++b->linkDelta;
}

// Marking the streams as loaded makes a later LoadStreams return early, so the base's streams are
// not brought back over the new ones.
void BaseImage::StreamsReplaced(uint32_t record) {
  if (BaseRecord* b = Of(record)) b->streamsLoaded = true;
}

// Walks down from the replaced record, taking one link from a file for each name met. A file with
// two names below the directory is pushed twice and ends two lower in linkDelta.
HRESULT BaseImage::Replaced(uint32_t record) {
  std::vector<uint32_t> stack{record};
  std::vector<DirectoryEntry> children;
  HRESULT hr;
  while (!stack.empty()) {
    const uint32_t at = stack.back();
    stack.pop_back();
    BaseRecord* b = Of(at);
    if (b == nullptr) continue;
    if (!tree_.Record(at).IsDirectory()) {
      --b->linkDelta;
      continue;
    }
    b->dropped = true;
    if (b->childrenLoaded) {
      // Once loaded, the tree's list is the one to follow, as it may differ from the base's.
      for (uint32_t e = tree_.Record(at).contents; e != kNone; e = tree_.Entry(e).nextSibling) {
        stack.push_back(tree_.Entry(e).record);
      }
      continue;
    }
    if (FAILED(hr = reader_->Children(b->record, 0, kNone, &children))) return hr;
    for (const DirectoryEntry& child : children) {
      RecordRef r;
      if (FAILED(hr = reader_->Record(child.recordId, &r))) return hr;
      // A file that already has a tree record is counted even with one base name, as its linkDelta
      // may have changed.
      const bool directory = (r.attributes & kDirectoryAttribute) != 0;
      // A file with one name goes with its directory: nothing to count.
      if (!directory && r.linkCount == 1 && treeRecordOf_.count(child.recordId) == 0) continue;
      uint32_t childRecord = 0;
      if (FAILED(hr = TreeRecordOf(child.recordId, &childRecord))) return hr;
      stack.push_back(childRecord);
    }
  }
  return S_OK;
}

}  // namespace zarnfs
