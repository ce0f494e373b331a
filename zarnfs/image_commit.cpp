// Committing an image: the build's data file is completed and named first,
// then the image file is written under a temporary name, made durable and
// renamed over the final name. A crash at any point leaves the previous file
// of that name as it was; what a crash leaves behind is only temporaries and
// unreferenced data, which gc removes.
//
// The metadata is never built in memory whole: its layout (record numbers,
// first uses of chunks, data files and descriptors, blob offsets) is planned
// in index tables, then each section is produced from the tree and cut into
// blocks, which are stored as chunks of the build's data file. The image file
// itself holds the header, the data files used and the block table.
#include <algorithm>
#include <array>
#include <cstring>

#include "errors.h"
#include "image_writer.h"
#include "names.h"

namespace zarnfs {
namespace {

constexpr uint64_t kBlobLimit = 0xFFFFFFFFull;

// Where a section's bytes go.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Put(const void* data, size_t size) = 0;
  template <typename T>
  void PutItem(const T& item) {
    Put(&item, sizeof item);
  }
};

void PutName(Output* out, WideStringView name) { out->Put(name.data(), name.size() * sizeof(WCHAR)); }

// An output for each section; null where a section is not wanted.
using Outputs = std::array<Output*, kSectionCount>;

Outputs Only(Section section, Output* out) {
  Outputs outputs = {};
  outputs[section] = out;
  return outputs;
}

}  // namespace

// Records are numbered breadth-first from the root, names in each directory
// in order, so that one tree always gives one layout. Chunks, data files and
// security descriptors are numbered by first use in record order; the blob
// heap holds the entry names, then per record its descriptor (first use), its
// stream names, reparse and EA bytes, then the lineage.
class ImageLayout {
 public:
  explicit ImageLayout(const ImageWriter& writer) : w_(writer) {}
  HRESULT Plan();
  uint64_t Count(Section section) const { return counts_[section]; }
  const std::vector<uint32_t>& PackOrder() const { return packOrder_; }
  // Produces the sections that have an output, each in its own order.
  void Emit(const Outputs& out) const;

 private:
  void MapExtents(const StreamData& data);
  void EmitExtents(const StreamData& data, Output* out) const;
  void EmitRecordParts(const Outputs& out) const;

  const ImageWriter& w_;
  std::vector<uint32_t> order_;       // record -> node
  std::vector<uint32_t> recordOf_;    // node -> record
  std::vector<uint32_t> linkCount_;   // by record
  std::vector<uint32_t> firstEntry_;  // by record, one past the last at the end
  std::vector<uint32_t> entryLinks_;  // the links, in entry order
  std::vector<uint32_t> chunkOut_, packOut_, securityOut_;  // writer index -> image index
  std::vector<uint32_t> chunkOrder_, packOrder_, securityOrder_;
  // Of each directory but the root, in record order: its parent's record and
  // the entry that names it.
  std::vector<std::pair<uint32_t, uint32_t>> directoryPlaces_;
  uint64_t entryNameBytes_ = 0;
  uint64_t recordBlobEnd_ = 0;
  uint64_t counts_[kSectionCount] = {};
};

HRESULT ImageLayout::Plan() {
  const auto& nodes = w_.nodes_;
  const auto& links = w_.links_;
  order_.assign(1, 0);
  recordOf_.assign(nodes.size(), kNone);
  recordOf_[0] = 0;
  linkCount_.assign(1, 1);
  std::vector<uint32_t> inDirectory;
  for (size_t q = 0; q < order_.size(); ++q) {
    firstEntry_.push_back(static_cast<uint32_t>(entryLinks_.size()));
    const Node& node = nodes[order_[q]];
    if (!node.isDirectory) continue;
    inDirectory.clear();
    for (uint32_t l = node.firstChild; l != kNone; l = links[l].nextSibling) inDirectory.push_back(l);
    std::sort(inDirectory.begin(), inDirectory.end(), [&](uint32_t a, uint32_t b) {
      return CompareNames(w_.NameOf(links[a]), w_.NameOf(links[b])) < 0;
    });
    for (uint32_t l : inDirectory) {
      uint32_t& record = recordOf_[links[l].node];
      if (record == kNone) {
        record = static_cast<uint32_t>(order_.size());
        order_.push_back(links[l].node);
        linkCount_.push_back(0);
        if (nodes[links[l].node].isDirectory) {
          directoryPlaces_.emplace_back(static_cast<uint32_t>(q), static_cast<uint32_t>(entryLinks_.size()));
        }
      }
      ++linkCount_[record];
      entryLinks_.push_back(l);
      entryNameBytes_ += links[l].nameLength * sizeof(WCHAR);
    }
    if (order_.size() >= kNone || entryLinks_.size() >= kNone) return kArithmeticOverflow;
  }
  firstEntry_.push_back(static_cast<uint32_t>(entryLinks_.size()));

  chunkOut_.assign(w_.chunks_.size(), kNone);
  packOut_.assign(w_.packs_.size(), kNone);
  securityOut_.assign(w_.security_.size(), kNone);
  uint64_t blob = entryNameBytes_;
  for (uint32_t n : order_) {
    const Node& node = nodes[n];
    if (!node.isDirectory) MapExtents(node.data);
    if (node.security != kNone && securityOut_[node.security] == kNone) {
      securityOut_[node.security] = static_cast<uint32_t>(securityOrder_.size());
      securityOrder_.push_back(node.security);
      blob += w_.security_[node.security].size();
    }
    if (node.streams != kNone) {
      for (const auto& [key, stream] : w_.streamSets_[node.streams]) {
        blob += stream.name.size() * sizeof(WCHAR);
        MapExtents(stream.data);
        ++counts_[kSectionStreams];
      }
    }
    blob += uint64_t{node.reparseSize} + node.eaSize;
  }
  recordBlobEnd_ = blob;
  for (const WideString& name : w_.lineage_) blob += name.size() * sizeof(WCHAR);
  if (blob > kBlobLimit || counts_[kSectionExtents] >= kNone || chunkOrder_.size() >= kNone) {
    return kArithmeticOverflow;
  }
  counts_[kSectionPacks] = packOrder_.size();
  counts_[kSectionChunks] = chunkOrder_.size();
  counts_[kSectionSecurity] = securityOrder_.size();
  counts_[kSectionRecords] = order_.size();
  counts_[kSectionEntries] = entryLinks_.size();
  counts_[kSectionLineage] = w_.lineage_.size();
  counts_[kSectionBlobs] = blob;
  return S_OK;
}

void ImageLayout::MapExtents(const StreamData& data) {
  counts_[kSectionExtents] += data.extentCount;
  for (uint32_t i = data.firstExtent; i < data.firstExtent + data.extentCount; ++i) {
    const uint32_t chunk = w_.extents_[i].chunk;
    if (chunk == kNone || chunkOut_[chunk] != kNone) continue;
    const uint32_t slot = w_.chunks_[chunk].packSlot;
    if (packOut_[slot] == kNone) {
      packOut_[slot] = static_cast<uint32_t>(packOrder_.size());
      packOrder_.push_back(slot);
    }
    chunkOut_[chunk] = static_cast<uint32_t>(chunkOrder_.size());
    chunkOrder_.push_back(chunk);
  }
}

void ImageLayout::EmitExtents(const StreamData& data, Output* out) const {
  uint64_t at = 0;
  for (uint32_t i = data.firstExtent; i < data.firstExtent + data.extentCount; ++i) {
    const Extent& e = w_.extents_[i];
    out->PutItem(ExtentRef{at, e.length, e.chunk == kNone ? kNone : chunkOut_[e.chunk], 0});
    at += e.length;
  }
}

// The sections that follow the records in order: extents, streams,
// descriptors, records, and the blobs of records.
void ImageLayout::EmitRecordParts(const Outputs& out) const {
  Output* const extents = out[kSectionExtents];
  Output* const streams = out[kSectionStreams];
  Output* const security = out[kSectionSecurity];
  Output* const records = out[kSectionRecords];
  Output* const blobs = out[kSectionBlobs];
  uint64_t blob = entryNameBytes_;
  uint32_t extent = 0;
  uint32_t stream = 0;
  uint32_t securitySeen = 0;
  size_t place = 0;
  auto blobRef = [&blob](uint64_t bytes, uint64_t units) {
    const BlobRef ref{static_cast<uint32_t>(blob), static_cast<uint32_t>(units)};
    blob += bytes;
    return ref;
  };
  for (size_t q = 0; q < order_.size(); ++q) {
    const Node& node = w_.nodes_[order_[q]];
    RecordRef r = {};
    r.attributes = node.attributes;
    r.linkCount = linkCount_[q];
    r.creationTime = node.times[0];
    r.lastWriteTime = node.times[1];
    r.changeTime = node.times[2];
    r.lastAccessTime = node.times[3];
    if (!node.isDirectory) {
      r.size = node.data.size;
      r.firstExtent = extent;
      r.extentCount = node.data.extentCount;
      if (extents != nullptr) EmitExtents(node.data, extents);
      extent += node.data.extentCount;
    }
    r.security = kNone;
    if (node.security != kNone) {
      r.security = securityOut_[node.security];
      if (r.security == securitySeen) {
        const std::vector<uint8_t>& sd = w_.security_[node.security];
        const BlobRef ref = blobRef(sd.size(), sd.size());
        if (security != nullptr) security->PutItem(ref);
        if (blobs != nullptr) blobs->Put(sd.data(), sd.size());
        ++securitySeen;
      }
    }
    r.firstStream = stream;
    if (node.streams != kNone) {
      for (const auto& [key, named] : w_.streamSets_[node.streams]) {
        StreamRef s = {};
        s.size = named.data.size;
        s.name = blobRef(named.name.size() * sizeof(WCHAR), named.name.size());
        s.firstExtent = extent;
        s.extentCount = named.data.extentCount;
        if (blobs != nullptr) PutName(blobs, named.name);
        if (extents != nullptr) EmitExtents(named.data, extents);
        if (streams != nullptr) streams->PutItem(s);
        extent += named.data.extentCount;
        ++stream;
      }
    }
    r.streamCount = stream - r.firstStream;
    if (node.isDirectory) {
      r.firstChild = firstEntry_[q];
      r.childCount = firstEntry_[q + 1] - firstEntry_[q];
      r.firstExtent = kNone;
      if (q != 0) {
        r.parent = directoryPlaces_[place].first;
        r.firstExtent = directoryPlaces_[place].second;
        ++place;
      }
    }
    const uint8_t* meta = w_.metadata_.data() + node.metadataOffset;
    if (node.reparseSize != 0) r.reparse = blobRef(node.reparseSize, node.reparseSize);
    if (node.eaSize != 0) r.ea = blobRef(node.eaSize, node.eaSize);
    if (blobs != nullptr) blobs->Put(meta, uint64_t{node.reparseSize} + node.eaSize);
    if (records != nullptr) records->PutItem(r);
  }
}

void ImageLayout::Emit(const Outputs& out) const {
  if (Output* packs = out[kSectionPacks]) {
    for (uint32_t slot : packOrder_) packs->PutItem(w_.packs_[slot].id);
  }
  if (Output* chunks = out[kSectionChunks]) {
    for (uint32_t chunk : chunkOrder_) {
      const ChunkInfo& info = w_.chunks_[chunk];
      ChunkRef ref = {};
      std::memcpy(ref.hash, info.hash.bytes, sizeof ref.hash);
      ref.offset = info.offset;
      ref.length = info.length;
      ref.pack = packOut_[info.packSlot];
      chunks->PutItem(ref);
    }
  }
  if (Output* entries = out[kSectionEntries]) {
    uint64_t blob = 0;
    for (uint32_t l : entryLinks_) {
      const Link& link = w_.links_[l];
      entries->PutItem(EntryRef{BlobRef{static_cast<uint32_t>(blob), link.nameLength}, recordOf_[link.node], 0});
      blob += link.nameLength * sizeof(WCHAR);
    }
  }
  if (Output* lineage = out[kSectionLineage]) {
    uint64_t blob = recordBlobEnd_;
    for (const WideString& name : w_.lineage_) {
      lineage->PutItem(BlobRef{static_cast<uint32_t>(blob), static_cast<uint32_t>(name.size())});
      blob += name.size() * sizeof(WCHAR);
    }
  }
  Output* const blobs = out[kSectionBlobs];
  if (blobs != nullptr) {
    for (uint32_t l : entryLinks_) PutName(blobs, w_.NameOf(w_.links_[l]));
  }
  if (out[kSectionExtents] != nullptr || out[kSectionStreams] != nullptr ||
      out[kSectionSecurity] != nullptr || out[kSectionRecords] != nullptr || blobs != nullptr) {
    EmitRecordParts(out);
  }
  if (blobs != nullptr) {
    for (const WideString& name : w_.lineage_) PutName(blobs, name);
  }
}

// Cuts a section into blocks and stores each; the first failure is kept.
class BlockOutput final : public Output {
 public:
  BlockOutput(ImageWriter* writer, uint32_t blockBytes, std::vector<ImageWriter::PlannedBlock>* blocks)
      : writer_(writer), buffer_(blockBytes), blocks_(blocks) {}
  void Put(const void* data, size_t size) override {
    const auto* in = static_cast<const uint8_t*>(data);
    while (size > 0) {
      const size_t n = std::min(size, buffer_.size() - fill_);
      std::memcpy(buffer_.data() + fill_, in, n);
      fill_ += n;
      in += n;
      size -= n;
      if (fill_ == buffer_.size()) Flush();
    }
  }
  HRESULT Finish() {
    if (fill_ > 0) Flush();
    return status_;
  }

 private:
  void Flush() {
    uint32_t chunk = kNone;
    if (SUCCEEDED(status_)) status_ = writer_->StoreBlock(buffer_.data(), static_cast<uint32_t>(fill_), &chunk);
    ImageWriter::PlannedBlock block;
    block.chunk = chunk;
    blocks_->push_back(block);
    fill_ = 0;
  }

  ImageWriter* writer_;
  std::vector<uint8_t> buffer_;
  size_t fill_ = 0;
  std::vector<ImageWriter::PlannedBlock>* blocks_;
  HRESULT status_ = S_OK;
};

HRESULT ImageWriter::StoreBlock(const uint8_t* data, uint32_t size, uint32_t* chunk) {
  return StoreChunk(data, size, chunk);
}

// A fresh image: every section is produced from the tree into blocks.
HRESULT ImageWriter::WriteFreshMetadata(ImageFileParts* parts) {
  ImageLayout layout(*this);
  HRESULT hr = layout.Plan();
  if (FAILED(hr)) return hr;
  parts->packSlots = layout.PackOrder();
  for (uint32_t s = kSectionPacks + 1; s < kSectionCount; ++s) {
    SectionBlocks& section = parts->sections[s];
    section.count = layout.Count(static_cast<Section>(s));
    section.size = section.count * kElementSize[s];
    section.firstBlock = static_cast<uint32_t>(parts->blocks.size());
    BlockOutput out(this, BlockBytes(s), &parts->blocks);
    layout.Emit(Only(static_cast<Section>(s), &out));
    if (FAILED(hr = out.Finish())) return hr;
    section.blockCount = static_cast<uint32_t>(parts->blocks.size() - section.firstBlock);
  }
  return S_OK;
}

HRESULT ImageWriter::WriteExtendedMetadata(ImageFileParts*) { return E_NOTIMPL; }

// The image file: the header, the data files used (those of the data
// chunks first, then those that only hold blocks) and the block table.
HRESULT ImageWriter::WriteImageFile(const ImageFileParts& parts) {
  std::vector<uint32_t> packIndex(packs_.size(), kNone);
  std::vector<PackRef> packTable;
  auto indexOf = [&](uint32_t slot) {
    if (packIndex[slot] == kNone) {
      packIndex[slot] = static_cast<uint32_t>(packTable.size());
      packTable.push_back(packs_[slot].id);
    }
    return packIndex[slot];
  };
  for (uint32_t slot : parts.packSlots) indexOf(slot);
  std::vector<ChunkRef> blockTable;
  blockTable.reserve(parts.blocks.size());
  for (const PlannedBlock& block : parts.blocks) {
    if (block.chunk == kNone) {
      blockTable.push_back(block.kept);
      continue;
    }
    const ChunkInfo& info = chunks_[block.chunk];
    ChunkRef ref = {};
    std::memcpy(ref.hash, info.hash.bytes, sizeof ref.hash);
    ref.offset = info.offset;
    ref.length = info.length;
    ref.pack = indexOf(info.packSlot);
    blockTable.push_back(ref);
  }
  if (packTable.size() >= kNone || blockTable.size() >= kNone) return kArithmeticOverflow;
  ImageHeaderV2 header = {};
  std::memcpy(header.magic, kImageMagic, sizeof header.magic);
  header.version = kFormatVersion;
  header.headerSize = sizeof header;
  header.packCount = static_cast<uint32_t>(packTable.size());
  header.blockCount = static_cast<uint32_t>(blockTable.size());
  std::copy(std::begin(parts.sections), std::end(parts.sections), std::begin(header.sections));
  std::vector<uint8_t> tables(packTable.size() * sizeof(PackRef) + blockTable.size() * sizeof(ChunkRef));
  if (!packTable.empty()) std::memcpy(tables.data(), packTable.data(), packTable.size() * sizeof(PackRef));
  if (!blockTable.empty()) {
    std::memcpy(tables.data() + packTable.size() * sizeof(PackRef), blockTable.data(),
                blockTable.size() * sizeof(ChunkRef));
  }
  header.tablesChecksum = Checksum(tables.data(), tables.size());
  header.fileSize = sizeof header + tables.size();
  header.checksum = Checksum(&header, offsetof(ImageHeaderV2, checksum));

  const WideString temporary = JoinPath(directory_, TemporaryName(newName_));
  File file;
  HRESULT hr = File::CreateNew(temporary, &file);
  if (FAILED(hr)) return hr;
  hr = file.Write(&header, sizeof header);
  if (SUCCEEDED(hr) && !tables.empty()) hr = file.Write(tables.data(), tables.size());
  if (SUCCEEDED(hr)) hr = file.Sync();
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
  ImageFileParts parts;
  HRESULT hr = base_ != nullptr ? WriteExtendedMetadata(&parts) : WriteFreshMetadata(&parts);
  if (FAILED(hr)) return hr;
  PackRef id;
  bool written = false;
  if (FAILED(hr = newPack_.Finish(&id, &written))) return hr;
  if (written) packs_[newPackSlot_].id = id;
  if (FAILED(hr = WriteImageFile(parts))) return hr;
  committed_ = true;
  return S_OK;
}

}  // namespace zarnfs
