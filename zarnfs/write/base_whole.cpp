// A base taken into the tree whole, by a walk from its root: one of version
// 1, or one at the end of a long chain of extensions that is laid out fresh.
#include <cstring>

#include "zarnfs/format/errors.h"
#include "zarnfs/write/base_image.h"

namespace zarnfs {
namespace {

// The streams of a version 1 base, with their chunks known to the chunk
// store by the base's chunk numbers.
class WholeStreams {
 public:
  WholeStreams(const ImageReader::Impl& base, DataSide* data)
      : base_(base), data_(*data), chunkOf_(base.Count(kSectionChunks), kNone) {}

  // A stream of `count` extents from `first`, as the data side's stream `*stream`.
  HRESULT Take(uint32_t first, uint32_t count, uint64_t size, uint32_t* stream) {
    extents_.clear();
    for (uint32_t i = first; i < first + count; ++i) {
      ExtentRef e;
      HRESULT hr = base_.Element(kSectionExtents, i, &e);
      if (FAILED(hr)) return hr;
      if (e.chunk != kNone && (e.chunk >= chunkOf_.size() || chunkOf_[e.chunk] == kNone)) {
        ChunkRef c;
        if (FAILED(hr = base_.Chunk(e.chunk, &c))) return hr;
        ChunkInfo info;
        std::memcpy(info.hash.bytes, c.hash, sizeof c.hash);
        info.dataFile = data_.chunks().DataFileNumber(base_.dataFiles()[c.dataFile]);
        CopyChunkPlace(c, &info);
        chunkOf_[e.chunk] = data_.chunks().AddKnown(info);
      }
      extents_.push_back({e.length, e.chunk == kNone ? kNone : chunkOf_[e.chunk]});
    }
    return data_.AddStream(size, extents_, stream);
  }

 private:
  const ImageReader::Impl& base_;
  DataSide& data_;
  std::vector<uint32_t> chunkOf_;  // the base's chunk -> the chunk store's
  std::vector<Extent> extents_;
};

// The parts of a base record a tree record holds: everything but its names.
HRESULT TakeRecord(const ImageReader::Impl& base, uint32_t id, const RecordRef& r, uint32_t record, Tree* tree,
                   WholeStreams* streams) {
  TreeRecord& taken = tree->Record(record);
  taken.attributes = r.attributes;
  taken.SetTime(0, r.creationTime);
  taken.SetTime(1, r.lastWriteTime);
  taken.SetTime(2, r.changeTime);
  taken.SetTime(3, r.lastAccessTime);
  std::vector<uint8_t> bytes, reparse, ea;
  HRESULT hr = base.SecurityOf(r, &bytes);
  if (FAILED(hr)) return hr;
  if (!bytes.empty()) taken.security = tree->AddSecurity(bytes.data(), bytes.size());
  if (FAILED(hr = base.ReparseOf(r, &reparse)) || FAILED(hr = base.EaOf(r, &ea))) return hr;
  tree->SetBlobs(&taken, reparse.data(), static_cast<uint32_t>(reparse.size()), ea.data(),
                 static_cast<uint32_t>(ea.size()));
  if (FAILED(hr = base.LinuxOf(id, &bytes))) return hr;
  tree->TakeBaseLinuxMetadata(record, bytes);
  if (!taken.IsDirectory() && (r.size != 0 || r.extentCount != 0)) {
    if (FAILED(hr = streams->Take(r.firstExtent, r.extentCount, r.size, &taken.contents))) return hr;
  }
  std::vector<StreamEntry> named;
  if (FAILED(hr = base.Streams(r, &named))) return hr;
  for (const StreamEntry& stream : named) {
    NamedStream& to = tree->StreamsOf(record)[stream.name];
    to.name = stream.name;
    if (FAILED(hr = streams->Take(stream.ref.firstExtent, stream.ref.extentCount, stream.ref.size, &to.stream))) {
      return hr;
    }
  }
  return S_OK;
}

}  // namespace

HRESULT TakeWholeBase(const ImageReader::Impl& base, Tree* tree, DataSide* data) {
  if (base.Count(kSectionExtents) >= kNone) return kArithmeticOverflow;
  WholeStreams streams(base, data);
  std::vector<uint32_t> recordOf(base.RecordCount(), kNone);  // base record -> tree record
  recordOf[0] = tree->NewRecord(true);
  std::vector<uint32_t> queue{0};
  std::vector<DirectoryEntry> children;
  HRESULT hr;
  for (size_t q = 0; q < queue.size(); ++q) {
    const uint32_t id = queue[q];
    RecordRef r;
    if (FAILED(hr = base.Record(id, &r))) return hr;
    if (FAILED(hr = TakeRecord(base, id, r, recordOf[id], tree, &streams))) return hr;
    if ((r.attributes & kDirectoryAttribute) == 0) continue;
    if (FAILED(hr = base.Children(id, 0, kNone, &children))) return hr;
    for (const DirectoryEntry& child : children) {
      if (recordOf[child.recordId] == kNone) {
        RecordRef c;
        if (FAILED(hr = base.Record(child.recordId, &c))) return hr;
        recordOf[child.recordId] = tree->NewRecord((c.attributes & kDirectoryAttribute) != 0);
        queue.push_back(child.recordId);
      }
      tree->AddBaseEntry(recordOf[id], child.name, recordOf[child.recordId]);
    }
  }
  return S_OK;
}

}  // namespace zarnfs
