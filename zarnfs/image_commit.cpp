// Committing an image: the build's data file is completed and named first,
// then the image file is written under a temporary name, made durable and
// renamed over the final name. A crash at any point leaves the previous file
// of that name as it was; what a crash leaves behind is only temporaries and
// unreferenced data, which gc removes.
#include <cstring>

#include "errors.h"
#include "image_writer.h"

namespace zarnfs {
namespace {

constexpr uint64_t kBlobLimit = 0xFFFFFFFFull;

// The sections of an image before they are laid out in the file.
struct ImageTables {
  std::vector<PackRef> packs;
  std::vector<ChunkRef> chunks;
  std::vector<ExtentRef> extents;
  std::vector<StreamRef> streams;
  std::vector<BlobRef> security;
  std::vector<RecordRef> records;
  std::vector<EntryRef> entries;
  std::vector<BlobRef> lineage;
  std::vector<uint8_t> blobs;
  bool overflow = false;

  BlobRef AddBlob(const void* data, size_t bytes, size_t units) {
    if (blobs.size() + bytes > kBlobLimit) {
      overflow = true;
      return BlobRef{0, 0};
    }
    BlobRef ref{static_cast<uint32_t>(blobs.size()), static_cast<uint32_t>(units)};
    const auto* p = static_cast<const uint8_t*>(data);
    blobs.insert(blobs.end(), p, p + bytes);
    return ref;
  }
  BlobRef AddName(const WideString& name) {
    return AddBlob(name.data(), name.size() * sizeof(WCHAR), name.size());
  }
  BlobRef AddBytes(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return BlobRef{0, 0};
    return AddBlob(bytes.data(), bytes.size(), bytes.size());
  }
};

template <typename T>
void PlaceSection(std::vector<uint8_t>* file, const std::vector<T>& items, SectionRef* section) {
  while (file->size() % 8 != 0) file->push_back(0);
  section->offset = file->size();
  section->size = items.size() * sizeof(T);
  section->count = items.size();
  const auto* p = reinterpret_cast<const uint8_t*>(items.data());
  file->insert(file->end(), p, p + section->size);
  section->checksum = Checksum(p, section->size);
}

}  // namespace

HRESULT ImageWriter::Serialize(std::vector<uint8_t>* file) const {
  static_assert(sizeof(WCHAR) == 2);
  ImageTables t;
  // Records are numbered breadth-first from the root, names in each
  // directory in order, so that one tree always gives one layout.
  std::vector<uint32_t> order{0};
  std::vector<uint32_t> recordOf(nodes_.size(), kNone);
  std::vector<uint32_t> links{1};
  std::vector<std::pair<uint32_t, uint32_t>> childRange;
  recordOf[0] = 0;
  for (size_t q = 0; q < order.size(); ++q) {
    const Node& node = *nodes_[order[q]];
    const uint32_t first = static_cast<uint32_t>(t.entries.size());
    if (node.isDirectory) {
      for (const auto& [key, child] : node.children) {
        uint32_t& record = recordOf[child.node];
        if (record == kNone) {
          record = static_cast<uint32_t>(order.size());
          order.push_back(child.node);
          links.push_back(0);
        }
        ++links[record];
        t.entries.push_back(EntryRef{t.AddName(child.name), record, 0});
      }
    }
    childRange.emplace_back(first, static_cast<uint32_t>(t.entries.size()) - first);
  }
  if (order.size() >= kNone || t.entries.size() >= kNone) return kArithmeticOverflow;

  std::vector<uint32_t> chunkOut(chunks_.size(), kNone);
  std::vector<uint32_t> packOut(packs_.size(), kNone);
  std::vector<uint32_t> securityOut(security_.size(), kNone);
  auto placeExtents = [&](const StreamData& data, uint32_t* first, uint32_t* count) {
    *first = static_cast<uint32_t>(t.extents.size());
    uint64_t at = 0;
    for (const Extent& e : data.extents) {
      uint32_t chunk = kNone;
      if (e.chunk != kNone) {
        if (chunkOut[e.chunk] == kNone) {
          const ChunkInfo& info = chunks_[e.chunk];
          if (packOut[info.packSlot] == kNone) {
            packOut[info.packSlot] = static_cast<uint32_t>(t.packs.size());
            t.packs.push_back(packs_[info.packSlot].id);
          }
          ChunkRef ref = {};
          std::memcpy(ref.hash, info.hash.bytes, sizeof ref.hash);
          ref.offset = info.offset;
          ref.length = info.length;
          ref.pack = packOut[info.packSlot];
          chunkOut[e.chunk] = static_cast<uint32_t>(t.chunks.size());
          t.chunks.push_back(ref);
        }
        chunk = chunkOut[e.chunk];
      }
      t.extents.push_back(ExtentRef{at, e.length, chunk, 0});
      at += e.length;
    }
    *count = static_cast<uint32_t>(t.extents.size()) - *first;
  };
  for (size_t q = 0; q < order.size(); ++q) {
    const Node& node = *nodes_[order[q]];
    RecordRef r = {};
    r.attributes = node.attributes;
    r.linkCount = links[q];
    r.creationTime = node.times[0];
    r.lastWriteTime = node.times[1];
    r.changeTime = node.times[2];
    r.lastAccessTime = node.times[3];
    if (!node.isDirectory) {
      r.size = node.data.size;
      placeExtents(node.data, &r.firstExtent, &r.extentCount);
    }
    r.security = kNone;
    if (node.security != kNone) {
      if (securityOut[node.security] == kNone) {
        securityOut[node.security] = static_cast<uint32_t>(t.security.size());
        t.security.push_back(t.AddBytes(security_[node.security]));
      }
      r.security = securityOut[node.security];
    }
    r.firstStream = static_cast<uint32_t>(t.streams.size());
    for (const auto& [key, stream] : node.streams) {
      StreamRef s = {};
      s.size = stream.data.size;
      s.name = t.AddName(stream.name);
      placeExtents(stream.data, &s.firstExtent, &s.extentCount);
      t.streams.push_back(s);
    }
    r.streamCount = static_cast<uint32_t>(t.streams.size()) - r.firstStream;
    if (node.isDirectory) {
      r.firstChild = childRange[q].first;
      r.childCount = childRange[q].second;
    }
    r.reparse = t.AddBytes(node.reparse);
    r.ea = t.AddBytes(node.ea);
    t.records.push_back(r);
  }
  for (const WideString& name : lineage_) t.lineage.push_back(t.AddName(name));
  if (t.overflow || t.extents.size() >= kNone || t.chunks.size() >= kNone) return kArithmeticOverflow;

  ImageHeader header = {};
  file->assign(sizeof header, 0);
  PlaceSection(file, t.packs, &header.sections[kSectionPacks]);
  PlaceSection(file, t.chunks, &header.sections[kSectionChunks]);
  PlaceSection(file, t.extents, &header.sections[kSectionExtents]);
  PlaceSection(file, t.streams, &header.sections[kSectionStreams]);
  PlaceSection(file, t.security, &header.sections[kSectionSecurity]);
  PlaceSection(file, t.records, &header.sections[kSectionRecords]);
  PlaceSection(file, t.entries, &header.sections[kSectionEntries]);
  PlaceSection(file, t.lineage, &header.sections[kSectionLineage]);
  PlaceSection(file, t.blobs, &header.sections[kSectionBlobs]);
  std::memcpy(header.magic, kImageMagic, sizeof header.magic);
  header.version = kFormatVersion;
  header.headerSize = sizeof header;
  header.fileSize = file->size();
  header.checksum = Checksum(&header, offsetof(ImageHeader, checksum));
  std::memcpy(file->data(), &header, sizeof header);
  return S_OK;
}

HRESULT ImageWriter::WriteImageFile(const std::vector<uint8_t>& bytes) {
  const WideString temporary = JoinPath(directory_, TemporaryName(newName_));
  File file;
  HRESULT hr = File::CreateNew(temporary, &file);
  if (FAILED(hr)) return hr;
  if (SUCCEEDED(hr = file.Write(bytes.data(), bytes.size()))) hr = file.Sync();
  file.Close();
  if (SUCCEEDED(hr)) hr = ReplaceFile(temporary, JoinPath(directory_, newName_));
  if (FAILED(hr)) {
    RemoveFile(temporary);
    return hr;
  }
  return SyncDirectory(directory_);
}

HRESULT ImageWriter::Commit() {
  if (committed_ || openStream_ != nullptr) return kInvalidState;
  if (FAILED(failure_)) return failure_;
  PackRef id;
  bool written = false;
  HRESULT hr = newPack_.Finish(&id, &written);
  if (FAILED(hr)) return hr;
  if (written) packs_[newPackSlot_].id = id;
  std::vector<uint8_t> bytes;
  if (FAILED(hr = Serialize(&bytes))) return hr;
  if (FAILED(hr = WriteImageFile(bytes))) return hr;
  committed_ = true;
  return S_OK;
}

}  // namespace zarnfs
