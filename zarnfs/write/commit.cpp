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
#include <map>
#include <unordered_map>

#include "zarnfs/format/errors.h"
#include "zarnfs/write/image_writer.h"
#include "zarnfs/format/names.h"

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

template <typename T>
void AppendItem(std::vector<uint8_t>* bytes, const T& item) {
  const auto* p = reinterpret_cast<const uint8_t*>(&item);
  bytes->insert(bytes->end(), p, p + sizeof item);
}

// A block of the image: one kept from the base as it is (its index into
// the data file table is the base's), or one this build stored (a chunk of
// the chunk store).
struct PlannedBlock {
  ChunkRef kept = {};
  uint32_t chunk = kNone;
};

// What the image file lists: the sections' sizes and blocks, and the data
// files the chunk section and kept blocks refer to, in their order.
struct ImageFileParts {
  SectionBlocks sections[kSectionCount] = {};
  std::vector<PlannedBlock> blocks;
  std::vector<uint32_t> dataFiles;
  uint32_t flags = 0;
};

// Records are numbered breadth-first from the root, names in each directory
// in order, so that one tree always gives one layout. Chunks, data files and
// security descriptors are numbered by first use in record order; the blob
// heap holds the entry names, then per record its descriptor (first use), its
// stream names, reparse and EA bytes and its Linux metadata (first use), then
// the lineage.
//
// Planning puts the names of each directory's list in order: the entries are
// then those lists, directory by directory in record order.
class ImageLayout {
 public:
  ImageLayout(Tree& tree, const DataSide& data, const std::vector<WideString>& lineage)
      : tree_(tree), data_(data), lineage_(lineage) {}
  HRESULT Plan();
  uint64_t Count(Section section) const { return counts_[section]; }
  const std::vector<uint32_t>& DataFileOrder() const { return dataFileOrder_; }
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

  Tree& tree_;
  const DataSide& data_;
  const std::vector<WideString>& lineage_;
  std::vector<uint32_t> order_;      // record -> node
  std::vector<uint32_t> recordOf_;   // node -> record
  // Records with more than one name: how many more. Most have one.
  std::unordered_map<uint32_t, uint32_t> moreLinks_;
  std::vector<uint32_t> chunkOut_, dataFileOut_, securityOut_;  // writer index -> image index
  std::vector<uint32_t> chunkOrder_, dataFileOrder_, securityOrder_;
  // Of each directory but the root, in record order: its parent's record and
  // the entry that names it.
  std::vector<std::pair<uint32_t, uint32_t>> directoryPlaces_;
  uint64_t entryNameBytes_ = 0;
  uint64_t recordBlobEnd_ = 0;
  uint64_t counts_[kSectionCount] = {};
  uint32_t flags_ = 0;
};

// Relinks the node's children in name order; returns how many there are.
// Names that differ only in case mark the image.
uint32_t ImageLayout::SortChildren(uint32_t node, std::vector<uint32_t>* scratch) {
  tree_.ListEntries(node, scratch);
  std::sort(scratch->begin(), scratch->end(), [&](uint32_t a, uint32_t b) {
    return CompareNamesExact(tree_.NameOf(tree_.Entry(a)), tree_.NameOf(tree_.Entry(b))) < 0;
  });
  for (size_t i = 1; i < scratch->size(); ++i) {
    if (CompareNames(tree_.NameOf(tree_.Entry((*scratch)[i - 1])), tree_.NameOf(tree_.Entry((*scratch)[i]))) == 0) {
      flags_ |= kFlagCaseSensitiveNames;
    }
  }
  tree_.RelinkEntries(node, *scratch);
  return static_cast<uint32_t>(scratch->size());
}

template <typename F>
void ImageLayout::ForEachEntry(F&& f) const {
  for (uint32_t n : order_) {
    const TreeRecord& node = tree_.Record(n);
    if (!node.IsDirectory()) continue;
    for (uint32_t l = node.contents; l != kNone; l = tree_.Entry(l).nextSibling) f(tree_.Entry(l));
  }
}

HRESULT ImageLayout::Plan() {
  order_.reserve(tree_.RecordCount());
  order_.assign(1, 0);
  recordOf_.assign(tree_.RecordCount(), kNone);
  recordOf_[0] = 0;
  uint64_t entries = 0;
  uint64_t entryIndex = 0;
  std::vector<uint32_t> scratch;
  for (size_t q = 0; q < order_.size(); ++q) {
    if (!tree_.Record(order_[q]).IsDirectory()) continue;
    entries += SortChildren(order_[q], &scratch);
    for (uint32_t l = tree_.Record(order_[q]).contents; l != kNone; l = tree_.Entry(l).nextSibling) {
      uint32_t& record = recordOf_[tree_.Entry(l).record];
      if (record == kNone) {
        record = static_cast<uint32_t>(order_.size());
        order_.push_back(tree_.Entry(l).record);
        if (tree_.Record(tree_.Entry(l).record).IsDirectory()) {
          directoryPlaces_.emplace_back(static_cast<uint32_t>(q), static_cast<uint32_t>(entryIndex));
        }
      } else {
        ++moreLinks_[record];
      }
      entryNameBytes_ += tree_.Entry(l).nameLength * sizeof(WCHAR);
      ++entryIndex;
    }
    if (order_.size() >= kNone || entries >= kNone) return kArithmeticOverflow;
  }
  counts_[kSectionEntries] = entries;

  chunkOut_.assign(data_.chunks().ChunkCount(), kNone);
  dataFileOut_.assign(data_.chunks().DataFileCount(), kNone);
  securityOut_.assign(tree_.SecurityCount(), kNone);
  uint64_t blob = entryNameBytes_;
  std::vector<uint8_t> linuxPlaced(tree_.LinuxCount(), 0);
  uint64_t linuxCount = 0;
  for (uint32_t n : order_) {
    const TreeRecord& node = tree_.Record(n);
    if (!node.IsDirectory()) MapExtents(data_.Stream(node.DataStream()));
    if (node.security != kNone && securityOut_[node.security] == kNone) {
      securityOut_[node.security] = static_cast<uint32_t>(securityOrder_.size());
      securityOrder_.push_back(node.security);
      blob += tree_.Security(node.security).size();
    }
    if (const StreamSet* streams = tree_.StreamSetOf(node)) {
      const WideString* previous = nullptr;
      for (const auto& [key, stream] : *streams) {
        if (previous != nullptr && CompareNames(*previous, key) == 0) flags_ |= kFlagCaseSensitiveNames;
        previous = &key;
        blob += stream.name.size() * sizeof(WCHAR);
        MapExtents(data_.Stream(stream.stream));
        ++counts_[kSectionStreams];
      }
    }
    const TreeRecordExtra& extra = tree_.ExtraOf(node);
    blob += uint64_t{extra.reparseSize} + extra.eaSize;
    if (node.linuxMetadata != kNone) {
      linuxCount = recordOf_[n] + 1;
      if (linuxPlaced[node.linuxMetadata] == 0) blob += tree_.Linux(node.linuxMetadata).size();
      linuxPlaced[node.linuxMetadata] = 1;
    }
  }
  recordBlobEnd_ = blob;
  for (const WideString& name : lineage_) blob += name.size() * sizeof(WCHAR);
  if (blob > kBlobLimit || counts_[kSectionExtents] >= kNone || chunkOrder_.size() >= kNone) {
    return kArithmeticOverflow;
  }
  counts_[kSectionDataFiles] = dataFileOrder_.size();
  counts_[kSectionChunks] = chunkOrder_.size();
  counts_[kSectionSecurity] = securityOrder_.size();
  counts_[kSectionRecords] = order_.size();
  counts_[kSectionLinux] = linuxCount;
  counts_[kSectionLineage] = lineage_.size();
  counts_[kSectionBlobs] = blob;
  return S_OK;
}

void ImageLayout::MapExtents(const StreamData& data) {
  counts_[kSectionExtents] += data.extentCount;
  for (uint32_t i = data.firstExtent; i < data.firstExtent + data.extentCount; ++i) {
    const uint32_t chunk = data_.ExtentAt(i).chunk;
    if (chunk == kNone || chunkOut_[chunk] != kNone) continue;
    const uint32_t slot = data_.chunks().Chunk(chunk).dataFile;
    if (dataFileOut_[slot] == kNone) {
      dataFileOut_[slot] = static_cast<uint32_t>(dataFileOrder_.size());
      dataFileOrder_.push_back(slot);
    }
    chunkOut_[chunk] = static_cast<uint32_t>(chunkOrder_.size());
    chunkOrder_.push_back(chunk);
  }
}

void ImageLayout::EmitExtents(const StreamData& data, Output* out) const {
  uint64_t at = 0;
  for (uint32_t i = data.firstExtent; i < data.firstExtent + data.extentCount; ++i) {
    const Extent& e = data_.ExtentAt(i);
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
  Output* const linuxOut = out[kSectionLinux];
  uint64_t blob = entryNameBytes_;
  // Each Linux metadata's place in the heap, from its first use on.
  std::vector<uint32_t> linuxAt(tree_.LinuxCount(), kNone);
  uint32_t extent = 0;
  uint32_t stream = 0;
  uint32_t securitySeen = 0;
  uint32_t entry = 0;
  size_t place = 0;
  auto blobRef = [&blob](uint64_t bytes, uint64_t units) {
    const BlobRef ref{static_cast<uint32_t>(blob), static_cast<uint32_t>(units)};
    blob += bytes;
    return ref;
  };
  for (size_t q = 0; q < order_.size(); ++q) {
    const TreeRecord& node = tree_.Record(order_[q]);
    RecordRef r = {};
    r.attributes = node.attributes;
    const auto more = moreLinks_.find(static_cast<uint32_t>(q));
    r.linkCount = 1 + (more == moreLinks_.end() ? 0 : more->second);
    r.creationTime = node.Time(0);
    r.lastWriteTime = node.Time(1);
    r.changeTime = node.Time(2);
    r.lastAccessTime = node.Time(3);
    if (!node.IsDirectory()) {
      const StreamData& data = data_.Stream(node.DataStream());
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
        const std::vector<uint8_t>& sd = tree_.Security(node.security);
        const BlobRef ref = blobRef(sd.size(), sd.size());
        if (security != nullptr) security->PutItem(ref);
        if (blobs != nullptr) blobs->Put(sd.data(), sd.size());
        ++securitySeen;
      }
    }
    r.firstStream = stream;
    if (const StreamSet* set = tree_.StreamSetOf(node)) {
      for (const auto& [key, named] : *set) {
        const StreamData& data = data_.Stream(named.stream);
        StreamRef s = {};
        s.size = data.size;
        s.name = blobRef(named.name.size() * sizeof(WCHAR), named.name.size());
        s.firstExtent = extent;
        s.extentCount = data.extentCount;
        if (blobs != nullptr) PutName(blobs, named.name);
        if (extents != nullptr) EmitExtents(data, extents);
        if (streams != nullptr) streams->PutItem(s);
        extent += data.extentCount;
        ++stream;
      }
    }
    r.streamCount = stream - r.firstStream;
    if (node.IsDirectory()) {
      r.firstChild = entry;
      for (uint32_t l = node.contents; l != kNone; l = tree_.Entry(l).nextSibling) ++r.childCount;
      entry += r.childCount;
      r.firstExtent = kNone;
      if (q != 0) {
        r.parent = directoryPlaces_[place].first;
        r.firstExtent = directoryPlaces_[place].second;
        ++place;
      }
    }
    const TreeRecordExtra& extra = tree_.ExtraOf(node);
    const uint8_t* meta = tree_.BlobsOf(extra);
    if (extra.reparseSize != 0) r.reparse = blobRef(extra.reparseSize, extra.reparseSize);
    if (extra.eaSize != 0) r.ea = blobRef(extra.eaSize, extra.eaSize);
    if (blobs != nullptr) blobs->Put(meta, uint64_t{extra.reparseSize} + extra.eaSize);
    if (records != nullptr) records->PutItem(r);
    BlobRef linuxRef = {};
    if (node.linuxMetadata != kNone) {
      const std::vector<uint8_t>& bytes = tree_.Linux(node.linuxMetadata);
      uint32_t& at = linuxAt[node.linuxMetadata];
      if (at == kNone) {
        at = static_cast<uint32_t>(blob);
        blobRef(bytes.size(), bytes.size());
        if (blobs != nullptr) blobs->Put(bytes.data(), bytes.size());
      }
      linuxRef = BlobRef{at, static_cast<uint32_t>(bytes.size())};
    }
    if (linuxOut != nullptr && q < counts_[kSectionLinux]) linuxOut->PutItem(linuxRef);
  }
}

void ImageLayout::Emit(const Outputs& out) const {
  if (Output* dataFiles = out[kSectionDataFiles]) {
    for (uint32_t slot : dataFileOrder_) dataFiles->PutItem(data_.chunks().IdOf(slot));
  }
  if (Output* chunks = out[kSectionChunks]) {
    for (uint32_t chunk : chunkOrder_) {
      const ChunkInfo& info = data_.chunks().Chunk(chunk);
      ChunkRef ref = {};
      std::memcpy(ref.hash, info.hash.bytes, sizeof ref.hash);
      ref.offset = info.offset;
      ref.length = info.length;
      ref.dataFile = dataFileOut_[info.dataFile];
      chunks->PutItem(ref);
    }
  }
  if (Output* entries = out[kSectionEntries]) {
    uint64_t blob = 0;
    ForEachEntry([&](const TreeEntry& link) {
      entries->PutItem(EntryRef{BlobRef{static_cast<uint32_t>(blob), link.nameLength}, recordOf_[link.record], 0});
      blob += link.nameLength * sizeof(WCHAR);
    });
  }
  if (Output* lineage = out[kSectionLineage]) {
    uint64_t blob = recordBlobEnd_;
    for (const WideString& name : lineage_) {
      lineage->PutItem(BlobRef{static_cast<uint32_t>(blob), static_cast<uint32_t>(name.size())});
      blob += name.size() * sizeof(WCHAR);
    }
  }
  Output* const blobs = out[kSectionBlobs];
  if (blobs != nullptr) {
    ForEachEntry([&](const TreeEntry& link) { PutName(blobs, tree_.NameOf(link)); });
  }
  if (out[kSectionExtents] != nullptr || out[kSectionStreams] != nullptr ||
      out[kSectionSecurity] != nullptr || out[kSectionRecords] != nullptr || blobs != nullptr ||
      out[kSectionLinux] != nullptr) {
    EmitRecordParts(out);
  }
  if (blobs != nullptr) {
    for (const WideString& name : lineage_) PutName(blobs, name);
  }
}

// Cuts a section into blocks and stores each; the first failure is kept.
class BlockOutput final : public Output {
 public:
  BlockOutput(ChunkStore* chunks, uint32_t blockBytes, std::vector<PlannedBlock>* blocks)
      : chunks_(chunks), buffer_(blockBytes), blocks_(blocks) {}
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
    if (SUCCEEDED(status_)) {
      status_ = chunks_->Store(PrepareChunk(buffer_.data(), static_cast<uint32_t>(fill_)),
                               ChunkStore::Share::kImageDataFilesOnly, &chunk);
    }
    PlannedBlock block;
    block.chunk = chunk;
    blocks_->push_back(block);
    fill_ = 0;
  }

  ChunkStore* chunks_;
  std::vector<uint8_t> buffer_;
  size_t fill_ = 0;
  std::vector<PlannedBlock>* blocks_;
  HRESULT status_ = S_OK;
};

// A fresh image: every section is produced from the tree into blocks.
HRESULT WriteFreshMetadata(Tree& tree, DataSide& data, const std::vector<WideString>& lineage,
                           ImageFileParts* parts) {
  ImageLayout layout(tree, data, lineage);
  HRESULT hr = layout.Plan();
  if (FAILED(hr)) return hr;
  parts->dataFiles = layout.DataFileOrder();
  parts->flags = layout.Flags();
  data.chunks().SetImageDataFiles(parts->dataFiles);
  for (uint32_t s = kSectionDataFiles + 1; s < kSectionCount; ++s) {
    SectionBlocks& section = parts->sections[s];
    section.count = layout.Count(static_cast<Section>(s));
    section.size = section.count * kElementSize[s];
    section.firstBlock = static_cast<uint32_t>(parts->blocks.size());
    BlockOutput out(&data.chunks(), BlockBytes(s), &parts->blocks);
    layout.Emit(Only(static_cast<Section>(s), &out));
    if (FAILED(hr = out.Finish())) return hr;
    section.blockCount = static_cast<uint32_t>(parts->blocks.size() - section.firstBlock);
  }
  return S_OK;
}

// A section of an image extended in place: the base's blocks as they are,
// but those holding a replaced element (`Element` is the section's) and the
// last one when the section grows, which are stored again; then the
// appended bytes in new blocks.
template <typename Element>
HRESULT ExtendSection(const ImageReader::Impl& base, ChunkStore& chunks, Section s, bool keepBase, const std::vector<uint8_t>& appended,
                                   const std::map<uint64_t, Element>& patches, ImageFileParts* parts) {
  const uint64_t element = kElementSize[s];
  const uint64_t per = BlockBytes(s);
  const uint64_t baseSize = keepBase ? base.Count(s) * element : 0;
  const SectionBlocks& from = base.sectionBlocks(s);
  SectionBlocks& out = parts->sections[s];
  out.size = baseSize + appended.size();
  out.count = out.size / element;
  out.firstBlock = static_cast<uint32_t>(parts->blocks.size());
  size_t used = 0;
  std::vector<uint8_t> buffer;
  auto patch = patches.begin();
  HRESULT hr;
  const uint64_t baseBlocks = (baseSize + per - 1) / per;
  for (uint64_t k = 0; k < baseBlocks; ++k) {
    const uint64_t start = k * per;
    const uint64_t length = std::min(per, baseSize - start);
    const bool patched = patch != patches.end() && patch->first * element < start + length;
    const bool grows = length < per && used < appended.size();
    PlannedBlock block;
    if (!patched && !grows) {
      block.kept = base.blocks()[from.firstBlock + k];
      parts->blocks.push_back(block);
      continue;
    }
    buffer.resize(length);
    if (FAILED(hr = base.ReadBytes(s, start, length, buffer.data()))) return hr;
    for (; patch != patches.end() && patch->first * element < start + length; ++patch) {
      std::memcpy(buffer.data() + (patch->first * element - start), &patch->second, element);
    }
    if (length < per) {
      const size_t n = std::min<size_t>(per - length, appended.size() - used);
      buffer.insert(buffer.end(), appended.begin() + used, appended.begin() + used + n);
      used += n;
    }
    hr = chunks.Store(PrepareChunk(buffer.data(), static_cast<uint32_t>(buffer.size())),
                      ChunkStore::Share::kImageDataFilesOnly, &block.chunk);
    if (FAILED(hr)) return hr;
    parts->blocks.push_back(block);
  }
  while (used < appended.size()) {
    const size_t n = std::min<size_t>(per, appended.size() - used);
    PlannedBlock block;
    hr = chunks.Store(PrepareChunk(appended.data() + used, static_cast<uint32_t>(n)),
                      ChunkStore::Share::kImageDataFilesOnly, &block.chunk);
    if (FAILED(hr)) return hr;
    parts->blocks.push_back(block);
    used += n;
  }
  out.blockCount = static_cast<uint32_t>(parts->blocks.size() - out.firstBlock);
  return S_OK;
}

// An image extended in place keeps the base's records, entries and blobs
// where they are. New records get the ids after the base's; a directory
// whose names changed gets a new child range at the end of the entries
// (its old range stays, unreferenced, until a fresh build drops it); every
// base record that changed (its metadata, names, link count, streams, or the
// entry that names it) is replaced in its block. New directories are taken
// breadth-first from the root, names in order, so the same calls give the
// same image.
HRESULT WriteExtendedMetadata(Tree& tree, DataSide& data, const BaseImage& extended,
                              const std::vector<WideString>& lineageNames, ImageFileParts* parts) {
  const ImageReader::Impl& base = extended.reader();
  parts->flags = base.flags();
  uint64_t baseCount[kSectionCount];
  for (uint32_t s = 0; s < kSectionCount; ++s) baseCount[s] = base.Count(static_cast<Section>(s));
  const size_t nodeCount = tree.RecordCount();
  std::vector<uint32_t> recordOf(nodeCount, kNone);
  for (const auto& [node, b] : extended.records()) recordOf[node] = b.record;
  std::vector<uint32_t> linkCount(nodeCount, 0);
  std::vector<std::pair<uint32_t, uint32_t>> place(nodeCount, {kNone, kNone});
  std::vector<std::pair<uint32_t, uint32_t>> childRange(nodeCount, {kNone, 0});
  std::vector<uint32_t> newOrder;
  std::vector<uint8_t> reached(nodeCount, 0);
  std::vector<uint32_t> queue{0};
  reached[0] = 1;
  std::vector<uint8_t> entries, blobs;
  auto blobRef = [&](const void* data, size_t bytes, size_t units) {
    const BlobRef ref{static_cast<uint32_t>(baseCount[kSectionBlobs] + blobs.size()), static_cast<uint32_t>(units)};
    const auto* p = static_cast<const uint8_t*>(data);
    blobs.insert(blobs.end(), p, p + bytes);
    return ref;
  };
  std::vector<uint32_t> inDirectory;
  for (size_t q = 0; q < queue.size(); ++q) {
    const uint32_t n = queue[q];
    if (!tree.Record(n).IsDirectory()) continue;
    const BaseRecord* b = extended.Find(n);
    if (b != nullptr && !b->childrenLoaded) continue;
    const bool rewrite = b == nullptr || b->childrenChanged;
    inDirectory.clear();
    for (uint32_t l = tree.Record(n).contents; l != kNone; l = tree.Entry(l).nextSibling) inDirectory.push_back(l);
    if (rewrite) {
      std::sort(inDirectory.begin(), inDirectory.end(), [&](uint32_t x, uint32_t y) {
        return CompareNamesExact(tree.NameOf(tree.Entry(x)), tree.NameOf(tree.Entry(y))) < 0;
      });
      for (size_t i = 1; i < inDirectory.size(); ++i) {
        if (CompareNames(tree.NameOf(tree.Entry(inDirectory[i - 1])), tree.NameOf(tree.Entry(inDirectory[i]))) == 0) {
          parts->flags |= kFlagCaseSensitiveNames;
        }
      }
      childRange[n] = {static_cast<uint32_t>(baseCount[kSectionEntries] + entries.size() / sizeof(EntryRef)),
                       static_cast<uint32_t>(inDirectory.size())};
    }
    for (uint32_t l : inDirectory) {
      const uint32_t c = tree.Entry(l).record;
      if (recordOf[c] == kNone) {
        recordOf[c] = static_cast<uint32_t>(baseCount[kSectionRecords] + newOrder.size());
        newOrder.push_back(c);
      }
      if (extended.Find(c) == nullptr) ++linkCount[c];
      if (rewrite) {
        if (tree.Record(c).IsDirectory()) {
          place[c] = {recordOf[n], static_cast<uint32_t>(baseCount[kSectionEntries] + entries.size() / sizeof(EntryRef))};
        }
        const WideStringView name = tree.NameOf(tree.Entry(l));
        AppendItem(&entries, EntryRef{blobRef(name.data(), name.size() * sizeof(WCHAR), name.size()), recordOf[c], 0});
      }
      if (!reached[c]) {
        reached[c] = 1;
        queue.push_back(c);
      }
    }
  }
  if (baseCount[kSectionRecords] + newOrder.size() >= kNone) return kArithmeticOverflow;

  std::vector<uint8_t> chunks, extents, streams, security, records, lineage;
  std::unordered_map<uint32_t, uint32_t> chunkOut;
  std::unordered_map<uint32_t, uint32_t> dataFileIndex;
  parts->dataFiles = extended.dataFiles();
  for (size_t i = 0; i < extended.dataFiles().size(); ++i) dataFileIndex.emplace(extended.dataFiles()[i], static_cast<uint32_t>(i));
  auto imageChunk = [&](uint32_t c) {
    auto [it, added] = chunkOut.emplace(c, static_cast<uint32_t>(baseCount[kSectionChunks] + chunkOut.size()));
    if (added) {
      const ChunkInfo& info = data.chunks().Chunk(c);
      auto [slot, fresh] = dataFileIndex.emplace(info.dataFile, static_cast<uint32_t>(parts->dataFiles.size()));
      if (fresh) parts->dataFiles.push_back(info.dataFile);
      ChunkRef ref = {};
      std::memcpy(ref.hash, info.hash.bytes, sizeof ref.hash);
      ref.offset = info.offset;
      ref.length = info.length;
      ref.dataFile = slot->second;
      AppendItem(&chunks, ref);
    }
    return it->second;
  };
  auto emitExtents = [&](const StreamData& stream) {
    const uint32_t first = static_cast<uint32_t>(baseCount[kSectionExtents] + extents.size() / sizeof(ExtentRef));
    uint64_t at = 0;
    for (uint32_t i = stream.firstExtent; i < stream.firstExtent + stream.extentCount; ++i) {
      const Extent& e = data.ExtentAt(i);
      AppendItem(&extents, ExtentRef{at, e.length, e.chunk == kNone ? kNone : imageChunk(e.chunk), 0});
      at += e.length;
    }
    return first;
  };
  auto emitStreams = [&](const TreeRecord& node, RecordRef* r) {
    r->firstStream = static_cast<uint32_t>(baseCount[kSectionStreams] + streams.size() / sizeof(StreamRef));
    r->streamCount = 0;
    const StreamSet* set = tree.StreamSetOf(node);
    if (set == nullptr) return;
    const WideString* previous = nullptr;
    for (const auto& [key, named] : *set) {
      if (previous != nullptr && CompareNames(*previous, key) == 0) parts->flags |= kFlagCaseSensitiveNames;
      previous = &key;
      const StreamData& stream = named.inBase ? named.base : data.Stream(named.stream);
      StreamRef ref = {};
      ref.size = stream.size;
      ref.name = blobRef(named.name.data(), named.name.size() * sizeof(WCHAR), named.name.size());
      ref.firstExtent = named.inBase ? stream.firstExtent : emitExtents(stream);
      ref.extentCount = stream.extentCount;
      AppendItem(&streams, ref);
      ++r->streamCount;
    }
  };
  // A record made from a node of this build (or a base directory made again).
  auto fromNode = [&](uint32_t n, RecordRef* r) {
    const TreeRecord& node = tree.Record(n);
    r->attributes = node.attributes;
    r->creationTime = node.Time(0);
    r->lastWriteTime = node.Time(1);
    r->changeTime = node.Time(2);
    r->lastAccessTime = node.Time(3);
    r->security = node.security;
    r->size = 0;
    r->firstExtent = 0;
    r->extentCount = 0;
    if (!node.IsDirectory()) {
      const StreamData& stream = data.Stream(node.DataStream());
      r->size = stream.size;
      r->firstExtent = emitExtents(stream);
      r->extentCount = stream.extentCount;
    }
    emitStreams(node, r);
    const TreeRecordExtra& extra = tree.ExtraOf(node);
    const uint8_t* meta = tree.BlobsOf(extra);
    r->reparse = extra.reparseSize == 0 ? BlobRef{} : blobRef(meta, extra.reparseSize, extra.reparseSize);
    r->ea = extra.eaSize == 0 ? BlobRef{} : blobRef(meta + extra.reparseSize, extra.eaSize, extra.eaSize);
  };
  auto placeDirectory = [&](uint32_t n, RecordRef* r) {
    if (childRange[n].first != kNone) {
      r->firstChild = childRange[n].first;
      r->childCount = childRange[n].second;
    }
    if (place[n].first != kNone) {
      r->parent = place[n].first;
      r->firstExtent = place[n].second;
    }
  };

  // The Linux section keeps the base's elements and grows as far as the last
  // record with Linux metadata (a base of version 2 has none: its records
  // get empty ones up to there). A record made again here takes the new
  // entry's Linux metadata, or none.
  const uint64_t baseLinux = baseCount[kSectionLinux];
  std::vector<BlobRef> linuxTail;
  std::map<uint64_t, BlobRef> linuxPatches;
  std::vector<uint32_t> linuxAt(tree.LinuxCount(), kNone);
  auto setLinux = [&](uint64_t record, const TreeRecord& node) {
    BlobRef ref = {};
    if (node.linuxMetadata != kNone) {
      const std::vector<uint8_t>& bytes = tree.Linux(node.linuxMetadata);
      uint32_t& at = linuxAt[node.linuxMetadata];
      if (at == kNone) at = blobRef(bytes.data(), bytes.size(), bytes.size()).offset;
      ref = BlobRef{at, static_cast<uint32_t>(bytes.size())};
    }
    if (record < baseLinux) {
      linuxPatches[record] = ref;
    } else if (ref.length != 0) {
      if (linuxTail.size() <= record - baseLinux) linuxTail.resize(record - baseLinux + 1);
      linuxTail[record - baseLinux] = ref;
    }
  };

  std::map<uint64_t, RecordRef> patches;
  std::vector<std::pair<uint32_t, uint32_t>> changed;  // base record, node
  for (const auto& [n, b] : extended.records()) changed.emplace_back(b.record, n);
  std::sort(changed.begin(), changed.end());
  HRESULT hr;
  for (const auto& [record, n] : changed) {
    const BaseRecord& b = extended.records().at(n);
    const TreeRecord& node = tree.Record(n);
    if (b.dropped) continue;
    if (!node.Has(TreeRecord::kCreatedHere) && !b.childrenChanged && b.linkDelta == 0 && !b.streamsLoaded && place[n].first == kNone) {
      continue;
    }
    RecordRef r;
    if (FAILED(hr = base.Record(record, &r))) return hr;
    const int64_t links = int64_t{r.linkCount} + b.linkDelta;
    if (links <= 0) continue;  // no name is left: nothing reaches it
    if (node.Has(TreeRecord::kCreatedHere)) {
      const RecordRef kept = r;
      fromNode(n, &r);
      r.firstExtent = kept.firstExtent;  // a directory: the entry naming it, unless placed again
      setLinux(record, node);
    } else if (b.streamsLoaded) {
      emitStreams(node, &r);
    }
    r.linkCount = static_cast<uint32_t>(links);
    if (node.IsDirectory()) placeDirectory(n, &r);
    patches[record] = r;
  }
  for (uint32_t n : newOrder) {
    RecordRef r = {};
    fromNode(n, &r);
    r.linkCount = tree.Record(n).IsDirectory() ? 1 : linkCount[n];
    if (tree.Record(n).IsDirectory()) placeDirectory(n, &r);
    setLinux(baseCount[kSectionRecords] + records.size() / sizeof(RecordRef), tree.Record(n));
    AppendItem(&records, r);
  }
  std::vector<uint8_t> linuxRefs(linuxTail.size() * sizeof(BlobRef));
  if (!linuxTail.empty()) std::memcpy(linuxRefs.data(), linuxTail.data(), linuxRefs.size());
  for (size_t i = baseCount[kSectionSecurity]; i < tree.SecurityCount(); ++i) {
    AppendItem(&security, blobRef(tree.Security(i).data(), tree.Security(i).size(), tree.Security(i).size()));
  }
  for (const WideString& name : lineageNames) {
    AppendItem(&lineage, blobRef(name.data(), name.size() * sizeof(WCHAR), name.size()));
  }
  if (baseCount[kSectionBlobs] + blobs.size() > kBlobLimit ||
      baseCount[kSectionExtents] + extents.size() / sizeof(ExtentRef) >= kNone ||
      baseCount[kSectionEntries] + entries.size() / sizeof(EntryRef) >= kNone ||
      baseCount[kSectionChunks] + chunkOut.size() >= kNone) {
    return kArithmeticOverflow;
  }
  ChunkStore& store = data.chunks();
  store.SetImageDataFiles(parts->dataFiles);
  const std::map<uint64_t, RecordRef> none;
  if (FAILED(hr = ExtendSection(base, store, kSectionChunks, true, chunks, none, parts))) return hr;
  if (FAILED(hr = ExtendSection(base, store, kSectionExtents, true, extents, none, parts))) return hr;
  if (FAILED(hr = ExtendSection(base, store, kSectionStreams, true, streams, none, parts))) return hr;
  if (FAILED(hr = ExtendSection(base, store, kSectionSecurity, true, security, none, parts))) return hr;
  if (FAILED(hr = ExtendSection(base, store, kSectionRecords, true, records, patches, parts))) return hr;
  if (FAILED(hr = ExtendSection(base, store, kSectionEntries, true, entries, none, parts))) return hr;
  if (FAILED(hr = ExtendSection(base, store, kSectionLineage, false, lineage, none, parts))) return hr;
  if (FAILED(hr = ExtendSection(base, store, kSectionBlobs, true, blobs, none, parts))) return hr;
  return ExtendSection(base, store, kSectionLinux, true, linuxRefs, linuxPatches, parts);
}

// The image file: the header, the data files used (those of the data
// chunks first, then those that only hold blocks) and the block table.
HRESULT WriteImageFile(const WideString& folder, const WideString& name, const ChunkStore& chunks,
                       const ImageFileParts& parts) {
  std::vector<uint32_t> dataFileIndex(chunks.DataFileCount(), kNone);
  std::vector<DataFileRef> dataFileTable;
  auto indexOf = [&](uint32_t slot) {
    if (dataFileIndex[slot] == kNone) {
      dataFileIndex[slot] = static_cast<uint32_t>(dataFileTable.size());
      dataFileTable.push_back(chunks.IdOf(slot));
    }
    return dataFileIndex[slot];
  };
  for (uint32_t slot : parts.dataFiles) indexOf(slot);
  std::vector<ChunkRef> blockTable;
  blockTable.reserve(parts.blocks.size());
  for (const PlannedBlock& block : parts.blocks) {
    if (block.chunk == kNone) {
      blockTable.push_back(block.kept);
      continue;
    }
    const ChunkInfo& info = chunks.Chunk(block.chunk);
    ChunkRef ref = {};
    std::memcpy(ref.hash, info.hash.bytes, sizeof ref.hash);
    ref.offset = info.offset;
    ref.length = info.length;
    ref.dataFile = indexOf(info.dataFile);
    blockTable.push_back(ref);
  }
  if (dataFileTable.size() >= kNone || blockTable.size() >= kNone) return kArithmeticOverflow;
  ImageHeaderV3 header = {};
  std::memcpy(header.magic, kImageMagic, sizeof header.magic);
  header.version = kFormatVersion;
  header.headerSize = sizeof header;
  header.flags = parts.flags;
  header.dataFileCount = static_cast<uint32_t>(dataFileTable.size());
  header.blockCount = static_cast<uint32_t>(blockTable.size());
  std::copy(std::begin(parts.sections), std::end(parts.sections), std::begin(header.sections));
  std::vector<uint8_t> tables(dataFileTable.size() * sizeof(DataFileRef) + blockTable.size() * sizeof(ChunkRef));
  if (!dataFileTable.empty()) std::memcpy(tables.data(), dataFileTable.data(), dataFileTable.size() * sizeof(DataFileRef));
  if (!blockTable.empty()) {
    std::memcpy(tables.data() + dataFileTable.size() * sizeof(DataFileRef), blockTable.data(),
                blockTable.size() * sizeof(ChunkRef));
  }
  header.tablesChecksum = Checksum(tables.data(), tables.size());
  header.fileSize = sizeof header + tables.size();
  header.checksum = Checksum(&header, offsetof(ImageHeaderV3, checksum));

  const WideString temporary = JoinPath(folder, TemporaryName(name));
  File file;
  HRESULT hr = File::CreateNew(temporary, &file);
  if (FAILED(hr)) return hr;
  hr = file.Write(&header, sizeof header);
  if (SUCCEEDED(hr) && !tables.empty()) hr = file.Write(tables.data(), tables.size());
  if (SUCCEEDED(hr)) hr = file.Sync();
  file.Close();
  if (SUCCEEDED(hr)) hr = ReplaceFile(temporary, JoinPath(folder, name));
  if (FAILED(hr)) {
    RemoveFile(temporary);
    return hr;
  }
  return SyncDirectory(folder);
}

}  // namespace

HRESULT ImageWriter::Commit() {
  if (committed_ || openStream_ != nullptr) return kInvalidState;
  if (FAILED(failure_)) return failure_;
  // The last moment the caller may still stop the build.
  HRESULT hr = ReportProgress();
  if (FAILED(hr)) return hr;
  DataSide* data = nullptr;
  hr = pipeline_->Drain(&data);
  if (FAILED(hr)) return hr;
  // No name is looked up from here on, so the layout's tables take the
  // child table's room; an extension may still read base directories into
  // it until its metadata is written. A failed commit builds it again.
  if (base_ == nullptr) tree_.ReleaseChildTable();
  hr = WriteMetadataAndImage(data);
  if (FAILED(hr)) {
    tree_.GrowChildTable();
    return hr;
  }
  committed_ = true;
  return S_OK;
}

HRESULT ImageWriter::WriteMetadataAndImage(DataSide* side) {
  DataSide& data = *side;
  ImageFileParts parts;
  HRESULT hr = base_ != nullptr ? WriteExtendedMetadata(tree_, data, *base_, lineage_, &parts)
                                : WriteFreshMetadata(tree_, data, lineage_, &parts);
  if (FAILED(hr)) return hr;
  // Both names are given under the data lock: gc sees the data file and the
  // image that uses it, or neither.
  return guard_.Commit([&]() -> HRESULT {
    const HRESULT result = data.chunks().Finish();
    if (FAILED(result)) return result;
    tree_.ReleaseChildTable();
    if (observer_) observer_(BuildEvent::kDataFileNamed);
    return WriteImageFile(folder_, newName_, data.chunks(), parts);
  });
}

}  // namespace zarnfs
