// A fresh image: every section is laid out from the tree and cut into
// blocks. The metadata is never built in memory whole: its layout (record
// numbers, first uses of chunks, data files and descriptors, blob offsets)
// is planned in index tables, then each section is produced from the tree
// on its own.
#include <array>
#include <unordered_map>

#include "zarnfs/format/errors.h"
#include "zarnfs/write/image_file.h"
#include "zarnfs/write/record_parts.h"

namespace zarnfs {
namespace {

constexpr uint64_t kBlobLimit = 0xFFFFFFFFull;

// An output for each section; null where a section is not wanted.
using Outputs = std::array<Output*, kSectionCount>;

Outputs Only(Section section, Output* out) {
  Outputs outputs = {};
  outputs[section] = out;
  return outputs;
}

void PutName(Output* out, WideStringView name) { out->Put(name.data(), name.size() * sizeof(WCHAR)); }

// Chunks, data files and descriptors, numbered by their first use in record
// order: the first walk over the records numbers them, the later ones find
// them numbered.
class FirstUses {
 public:
  FirstUses(const DataSide& data, const Tree& tree)
      : data_(data),
        chunkOut_(data.chunks().ChunkCount(), kNone),
        dataFiles_(data.chunks().DataFileCount()),
        securityOut_(tree.SecurityCount(), kNone) {}

  uint32_t Chunk(uint32_t chunk) {
    if (chunkOut_[chunk] == kNone) {
      dataFiles_.IndexOf(data_.chunks().Chunk(chunk).dataFile);
      chunkOut_[chunk] = static_cast<uint32_t>(chunkOrder_.size());
      chunkOrder_.push_back(chunk);
    }
    return chunkOut_[chunk];
  }
  uint32_t Security(uint32_t descriptor) {
    if (securityOut_[descriptor] == kNone) {
      securityOut_[descriptor] = static_cast<uint32_t>(securityCount_++);
    }
    return securityOut_[descriptor];
  }
  const std::vector<uint32_t>& chunkOrder() const { return chunkOrder_; }
  DataFileTable& dataFiles() { return dataFiles_; }
  size_t securityCount() const { return securityCount_; }

 private:
  const DataSide& data_;
  std::vector<uint32_t> chunkOut_;  // chunk store index -> image index
  std::vector<uint32_t> chunkOrder_;
  DataFileTable dataFiles_;
  std::vector<uint32_t> securityOut_;  // tree index -> image index
  size_t securityCount_ = 0;
};

// A record's parts counted from zero in record order, each put to its
// section's output when there is one. A descriptor's blob comes at its first
// use.
class FreshSinks final : public RecordSinks {
 public:
  FreshSinks(FirstUses* uses, const DataSide& data, const Tree& tree, uint64_t blob, const Outputs& out)
      : uses_(*uses), data_(data), tree_(tree), out_(out), blob_(blob) {}

  uint32_t Extents(const StreamData& stream) override {
    const uint32_t first = static_cast<uint32_t>(extents_);
    Output* const out = out_[kSectionExtents];
    uint64_t at = 0;
    for (uint32_t i = stream.firstExtent; i < stream.firstExtent + stream.extentCount; ++i) {
      const Extent& e = data_.ExtentAt(i);
      const uint32_t chunk = e.chunk == kNone ? kNone : uses_.Chunk(e.chunk);
      if (out != nullptr) out->PutItem(ExtentRef{at, e.length, chunk, 0});
      at += e.length;
    }
    extents_ += stream.extentCount;
    return first;
  }
  uint32_t Security(uint32_t descriptor) override {
    const uint32_t index = uses_.Security(descriptor);
    if (index == securitySeen_) {
      const std::vector<uint8_t>& sd = tree_.Security(descriptor);
      const BlobRef ref = Blob(sd.data(), sd.size(), sd.size());
      if (out_[kSectionSecurity] != nullptr) out_[kSectionSecurity]->PutItem(ref);
      ++securitySeen_;
    }
    return index;
  }
  BlobRef Blob(const void* bytes, size_t size, size_t units) override {
    const BlobRef ref{static_cast<uint32_t>(blob_), static_cast<uint32_t>(units)};
    blob_ += size;
    if (out_[kSectionBlobs] != nullptr) out_[kSectionBlobs]->Put(bytes, size);
    return ref;
  }
  uint32_t NextStream() const override { return static_cast<uint32_t>(streams_); }
  void Stream(const StreamRef& stream) override {
    if (out_[kSectionStreams] != nullptr) out_[kSectionStreams]->PutItem(stream);
    ++streams_;
  }

  uint64_t blob() const { return blob_; }
  uint64_t extents() const { return extents_; }
  uint64_t streams() const { return streams_; }

 private:
  FirstUses& uses_;
  const DataSide& data_;
  const Tree& tree_;
  const Outputs& out_;
  uint64_t blob_;
  uint64_t extents_ = 0;
  uint64_t streams_ = 0;
  uint32_t securitySeen_ = 0;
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
class FreshLayout {
 public:
  FreshLayout(Tree* tree, const DataSide& data, const std::vector<WideString>& lineage)
      : tree_(*tree), data_(data), lineage_(lineage), uses_(data, *tree) {}
  HRESULT Plan();
  uint64_t Count(Section section) const { return counts_[section]; }
  const std::vector<uint32_t>& DataFileOrder() { return uses_.dataFiles().order(); }
  // kFlagCaseSensitiveNames when some names differ only in case; else 0, so
  // that such images stay readable by every reader.
  uint32_t Flags() const { return flags_; }
  // Produces the sections that have an output, each in its own order.
  void Emit(const Outputs& out);

 private:
  HRESULT NumberRecords();
  // The records' parts through the sinks, in record order.
  void EmitRecords(FreshSinks& sinks, const Outputs& out);
  // Calls f(entry) for each entry, in entry order.
  template <typename F>
  void ForEachEntry(F&& f) const;

  Tree& tree_;
  const DataSide& data_;
  const std::vector<WideString>& lineage_;
  FirstUses uses_;
  std::vector<uint32_t> order_;     // image record -> tree record
  std::vector<uint32_t> recordOf_;  // tree record -> image record
  // Records with more than one name: how many more. Most have one.
  std::unordered_map<uint32_t, uint32_t> moreLinks_;
  // Of each directory but the root, in record order: its parent's record and
  // the entry that names it.
  std::vector<std::pair<uint32_t, uint32_t>> directoryPlaces_;
  uint64_t entryNameBytes_ = 0;
  uint64_t recordBlobEnd_ = 0;
  uint64_t counts_[kSectionCount] = {};
  uint32_t flags_ = 0;
};

template <typename F>
void FreshLayout::ForEachEntry(F&& f) const {
  for (uint32_t r : order_) {
    const TreeRecord& record = tree_.Record(r);
    if (!record.IsDirectory()) continue;
    for (uint32_t e = record.contents; e != kNone; e = tree_.Entry(e).nextSibling) f(tree_.Entry(e));
  }
}

HRESULT FreshLayout::NumberRecords() {
  order_.reserve(tree_.RecordCount());
  order_.assign(1, 0);
  recordOf_.assign(tree_.RecordCount(), kNone);
  recordOf_[0] = 0;
  uint64_t entries = 0;
  std::vector<uint32_t> sorted;
  for (size_t q = 0; q < order_.size(); ++q) {
    if (!tree_.Record(order_[q]).IsDirectory()) continue;
    SortEntries(&tree_, order_[q], &sorted, &flags_);
    for (uint32_t e : sorted) {
      const TreeEntry& entry = tree_.Entry(e);
      uint32_t& record = recordOf_[entry.record];
      if (record == kNone) {
        record = static_cast<uint32_t>(order_.size());
        order_.push_back(entry.record);
        if (tree_.Record(entry.record).IsDirectory()) {
          directoryPlaces_.emplace_back(static_cast<uint32_t>(q), static_cast<uint32_t>(entries));
        }
      } else {
        ++moreLinks_[record];
      }
      entryNameBytes_ += entry.nameLength * sizeof(WCHAR);
      ++entries;
    }
    if (order_.size() >= kNone || entries >= kNone) return kArithmeticOverflow;
  }
  counts_[kSectionEntries] = entries;
  return S_OK;
}

// The records are walked once without outputs: that numbers the first uses
// and gives the sizes of the sections.
HRESULT FreshLayout::Plan() {
  HRESULT hr = NumberRecords();
  if (FAILED(hr)) return hr;
  for (size_t q = 0; q < order_.size(); ++q) {
    const TreeRecord& record = tree_.Record(order_[q]);
    if (const StreamSet* streams = tree_.StreamSetOf(record)) flags_ |= StreamNameFlags(*streams);
    // The Linux section ends at the last record that has Linux metadata.
    if (record.linuxMetadata != kNone) counts_[kSectionLinux] = q + 1;
  }
  const Outputs none = {};
  FreshSinks sinks(&uses_, data_, tree_, entryNameBytes_, none);
  EmitRecords(sinks, none);
  recordBlobEnd_ = sinks.blob();
  uint64_t blob = recordBlobEnd_;
  for (const WideString& name : lineage_) blob += name.size() * sizeof(WCHAR);
  if (blob > kBlobLimit || sinks.extents() >= kNone || uses_.chunkOrder().size() >= kNone) {
    return kArithmeticOverflow;
  }
  counts_[kSectionDataFiles] = uses_.dataFiles().order().size();
  counts_[kSectionChunks] = uses_.chunkOrder().size();
  counts_[kSectionExtents] = sinks.extents();
  counts_[kSectionStreams] = sinks.streams();
  counts_[kSectionSecurity] = uses_.securityCount();
  counts_[kSectionRecords] = order_.size();
  counts_[kSectionLineage] = lineage_.size();
  counts_[kSectionBlobs] = blob;
  return S_OK;
}

void FreshLayout::EmitRecords(FreshSinks& sinks, const Outputs& out) {
  Output* const records = out[kSectionRecords];
  Output* const linuxOut = out[kSectionLinux];
  LinuxPlaces linuxPlaces(tree_);
  uint32_t entry = 0;
  size_t place = 0;
  for (size_t q = 0; q < order_.size(); ++q) {
    const TreeRecord& record = tree_.Record(order_[q]);
    RecordRef r = MakeRecord(tree_, data_, record, sinks);
    const auto more = moreLinks_.find(static_cast<uint32_t>(q));
    r.linkCount = 1 + (more == moreLinks_.end() ? 0 : more->second);
    if (record.IsDirectory()) {
      r.firstChild = entry;
      for (uint32_t e = record.contents; e != kNone; e = tree_.Entry(e).nextSibling) ++r.childCount;
      entry += r.childCount;
      if (q != 0) {
        r.parent = directoryPlaces_[place].first;
        r.firstExtent = directoryPlaces_[place].second;
        ++place;
      }
    }
    if (records != nullptr) records->PutItem(r);
    const BlobRef linuxRef = linuxPlaces.Of(record, sinks);
    if (linuxOut != nullptr && q < counts_[kSectionLinux]) linuxOut->PutItem(linuxRef);
  }
}

void FreshLayout::Emit(const Outputs& out) {
  if (Output* chunks = out[kSectionChunks]) {
    for (uint32_t chunk : uses_.chunkOrder()) {
      const ChunkInfo& info = data_.chunks().Chunk(chunk);
      chunks->PutItem(ChunkRefOf(info, uses_.dataFiles().IndexOf(info.dataFile)));
    }
  }
  if (Output* entries = out[kSectionEntries]) {
    uint64_t blob = 0;
    ForEachEntry([&](const TreeEntry& entry) {
      entries->PutItem(EntryRef{BlobRef{static_cast<uint32_t>(blob), entry.nameLength}, recordOf_[entry.record], 0});
      blob += entry.nameLength * sizeof(WCHAR);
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
    ForEachEntry([&](const TreeEntry& entry) { PutName(blobs, tree_.NameOf(entry)); });
  }
  if (out[kSectionExtents] != nullptr || out[kSectionStreams] != nullptr || out[kSectionSecurity] != nullptr ||
      out[kSectionRecords] != nullptr || blobs != nullptr || out[kSectionLinux] != nullptr) {
    FreshSinks sinks(&uses_, data_, tree_, entryNameBytes_, out);
    EmitRecords(sinks, out);
  }
  if (blobs != nullptr) {
    for (const WideString& name : lineage_) PutName(blobs, name);
  }
}

}  // namespace

HRESULT WriteFreshMetadata(Tree* tree, DataSide* data, const std::vector<WideString>& lineage,
                           ImageFileParts* parts) {
  FreshLayout layout(tree, *data, lineage);
  HRESULT hr = layout.Plan();
  if (FAILED(hr)) return hr;
  parts->dataFiles = layout.DataFileOrder();
  parts->flags = layout.Flags();
  data->chunks().SetImageDataFiles(parts->dataFiles);
  for (uint32_t s = kSectionDataFiles + 1; s < kSectionCount; ++s) {
    SectionBlocks& section = parts->sections[s];
    section.count = layout.Count(static_cast<Section>(s));
    section.size = section.count * kElementSize[s];
    section.firstBlock = static_cast<uint32_t>(parts->blocks.size());
    BlockOutput out(&data->chunks(), BlockBytes(s), &parts->blocks);
    layout.Emit(Only(static_cast<Section>(s), &out));
    if (FAILED(hr = out.Finish())) return hr;
    section.blockCount = static_cast<uint32_t>(parts->blocks.size() - section.firstBlock);
  }
  return S_OK;
}

}  // namespace zarnfs
