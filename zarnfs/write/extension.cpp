// An image extended in place keeps the base's records, entries and blobs
// where they are. New records get the ids after the base's; a directory
// whose names changed gets a new child range at the end of the entries (its
// old range stays, unreferenced, until a fresh build drops it); every base
// record that changed (its metadata, names, link count, streams, or the
// entry that names it) is replaced in its block; a file given again as its
// base record has it, under that record's one name, keeps the record. New
// directories are taken breadth-first from the root, names in order, so the
// same calls give the same image.
//
// In four steps: the plan (the walk, the directories written again, the new
// records), the emission of what changed and what is new, then each
// section's blocks, the base's kept but those patched or grown.
#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

#include "zarnfs/format/errors.h"
#include "zarnfs/write/image_file.h"
#include "zarnfs/write/record_parts.h"
#include "zarnfs/write/unchanged.h"

namespace zarnfs {
namespace {

constexpr uint64_t kBlobLimit = 0xFFFFFFFFull;

template <typename T>
void AppendItem(std::vector<uint8_t>* bytes, const T& item) {
  const auto* p = reinterpret_cast<const uint8_t*>(&item);
  bytes->insert(bytes->end(), p, p + sizeof item);
}

// What an extension holds between its steps.
struct Extension {
  Extension(Tree* tree, DataSide* data, const BaseImage& base, const std::vector<WideString>& lineage,
            ImageFileParts* parts)
      : tree(*tree),
        data(*data),
        base(base),
        reader(base.reader()),
        lineage(lineage),
        parts(*parts),
        recordOf(tree->RecordCount(), kNone),
        linkCount(tree->RecordCount(), 0),
        place(tree->RecordCount(), {kNone, kNone}),
        childRange(tree->RecordCount(), {kNone, 0}),
        dataFiles(data->chunks().DataFileCount()) {
    for (uint32_t s = 0; s < kSectionCount; ++s) baseCount[s] = reader.Count(static_cast<Section>(s));
  }

  // The index the next element appended to section `s` gets.
  uint64_t Next(Section s) const { return baseCount[s] + appended[s].size() / kElementSize[s]; }
  // The image index of chunk `chunk`, appended to the chunk section at its first use.
  uint32_t ImageChunk(uint32_t chunk);

  Tree& tree;
  DataSide& data;
  const BaseImage& base;
  const ImageReader::Impl& reader;
  const std::vector<WideString>& lineage;
  ImageFileParts& parts;
  uint64_t baseCount[kSectionCount];

  // The plan, by tree record.
  std::vector<uint32_t> recordOf;   // its image record (a base record's own)
  std::vector<uint32_t> linkCount;  // of a new record: its names
  std::vector<std::pair<uint32_t, uint32_t>> place;       // named again: its parent, its entry
  std::vector<std::pair<uint32_t, uint32_t>> childRange;  // written again: its first entry, their count
  std::vector<uint32_t> newOrder;                          // the new records, in image order

  // What is appended to each section, and the base's elements replaced.
  std::vector<uint8_t> appended[kSectionCount];
  std::map<uint64_t, RecordRef> recordPatches;
  std::map<uint64_t, BlobRef> linuxPatches;
  std::vector<BlobRef> linuxTail;  // past the base's Linux section
  std::unordered_map<uint32_t, uint32_t> chunkOut;  // chunk store index -> image index
  DataFileTable dataFiles;
};

uint32_t Extension::ImageChunk(uint32_t chunk) {
  auto [it, added] = chunkOut.emplace(chunk, static_cast<uint32_t>(baseCount[kSectionChunks] + chunkOut.size()));
  if (added) {
    const ChunkInfo& info = data.chunks().Chunk(chunk);
    AppendItem(&appended[kSectionChunks], ChunkRefOf(info, dataFiles.IndexOf(info.dataFile)));
  }
  return it->second;
}

// A record's parts appended after the base's; descriptors keep the tree's
// indices (the base's come first there), their blobs come after the records'.
class ExtensionSinks final : public RecordSinks {
 public:
  explicit ExtensionSinks(Extension* extension) : x_(*extension) {}

  uint32_t Extents(const StreamData& stream) override {
    const uint32_t first = static_cast<uint32_t>(x_.Next(kSectionExtents));
    uint64_t at = 0;
    for (uint32_t i = stream.firstExtent; i < stream.firstExtent + stream.extentCount; ++i) {
      const Extent& e = x_.data.ExtentAt(i);
      AppendItem(&x_.appended[kSectionExtents],
                 ExtentRef{at, e.length, e.chunk == kNone ? kNone : x_.ImageChunk(e.chunk), 0});
      at += e.length;
    }
    return first;
  }
  uint32_t Security(uint32_t descriptor) override { return descriptor; }
  BlobRef Blob(const void* bytes, size_t size, size_t units) override {
    std::vector<uint8_t>& blobs = x_.appended[kSectionBlobs];
    const BlobRef ref{static_cast<uint32_t>(x_.baseCount[kSectionBlobs] + blobs.size()), static_cast<uint32_t>(units)};
    const auto* p = static_cast<const uint8_t*>(bytes);
    blobs.insert(blobs.end(), p, p + size);
    return ref;
  }
  uint32_t NextStream() const override { return static_cast<uint32_t>(x_.Next(kSectionStreams)); }
  void Stream(const StreamRef& stream) override { AppendItem(&x_.appended[kSectionStreams], stream); }

 private:
  Extension& x_;
};

// The names each record has in the directories the walk goes through.
std::vector<uint32_t> CountNames(const Extension& x) {
  std::vector<uint32_t> names(x.tree.RecordCount(), 0);
  std::vector<uint8_t> reached(x.tree.RecordCount(), 0);
  std::vector<uint32_t> queue{0};
  reached[0] = 1;
  std::vector<uint32_t> entries;
  for (size_t q = 0; q < queue.size(); ++q) {
    const uint32_t n = queue[q];
    if (!x.tree.Record(n).IsDirectory()) continue;
    const BaseRecord* b = x.base.Find(n);
    if (b != nullptr && !b->childrenLoaded) continue;
    x.tree.ListEntries(n, &entries);
    for (uint32_t e : entries) {
      const uint32_t c = x.tree.Entry(e).record;
      ++names[c];
      if (!reached[c]) {
        reached[c] = 1;
        queue.push_back(c);
      }
    }
  }
  return names;
}

// A file this build made again as the base had it, under the one name the
// base gave it, keeps the base's record (else kNone): building a tree again
// over its image appends only what changed. `baseNames` are the names of
// the base's directory the file is in. This reads parts of the base that a
// build replacing them does not need: one that cannot be read is not kept.
uint32_t KeptBaseRecord(const Extension& x, const std::unordered_map<WideString, uint32_t>& baseNames,
                        WideStringView name, uint32_t record) {
  const TreeRecord& made = x.tree.Record(record);
  if (made.IsDirectory() || !made.Has(TreeRecord::kCreatedHere)) return kNone;
  auto it = baseNames.find(WideString(name));
  if (it == baseNames.end()) return kNone;
  RecordRef r;
  if (FAILED(x.reader.Record(it->second, &r))) return kNone;
  if ((r.attributes & kDirectoryAttribute) != 0 || r.linkCount != 1) return kNone;
  // The base's record must have lost its one name, to this file.
  const BaseRecord* old = x.base.Find(x.base.TreeRecordFor(it->second));
  if (old == nullptr || old->linkDelta != -1) return kNone;
  bool same = false;
  if (FAILED(SameAsBaseRecord(x.tree, x.data, x.reader, record, it->second, &same)) || !same) return kNone;
  return it->second;
}

// The walk from the root through the directories the tree holds the entries
// of: a directory of this build, or one of the base whose entries changed,
// is written again in order; the new records are numbered as they are met.
HRESULT PlanExtension(Extension* x) {
  ExtensionSinks sinks(x);
  for (const auto& [record, b] : x->base.records()) x->recordOf[record] = b.record;
  const std::vector<uint32_t> names = CountNames(*x);
  std::vector<uint8_t> reached(x->tree.RecordCount(), 0);
  std::vector<uint32_t> queue{0};
  reached[0] = 1;
  std::vector<uint32_t> entries;
  std::vector<DirectoryEntry> children;
  std::unordered_map<WideString, uint32_t> baseNames;
  for (size_t q = 0; q < queue.size(); ++q) {
    const uint32_t n = queue[q];
    if (!x->tree.Record(n).IsDirectory()) continue;
    const BaseRecord* b = x->base.Find(n);
    if (b != nullptr && !b->childrenLoaded) continue;
    const bool rewrite = b == nullptr || b->childrenChanged;
    baseNames.clear();
    if (rewrite) {
      SortEntries(&x->tree, n, &entries, &x->parts.flags);
      x->childRange[n] = {static_cast<uint32_t>(x->Next(kSectionEntries)), static_cast<uint32_t>(entries.size())};
      if (b != nullptr && !b->dropped && SUCCEEDED(x->reader.Children(b->record, 0, kNone, &children))) {
        for (DirectoryEntry& child : children) baseNames.emplace(std::move(child.name), child.recordId);
      }
    } else {
      x->tree.ListEntries(n, &entries);
    }
    for (uint32_t e : entries) {
      const TreeEntry& entry = x->tree.Entry(e);
      const uint32_t c = entry.record;
      if (x->recordOf[c] == kNone) {
        const uint32_t kept = names[c] == 1 ? KeptBaseRecord(*x, baseNames, x->tree.NameOf(entry), c) : kNone;
        if (kept != kNone) {
          x->recordOf[c] = kept;
        } else {
          x->recordOf[c] = static_cast<uint32_t>(x->baseCount[kSectionRecords] + x->newOrder.size());
          x->newOrder.push_back(c);
        }
      }
      if (x->base.Find(c) == nullptr) ++x->linkCount[c];
      if (rewrite) {
        if (x->tree.Record(c).IsDirectory()) {
          x->place[c] = {x->recordOf[n], static_cast<uint32_t>(x->Next(kSectionEntries))};
        }
        const WideStringView name = x->tree.NameOf(entry);
        AppendItem(&x->appended[kSectionEntries],
                   EntryRef{sinks.Blob(name.data(), name.size() * sizeof(WCHAR), name.size()), x->recordOf[c], 0});
      }
      if (!reached[c]) {
        reached[c] = 1;
        queue.push_back(c);
      }
    }
  }
  if (x->baseCount[kSectionRecords] + x->newOrder.size() >= kNone) return kArithmeticOverflow;
  return S_OK;
}

void PlaceDirectory(const Extension& x, uint32_t n, RecordRef* r) {
  if (x.childRange[n].first != kNone) {
    r->firstChild = x.childRange[n].first;
    r->childCount = x.childRange[n].second;
  }
  if (x.place[n].first != kNone) {
    r->parent = x.place[n].first;
    r->firstExtent = x.place[n].second;
  }
}

uint32_t StreamFlags(const Tree& tree, const TreeRecord& record) {
  const StreamSet* streams = tree.StreamSetOf(record);
  return streams == nullptr ? 0 : StreamNameFlags(*streams);
}

// The Linux section keeps the base's elements and grows as far as the last
// record with Linux metadata (a base of version 2 has none: its records get
// empty ones up to there). A record made again here takes the new entry's
// Linux metadata, or none.
void SetLinux(Extension* x, LinuxPlaces* places, ExtensionSinks* sinks, uint64_t record, const TreeRecord& made) {
  const BlobRef ref = places->Of(made, *sinks);
  const uint64_t baseLinux = x->baseCount[kSectionLinux];
  if (record < baseLinux) {
    x->linuxPatches[record] = ref;
  } else if (ref.length != 0) {
    if (x->linuxTail.size() <= record - baseLinux) x->linuxTail.resize(record - baseLinux + 1);
    x->linuxTail[record - baseLinux] = ref;
  }
}

// The base records that changed, in their order, then the new records; the
// new descriptors and the lineage after them.
HRESULT EmitExtension(Extension* x) {
  ExtensionSinks sinks(x);
  LinuxPlaces linuxPlaces(x->tree);
  std::vector<std::pair<uint32_t, uint32_t>> changed;  // base record, tree record
  for (const auto& [n, b] : x->base.records()) changed.emplace_back(b.record, n);
  std::sort(changed.begin(), changed.end());
  HRESULT hr;
  for (const auto& [record, n] : changed) {
    const BaseRecord& b = *x->base.Find(n);
    const TreeRecord& made = x->tree.Record(n);
    if (b.dropped) continue;
    if (!made.Has(TreeRecord::kCreatedHere) && !b.childrenChanged && b.linkDelta == 0 && !b.streamsLoaded &&
        x->place[n].first == kNone) {
      continue;
    }
    RecordRef r;
    if (FAILED(hr = x->reader.Record(record, &r))) return hr;
    const int64_t links = int64_t{r.linkCount} + b.linkDelta;
    if (links <= 0) continue;  // no name is left: nothing reaches it
    if (made.Has(TreeRecord::kCreatedHere)) {
      // Only a directory is made again over a base record: it keeps its
      // place and its entries unless they are written again.
      const RecordRef kept = r;
      x->parts.flags |= StreamFlags(x->tree, made);
      r = MakeRecord(x->tree, x->data, made, sinks);
      r.firstExtent = kept.firstExtent;
      r.parent = kept.parent;
      r.firstChild = kept.firstChild;
      r.childCount = kept.childCount;
      SetLinux(x, &linuxPlaces, &sinks, record, made);
    } else if (b.streamsLoaded) {
      x->parts.flags |= StreamFlags(x->tree, made);
      PutStreams(x->tree, x->data, made, sinks, &r);
    }
    r.linkCount = static_cast<uint32_t>(links);
    if (made.IsDirectory()) PlaceDirectory(*x, n, &r);
    x->recordPatches[record] = r;
  }
  for (uint32_t n : x->newOrder) {
    const TreeRecord& made = x->tree.Record(n);
    x->parts.flags |= StreamFlags(x->tree, made);
    RecordRef r = MakeRecord(x->tree, x->data, made, sinks);
    r.linkCount = made.IsDirectory() ? 1 : x->linkCount[n];
    if (made.IsDirectory()) PlaceDirectory(*x, n, &r);
    SetLinux(x, &linuxPlaces, &sinks, x->Next(kSectionRecords), made);
    AppendItem(&x->appended[kSectionRecords], r);
  }
  for (const BlobRef& ref : x->linuxTail) AppendItem(&x->appended[kSectionLinux], ref);
  for (size_t i = x->baseCount[kSectionSecurity]; i < x->tree.SecurityCount(); ++i) {
    const std::vector<uint8_t>& sd = x->tree.Security(static_cast<uint32_t>(i));
    AppendItem(&x->appended[kSectionSecurity], sinks.Blob(sd.data(), sd.size(), sd.size()));
  }
  for (const WideString& name : x->lineage) {
    AppendItem(&x->appended[kSectionLineage], sinks.Blob(name.data(), name.size() * sizeof(WCHAR), name.size()));
  }
  if (x->Next(kSectionBlobs) > kBlobLimit || x->Next(kSectionExtents) >= kNone ||
      x->Next(kSectionEntries) >= kNone || x->Next(kSectionChunks) >= kNone) {
    return kArithmeticOverflow;
  }
  return S_OK;
}

// A section of an image extended in place: the base's blocks as they are,
// but those holding a replaced element (`Element` is the section's) and the
// last one when the section grows, which are stored again; then the
// appended bytes in new blocks. Without `keepBase` the base's part is
// dropped and the section is the appended bytes alone.
template <typename Element>
HRESULT PatchSection(Extension* x, Section s, bool keepBase, const std::map<uint64_t, Element>& patches) {
  const std::vector<uint8_t>& appended = x->appended[s];
  ChunkStore* chunks = &x->data.chunks();
  std::vector<PlannedBlock>& blocks = x->parts.blocks;
  const uint64_t element = kElementSize[s];
  const uint64_t per = BlockBytes(s);
  const uint64_t baseSize = keepBase ? x->baseCount[s] * element : 0;
  const SectionBlocks& from = x->reader.sectionBlocks(s);
  SectionBlocks& out = x->parts.sections[s];
  out.size = baseSize + appended.size();
  out.count = out.size / element;
  out.firstBlock = static_cast<uint32_t>(blocks.size());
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
      block.kept = x->reader.blocks()[from.firstBlock + k];
      blocks.push_back(block);
      continue;
    }
    buffer.resize(length);
    if (FAILED(hr = x->reader.ReadBytes(s, start, length, buffer.data()))) return hr;
    for (; patch != patches.end() && patch->first * element < start + length; ++patch) {
      std::memcpy(buffer.data() + (patch->first * element - start), &patch->second, element);
    }
    if (length < per) {
      const size_t n = std::min<size_t>(per - length, appended.size() - used);
      buffer.insert(buffer.end(), appended.begin() + used, appended.begin() + used + n);
      used += n;
    }
    if (FAILED(hr = StoreBlock(chunks, buffer.data(), buffer.size(), &block))) return hr;
    blocks.push_back(block);
  }
  while (used < appended.size()) {
    const size_t n = std::min<size_t>(per, appended.size() - used);
    PlannedBlock block;
    if (FAILED(hr = StoreBlock(chunks, appended.data() + used, n, &block))) return hr;
    blocks.push_back(block);
    used += n;
  }
  out.blockCount = static_cast<uint32_t>(blocks.size() - out.firstBlock);
  return S_OK;
}

// Every section in the image's order; the lineage is the build's alone.
HRESULT StoreSections(Extension* x) {
  x->parts.dataFiles = x->dataFiles.order();
  x->data.chunks().SetImageDataFiles(x->parts.dataFiles);
  const std::map<uint64_t, RecordRef> none;
  HRESULT hr;
  if (x->reader.ElementSize(kSectionChunks) == sizeof(ChunkRef)) {
    hr = PatchSection(x, kSectionChunks, true, none);
  } else {
    // The base's chunk entries are of the older, narrower kind: its chunk
    // section is written again, widened, before what this build appends.
    std::vector<uint8_t> widened;
    widened.reserve(x->baseCount[kSectionChunks] * sizeof(ChunkRef) + x->appended[kSectionChunks].size());
    for (uint32_t i = 0; i < x->baseCount[kSectionChunks]; ++i) {
      ChunkRef chunk;
      if (FAILED(hr = x->reader.Chunk(i, &chunk, false))) return hr;
      AppendItem(&widened, chunk);
    }
    widened.insert(widened.end(), x->appended[kSectionChunks].begin(), x->appended[kSectionChunks].end());
    x->appended[kSectionChunks] = std::move(widened);
    hr = PatchSection(x, kSectionChunks, false, none);
  }
  if (FAILED(hr)) return hr;
  if (FAILED(hr = PatchSection(x, kSectionExtents, true, none))) return hr;
  if (FAILED(hr = PatchSection(x, kSectionStreams, true, none))) return hr;
  if (FAILED(hr = PatchSection(x, kSectionSecurity, true, none))) return hr;
  if (FAILED(hr = PatchSection(x, kSectionRecords, true, x->recordPatches))) return hr;
  if (FAILED(hr = PatchSection(x, kSectionEntries, true, none))) return hr;
  if (FAILED(hr = PatchSection(x, kSectionLineage, false, none))) return hr;
  if (FAILED(hr = PatchSection(x, kSectionBlobs, true, none))) return hr;
  return PatchSection(x, kSectionLinux, true, x->linuxPatches);
}

}  // namespace

HRESULT WriteExtendedMetadata(Tree* tree, DataSide* data, const BaseImage& base,
                              const std::vector<WideString>& lineage, ImageFileParts* parts) {
  parts->flags = base.reader().flags();
  Extension x(tree, data, base, lineage, parts);
  x.dataFiles.Seed(base.dataFiles());
  HRESULT hr = PlanExtension(&x);
  if (SUCCEEDED(hr)) hr = EmitExtension(&x);
  if (SUCCEEDED(hr)) hr = StoreSections(&x);
  return hr;
}

}  // namespace zarnfs
