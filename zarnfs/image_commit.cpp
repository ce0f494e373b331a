// Committing an image: the build's data file is completed and named first,
// then the image file is written under a temporary name, made durable and
// renamed over the final name. A crash at any point leaves the previous file
// of that name as it was; what a crash leaves behind is only temporaries and
// unreferenced data, which gc removes.
//
// The image file is never built in memory: its layout (record numbers, first
// uses of chunks, data files and descriptors, blob offsets) is planned in
// index tables, then each section is produced twice from the tree, once for
// its checksum and once into the file through a fixed buffer.
#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include "errors.h"
#include "image_writer.h"
#include "names.h"

namespace zarnfs {
namespace {

constexpr uint64_t kBlobLimit = 0xFFFFFFFFull;
constexpr size_t kOutputBuffer = 1u << 20;

constexpr size_t kElementSize[kSectionCount] = {
    sizeof(PackRef), sizeof(ChunkRef),  sizeof(ExtentRef), sizeof(StreamRef), sizeof(BlobRef),
    sizeof(RecordRef), sizeof(EntryRef), sizeof(BlobRef),  1};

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

// Gathers small items into blocks: the checksum state is fed in large pieces.
class ChecksumOutput final : public Output {
 public:
  ChecksumOutput() : buffer_(kBlock) {}
  void Put(const void* data, size_t size) override {
    if (size == 0) return;
    if (fill_ + size > buffer_.size()) {
      sum_.Add(buffer_.data(), fill_);
      fill_ = 0;
    }
    if (size >= buffer_.size()) {
      sum_.Add(data, size);
      return;
    }
    std::memcpy(buffer_.data() + fill_, data, size);
    fill_ += size;
  }
  uint64_t Value() {
    sum_.Add(buffer_.data(), fill_);
    fill_ = 0;
    return sum_.Value();
  }

 private:
  static constexpr size_t kBlock = 16u << 10;
  ChecksumStream sum_;
  std::vector<uint8_t> buffer_;
  size_t fill_ = 0;
};

// Appends to a file through a fixed buffer; the first failure is kept.
class FileOutput final : public Output {
 public:
  explicit FileOutput(File* file) : file_(file), buffer_(kOutputBuffer) {}
  void Put(const void* data, size_t size) override {
    position_ += size;
    if (FAILED(status_) || size == 0) return;
    if (fill_ + size > buffer_.size()) Flush();
    if (size >= buffer_.size()) {
      if (SUCCEEDED(status_)) status_ = file_->Write(data, size);
      return;
    }
    std::memcpy(buffer_.data() + fill_, data, size);
    fill_ += size;
  }
  void PadTo(uint64_t offset) {
    static const uint8_t kZeros[8] = {};
    while (position_ < offset) Put(kZeros, std::min<uint64_t>(offset - position_, sizeof kZeros));
  }
  HRESULT Finish() {
    Flush();
    return status_;
  }
  uint64_t position() const { return position_; }

 private:
  void Flush() {
    if (fill_ != 0 && SUCCEEDED(status_)) status_ = file_->Write(buffer_.data(), fill_);
    fill_ = 0;
  }

  File* file_;
  std::vector<uint8_t> buffer_;
  size_t fill_ = 0;
  uint64_t position_ = 0;
  HRESULT status_ = S_OK;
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
//
// Planning puts the names of each directory's list in order: the entries are
// then those lists, directory by directory in record order.
class ImageLayout {
 public:
  explicit ImageLayout(ImageWriter& writer) : w_(writer) {}
  HRESULT Plan();
  uint64_t Count(Section section) const { return counts_[section]; }
  // kFlagCaseSensitiveNames when some names differ only in case; else 0, so
  // that such images stay readable by every reader.
  uint32_t Flags() const { return flags_; }
  // Produces the sections that have an output, each in its own order.
  void Emit(const Outputs& out) const;

 private:
  void MapExtents(const StreamData& data);
  void EmitExtents(const StreamData& data, Output* out) const;
  void EmitRecordParts(const Outputs& out) const;
  uint32_t SortChildren(uint32_t node, std::vector<uint32_t>* scratch);
  // Calls f(link) for each entry, in entry order.
  template <typename F>
  void ForEachEntry(F&& f) const;

  ImageWriter& w_;
  std::vector<uint32_t> order_;      // record -> node
  std::vector<uint32_t> recordOf_;   // node -> record
  // Records with more than one name: how many more. Most have one.
  std::unordered_map<uint32_t, uint32_t> moreLinks_;
  std::vector<uint32_t> chunkOut_, packOut_, securityOut_;  // writer index -> image index
  std::vector<uint32_t> chunkOrder_, packOrder_, securityOrder_;
  uint64_t entryNameBytes_ = 0;
  uint64_t recordBlobEnd_ = 0;
  uint64_t counts_[kSectionCount] = {};
  uint32_t flags_ = 0;
};

// Relinks the node's children in name order; returns how many there are.
// Names that differ only in case mark the image.
uint32_t ImageLayout::SortChildren(uint32_t node, std::vector<uint32_t>* scratch) {
  auto& links = w_.links_;
  scratch->clear();
  Node& dir = w_.nodes_[node];
  for (uint32_t l = dir.contents; l != kNone; l = links[l].nextSibling) scratch->push_back(l);
  std::sort(scratch->begin(), scratch->end(), [&](uint32_t a, uint32_t b) {
    return CompareNamesExact(w_.NameOf(links[a]), w_.NameOf(links[b])) < 0;
  });
  for (size_t i = 1; i < scratch->size(); ++i) {
    if (CompareNames(w_.NameOf(links[(*scratch)[i - 1]]), w_.NameOf(links[(*scratch)[i]])) == 0) {
      flags_ |= kFlagCaseSensitiveNames;
    }
  }
  uint32_t next = kNone;
  for (auto it = scratch->rbegin(); it != scratch->rend(); ++it) {
    links[*it].nextSibling = next;
    next = *it;
  }
  dir.contents = next;
  return static_cast<uint32_t>(scratch->size());
}

template <typename F>
void ImageLayout::ForEachEntry(F&& f) const {
  for (uint32_t n : order_) {
    const Node& node = w_.nodes_[n];
    if (!node.IsDirectory()) continue;
    for (uint32_t l = node.contents; l != kNone; l = w_.links_[l].nextSibling) f(w_.links_[l]);
  }
}

HRESULT ImageLayout::Plan() {
  const auto& nodes = w_.nodes_;
  const auto& links = w_.links_;
  order_.reserve(nodes.size());
  order_.assign(1, 0);
  recordOf_.assign(nodes.size(), kNone);
  recordOf_[0] = 0;
  uint64_t entries = 0;
  std::vector<uint32_t> scratch;
  for (size_t q = 0; q < order_.size(); ++q) {
    if (!nodes[order_[q]].IsDirectory()) continue;
    entries += SortChildren(order_[q], &scratch);
    for (uint32_t l = nodes[order_[q]].contents; l != kNone; l = links[l].nextSibling) {
      uint32_t& record = recordOf_[links[l].node];
      if (record == kNone) {
        record = static_cast<uint32_t>(order_.size());
        order_.push_back(links[l].node);
      } else {
        ++moreLinks_[record];
      }
      entryNameBytes_ += links[l].nameLength * sizeof(WCHAR);
    }
    if (order_.size() >= kNone || entries >= kNone) return kArithmeticOverflow;
  }
  counts_[kSectionEntries] = entries;

  chunkOut_.assign(w_.chunks_.size(), kNone);
  packOut_.assign(w_.packs_.size(), kNone);
  securityOut_.assign(w_.security_.size(), kNone);
  uint64_t blob = entryNameBytes_;
  for (uint32_t n : order_) {
    const Node& node = nodes[n];
    if (!node.IsDirectory()) MapExtents(w_.DataOf(node));
    if (node.security != kNone && securityOut_[node.security] == kNone) {
      securityOut_[node.security] = static_cast<uint32_t>(securityOrder_.size());
      securityOrder_.push_back(node.security);
      blob += w_.security_[node.security].size();
    }
    if (const StreamSet* streams = w_.StreamSetOf(node)) {
      const WideString* previous = nullptr;
      for (const auto& [key, stream] : *streams) {
        if (previous != nullptr && CompareNames(*previous, key) == 0) flags_ |= kFlagCaseSensitiveNames;
        previous = &key;
        blob += stream.name.size() * sizeof(WCHAR);
        MapExtents(stream.data);
        ++counts_[kSectionStreams];
      }
    }
    const NodeExtra& extra = w_.ExtraOf(node);
    blob += uint64_t{extra.reparseSize} + extra.eaSize;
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
  uint32_t entry = 0;
  auto blobRef = [&blob](uint64_t bytes, uint64_t units) {
    const BlobRef ref{static_cast<uint32_t>(blob), static_cast<uint32_t>(units)};
    blob += bytes;
    return ref;
  };
  for (size_t q = 0; q < order_.size(); ++q) {
    const Node& node = w_.nodes_[order_[q]];
    RecordRef r = {};
    r.attributes = node.attributes;
    const auto more = moreLinks_.find(static_cast<uint32_t>(q));
    r.linkCount = 1 + (more == moreLinks_.end() ? 0 : more->second);
    r.creationTime = node.Time(0);
    r.lastWriteTime = node.Time(1);
    r.changeTime = node.Time(2);
    r.lastAccessTime = node.Time(3);
    if (!node.IsDirectory()) {
      const StreamData& data = w_.DataOf(node);
      r.size = data.size;
      r.firstExtent = extent;
      r.extentCount = data.extentCount;
      if (extents != nullptr) EmitExtents(data, extents);
      extent += data.extentCount;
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
    if (const StreamSet* set = w_.StreamSetOf(node)) {
      for (const auto& [key, named] : *set) {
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
    if (node.IsDirectory()) {
      r.firstChild = entry;
      for (uint32_t l = node.contents; l != kNone; l = w_.links_[l].nextSibling) ++r.childCount;
      entry += r.childCount;
    }
    const NodeExtra& extra = w_.ExtraOf(node);
    const uint8_t* meta = w_.metadata_.data() + extra.metadataOffset;
    if (extra.reparseSize != 0) r.reparse = blobRef(extra.reparseSize, extra.reparseSize);
    if (extra.eaSize != 0) r.ea = blobRef(extra.eaSize, extra.eaSize);
    if (blobs != nullptr) blobs->Put(meta, uint64_t{extra.reparseSize} + extra.eaSize);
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
    ForEachEntry([&](const Link& link) {
      entries->PutItem(EntryRef{BlobRef{static_cast<uint32_t>(blob), link.nameLength}, recordOf_[link.node], 0});
      blob += link.nameLength * sizeof(WCHAR);
    });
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
    ForEachEntry([&](const Link& link) { PutName(blobs, w_.NameOf(link)); });
  }
  if (out[kSectionExtents] != nullptr || out[kSectionStreams] != nullptr ||
      out[kSectionSecurity] != nullptr || out[kSectionRecords] != nullptr || blobs != nullptr) {
    EmitRecordParts(out);
  }
  if (blobs != nullptr) {
    for (const WideString& name : w_.lineage_) PutName(blobs, name);
  }
}

HRESULT ImageWriter::WriteImageFile() {
  static_assert(sizeof(WCHAR) == 2);
  ImageLayout layout(*this);
  HRESULT hr = layout.Plan();
  if (FAILED(hr)) return hr;
  ImageHeader header = {};
  {
    std::array<ChecksumOutput, kSectionCount> sums;
    Outputs all;
    for (uint32_t s = 0; s < kSectionCount; ++s) all[s] = &sums[s];
    layout.Emit(all);
    uint64_t at = sizeof header;
    for (uint32_t s = 0; s < kSectionCount; ++s) {
      SectionRef& ref = header.sections[s];
      at = (at + 7) / 8 * 8;
      ref.offset = at;
      ref.count = layout.Count(static_cast<Section>(s));
      ref.size = ref.count * kElementSize[s];
      ref.checksum = sums[s].Value();
      at += ref.size;
    }
    header.fileSize = at;
  }
  std::memcpy(header.magic, kImageMagic, sizeof header.magic);
  header.version = kFormatVersion;
  header.headerSize = sizeof header;
  header.flags = layout.Flags();
  header.checksum = Checksum(&header, offsetof(ImageHeader, checksum));

  const WideString temporary = JoinPath(directory_, TemporaryName(newName_));
  File file;
  if (FAILED(hr = File::CreateNew(temporary, &file))) return hr;
  {
    FileOutput out(&file);
    out.PutItem(header);
    for (uint32_t s = 0; s < kSectionCount; ++s) {
      out.PadTo(header.sections[s].offset);
      layout.Emit(Only(static_cast<Section>(s), &out));
    }
    hr = out.Finish();
    if (SUCCEEDED(hr) && out.position() != header.fileSize) hr = E_UNEXPECTED;
  }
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
  HRESULT hr = pipeline_.Drain();
  if (FAILED(hr)) return hr;
  PackRef id;
  bool written = false;
  if (FAILED(hr = newPack_.Finish(&id, &written))) return hr;
  if (written) packs_[newPackSlot_].id = id;
  ReleaseChildTable();
  if (FAILED(hr = WriteImageFile())) {
    GrowChildTable();
    return hr;
  }
  committed_ = true;
  return S_OK;
}

}  // namespace zarnfs
