// Building the tree of an image: entries, streams and links, over the content
// of a base image when there is one.
#include "zarnfs/write/image_writer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "zarnfs/format/errors.h"
#include "zarnfs/read/image_content.h"
#include "zarnfs/format/metadata_check.h"
#include "zarnfs/format/names.h"
#include "platform/layout/linux_metadata.h"
#include "platform/layout/reparse.h"
#include "zarnfs/write/progress.h"

namespace zarnfs {
namespace {

HRESULT CheckBuffer(const void* data, uint32_t size, uint32_t limit,
                    HRESULT (*check)(const uint8_t*, size_t)) {
  if (size == 0) return S_OK;
  if (data == nullptr || size > limit) return kInvalidParameter;
  return check(static_cast<const uint8_t*>(data), size);
}

HRESULT CheckMetadata(const ZarnFileMetadata& m) {
  if (m.FileSize < 0) return kInvalidParameter;
  HRESULT hr = CheckBuffer(m.SecurityDescriptor, m.SecurityDescriptorSize, kMaxSecurityDescriptor,
                           CheckSecurityDescriptor);
  if (FAILED(hr)) return hr;
  hr = CheckBuffer(m.ReparseData, m.ReparseDataSize, layout::kMaximumReparseDataBufferSize, CheckReparseData);
  if (FAILED(hr)) return hr;
  return CheckBuffer(m.EaBuffer, m.EaBufferSize, kMaxEaBuffer, CheckEaBuffer);
}

// Of a directory and a name as it compares (upper-cased): FNV-1a, folded to 32 bits.
uint32_t HashChild(uint32_t parent, WideStringView name) {
  uint64_t h = 0xCBF29CE484222325ull;
  auto mix = [&h](uint32_t value) {
    h ^= value;
    h *= 0x100000001B3ull;
  };
  mix(parent);
  for (WCHAR unit : name) mix(static_cast<uint16_t>(UpcaseUnit(unit)));
  return static_cast<uint32_t>(h ^ (h >> 32));
}

// A data file's identity as a hash table key.
Hash128 KeyOf(const DataFileRef& id) {
  Hash128 key;
  std::memcpy(key.bytes, id.id, sizeof key.bytes);
  return key;
}

// Up to three quarters full: each slot has a byte of its link's hash beside
// it, so a probe run reads links only where that byte matches.
bool ChildTableHolds(size_t links, size_t slots) { return links * 4 <= slots * 3; }
uint8_t ChildTag(uint32_t hash) { return static_cast<uint8_t>(hash >> 24); }

// A name found by FindChild that another build made already: a second entry
// of that name when the names differ in case, else a name taken twice.
bool TakenHere(const TreeRecord& existing, WideStringView found, WideStringView name) {
  return (existing.Has(TreeRecord::kCreatedHere) || existing.Has(TreeRecord::kImpliedHere)) && found == name;
}

}  // namespace

// The data thread ends first: it uses the base's data files.
ImageWriter::~ImageWriter() {
  pipeline_.reset();
  delete openStream_;
}

HRESULT ImageWriter::Start(const WideString& directory, const WCHAR* existingName,
                           const WideString& newName, bool fresh) {
  folder_ = directory;
  newName_ = newName;
  bool committedMeanwhile = false;
  HRESULT hr = guard_.HoldName(folder_, newName_, &committedMeanwhile);
  if (FAILED(hr)) return hr;
  // Asked to start empty, by a caller that looked before another writer of
  // the name committed: that image is the base, so that nothing it added is
  // lost. A fresh image was asked to start empty whatever is there.
  WideString baseName = existingName != nullptr ? WideString(existingName) : WideString();
  if (baseName.empty() && committedMeanwhile && !fresh) baseName = newName_;
  auto data = std::make_unique<DataSide>(DataFolderOf(folder_), &observer_);
  std::vector<WideString> dataFiles;
  hr = guard_.LeaseDataFiles(
      [&](std::vector<DataFileRef>* baseDataFiles) { return StartFrom(baseName, *data, baseDataFiles); },
      &dataFiles);
  if (FAILED(hr)) return hr;
  // What the other images of the folder store (the data files leased for
  // this build): their chunks can be shared.
  if (FAILED(hr = data->chunks().Open(dataFiles, base_.get()))) return hr;
  pipeline_ = std::make_unique<DataPipeline>(std::move(data));
  return S_OK;
}

// The base, when there is one, and what it uses; else an empty root.
HRESULT ImageWriter::StartFrom(const WideString& baseName, DataSide& data, std::vector<DataFileRef>* baseDataFiles) {
  if (baseName.empty()) {
    NewRecord(true);
    records_[0].attributes = kDirectoryAttribute;
    return S_OK;
  }
  auto base = std::make_unique<ImageReader::Impl>();
  HRESULT hr = base->Load(folder_, baseName);
  if (FAILED(hr)) return hr;
  *baseDataFiles = base->dataFiles();
  lineage_.push_back(baseName);
  for (const WideString& older : base->lineage()) lineage_.push_back(older);
  return base->version() == kFormatVersion1 ? LoadBase(*base, data) : StartOverBase(std::move(base), data.chunks());
}

uint32_t ImageWriter::NewRecord(bool isDirectory) {
  records_.emplace_back();
  records_.back().attributes = isDirectory ? kDirectoryAttribute : 0;
  return static_cast<uint32_t>(records_.size() - 1);
}

TreeRecordExtra& ImageWriter::ExtraOf(TreeRecord* node) {
  if (node->Extra() == TreeRecord::kNoExtra) {
    if (extras_.size() >= TreeRecord::kNoExtra) throw std::length_error("node extras");
    extras_.emplace_back();
    node->SetExtra(static_cast<uint32_t>(extras_.size() - 1));
  }
  return extras_[node->Extra()];
}

const TreeRecordExtra& ImageWriter::ExtraOf(const TreeRecord& node) const {
  static const TreeRecordExtra kNoExtra;
  return node.Extra() == TreeRecord::kNoExtra ? kNoExtra : extras_[node.Extra()];
}

uint32_t ImageWriter::StreamOf(const TreeRecord& record) {
  return record.IsDirectory() ? kNone : record.contents;
}

const StreamSet* ImageWriter::StreamSetOf(const TreeRecord& node) const {
  const uint32_t streams = ExtraOf(node).streams;
  return streams == kNone ? nullptr : &streamSets_[streams];
}

StreamSet& ImageWriter::StreamsOf(uint32_t node) {
  TreeRecordExtra& extra = ExtraOf(&records_[node]);
  if (extra.streams == kNone) {
    streamSets_.emplace_back();
    extra.streams = static_cast<uint32_t>(streamSets_.size() - 1);
  }
  return streamSets_[extra.streams];
}

// The room is made first: when it cannot be had, the node keeps its old blobs.
void ImageWriter::SetMetadataBlobs(TreeRecord* node, const ZarnFileMetadata& metadata) {
  if (metadata.ReparseDataSize == 0 && metadata.EaBufferSize == 0) {
    if (node->Extra() != TreeRecord::kNoExtra) extras_[node->Extra()].reparseSize = extras_[node->Extra()].eaSize = 0;
    return;
  }
  const size_t needed = metadata_.size() + metadata.ReparseDataSize + metadata.EaBufferSize;
  if (needed > metadata_.capacity()) metadata_.reserve(std::max(needed, metadata_.capacity() * 2));
  TreeRecordExtra& extra = ExtraOf(node);
  const auto* reparse = static_cast<const uint8_t*>(metadata.ReparseData);
  const auto* ea = static_cast<const uint8_t*>(metadata.EaBuffer);
  extra.metadataOffset = metadata_.size();
  extra.reparseSize = metadata.ReparseDataSize;
  extra.eaSize = metadata.EaBufferSize;
  if (extra.reparseSize != 0) metadata_.insert(metadata_.end(), reparse, reparse + extra.reparseSize);
  if (extra.eaSize != 0) metadata_.insert(metadata_.end(), ea, ea + extra.eaSize);
}

WideStringView ImageWriter::NameOf(const TreeEntry& link) const {
  return WideStringView(names_.data() + link.nameOffset, link.nameLength);
}

// The name `name` finds in `parent` (see zarnfs/format/names.h): the exact one, else the
// only one equal to it without regard to case. All names that fold alike
// share one hash, so one probe run holds them all.
uint32_t ImageWriter::FindChild(uint32_t parent, WideStringView name) const {
  if (childTable_.empty()) return kNone;
  const uint32_t hash = HashChild(parent, name);
  const uint8_t tag = ChildTag(hash);
  const size_t mask = childTable_.size() - 1;
  uint32_t match = kNone;
  uint32_t matches = 0;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint32_t at = childTable_[i];
    if (at == kNone) return matches == 1 ? match : kNone;
    if (childTags_[i] != tag) continue;
    const TreeEntry& link = entries_[at];
    if (link.parent != parent || link.nameLength != name.size() ||
        CompareNames(NameOf(link), name) != 0) {
      continue;
    }
    if (NameOf(link) == name) return at;
    match = at;
    ++matches;
  }
}

void ImageWriter::PlaceChild(uint32_t hash, uint32_t link) {
  const size_t mask = childTable_.size() - 1;
  size_t i = hash & mask;
  while (childTable_[i] != kNone) i = (i + 1) & mask;
  childTable_[i] = link;
  childTags_[i] = ChildTag(hash);
}

// Sized for the links there are and one more; the hashes are made again
// from the names (a link does not keep its own).
void ImageWriter::GrowChildTable() {
  size_t size = 1024;
  while (!ChildTableHolds(entries_.size() + 1, size)) size *= 2;
  ReleaseChildTable();
  childTable_.assign(size, kNone);
  childTags_.assign(size, 0);
  for (size_t at = 0; at < entries_.size(); ++at) {
    const TreeEntry& link = entries_[at];
    PlaceChild(HashChild(link.parent, NameOf(link)), static_cast<uint32_t>(at));
  }
}

// The commit needs no lookups: its tables take the room. A failed commit
// builds it again.
void ImageWriter::ReleaseChildTable() {
  std::vector<uint32_t>().swap(childTable_);
  std::vector<uint8_t>().swap(childTags_);
}

void ImageWriter::Rename(uint32_t link, WideStringView name) {
  TreeEntry& l = entries_[link];
  if (NameOf(l) == name) return;
  ChildrenChanged(l.parent);
  const size_t at = names_.size();
  names_.insert(names_.end(), name.begin(), name.end());
  l.nameOffset = static_cast<uint32_t>(at);
}

// The name must not be in the directory yet.
uint32_t ImageWriter::AddChild(uint32_t parent, WideStringView name, uint32_t node) {
  if (!ChildTableHolds(entries_.size() + 1, childTable_.size())) GrowChildTable();
  TreeEntry link;
  link.nameOffset = static_cast<uint32_t>(names_.size());
  link.nameLength = static_cast<uint32_t>(name.size());
  link.parent = parent;
  link.record = node;
  link.nextSibling = records_[parent].contents;
  names_.insert(names_.end(), name.begin(), name.end());
  entries_.push_back(link);
  const uint32_t at = static_cast<uint32_t>(entries_.size() - 1);
  records_[parent].contents = at;
  if (base_ != nullptr && !loading_) {
    ChildrenChanged(parent);
    if (BaseRecord* b = BaseOf(node)) ++b->linkDelta;
  }
  PlaceChild(HashChild(parent, name), at);
  return at;
}

uint32_t ImageWriter::AddSecurity(const uint8_t* data, size_t size) {
  if (lastSecurity_ != kNone && security_[lastSecurity_].size() == size &&
      std::memcmp(security_[lastSecurity_].data(), data, size) == 0) {
    return lastSecurity_;
  }
  lastSecurity_ = FindOrAddSecurity(data, size);
  return lastSecurity_;
}

uint32_t ImageWriter::AddLinux(const uint8_t* data, size_t size) {
  if (lastLinux_ != kNone && linux_[lastLinux_].size() == size &&
      std::memcmp(linux_[lastLinux_].data(), data, size) == 0) {
    return lastLinux_;
  }
  std::vector<uint32_t>& candidates = linuxByHash_[HashContent(data, size)];
  for (uint32_t index : candidates) {
    if (linux_[index].size() == size && std::memcmp(linux_[index].data(), data, size) == 0) {
      lastLinux_ = index;
      return index;
    }
  }
  if (linux_.size() >= kNone) throw std::length_error("Linux metadata");
  linux_.emplace_back(data, data + size);
  lastLinux_ = static_cast<uint32_t>(linux_.size() - 1);
  candidates.push_back(lastLinux_);
  return lastLinux_;
}

uint32_t ImageWriter::FindOrAddSecurity(const uint8_t* data, size_t size) {
  const Hash128 hash = HashContent(data, size);
  std::vector<uint32_t>& candidates = securityByHash_[hash];
  for (uint32_t index : candidates) {
    const std::vector<uint8_t>& sd = security_[index];
    if (sd.size() == size && std::memcmp(sd.data(), data, size) == 0) return index;
  }
  security_.emplace_back(data, data + size);
  candidates.push_back(static_cast<uint32_t>(security_.size() - 1));
  return static_cast<uint32_t>(security_.size() - 1);
}

// Takes the whole content of a version 1 base into the tree, by a walk from
// its root. Its data stays where it is: only the chunk references are taken.
HRESULT ImageWriter::LoadBase(ImageReader::Impl& base, DataSide& data) {
  HRESULT hr;
  if (base.Count(kSectionExtents) >= kNone) return kArithmeticOverflow;

  ChunkStore& chunks = data.chunks();
  std::vector<uint32_t> chunkMap(base.Count(kSectionChunks), kNone);
  std::vector<Extent> extents;
  auto takeExtents = [&](uint32_t first, uint32_t count, uint64_t size, uint32_t* stream) -> HRESULT {
    extents.clear();
    for (uint32_t i = first; i < first + count; ++i) {
      ExtentRef e;
      HRESULT result = base.Element(kSectionExtents, i, &e);
      if (FAILED(result)) return result;
      if (e.chunk != kNone && (e.chunk >= chunkMap.size() || chunkMap[e.chunk] == kNone)) {
        ChunkRef c;
        if (FAILED(result = base.Chunk(e.chunk, &c))) return result;
        ChunkInfo info;
        std::memcpy(info.hash.bytes, c.hash, sizeof c.hash);
        info.dataFile = chunks.DataFileNumber(base.dataFiles()[c.dataFile]);
        info.offset = c.offset;
        info.length = c.length;
        chunkMap[e.chunk] = chunks.AddKnown(info);
      }
      extents.push_back({e.length, e.chunk == kNone ? kNone : chunkMap[e.chunk]});
    }
    return data.AddStream(size, extents, stream);
  };
  std::vector<uint32_t> nodeOf(base.RecordCount(), kNone);
  nodeOf[0] = NewRecord(true);
  std::vector<uint32_t> queue{0};
  std::vector<uint8_t> bytes;
  std::vector<StreamEntry> streams;
  std::vector<DirectoryEntry> children;
  for (size_t q = 0; q < queue.size(); ++q) {
    const uint32_t id = queue[q];
    RecordRef r;
    if (FAILED(hr = base.Record(id, &r))) return hr;
    TreeRecord& node = records_[nodeOf[id]];
    node.attributes = r.attributes;
    node.SetTime(0, r.creationTime);
    node.SetTime(1, r.lastWriteTime);
    node.SetTime(2, r.changeTime);
    node.SetTime(3, r.lastAccessTime);
    if (FAILED(hr = base.SecurityOf(r, &bytes))) return hr;
    if (!bytes.empty()) node.security = AddSecurity(bytes.data(), bytes.size());
    std::vector<uint8_t> reparse, ea;
    if (FAILED(hr = base.ReparseOf(r, &reparse)) || FAILED(hr = base.EaOf(r, &ea))) return hr;
    if (!reparse.empty() || !ea.empty()) {
      TreeRecordExtra& extra = ExtraOf(&node);
      extra.metadataOffset = metadata_.size();
      extra.reparseSize = static_cast<uint32_t>(reparse.size());
      extra.eaSize = static_cast<uint32_t>(ea.size());
      metadata_.insert(metadata_.end(), reparse.begin(), reparse.end());
      metadata_.insert(metadata_.end(), ea.begin(), ea.end());
    }
    if (!node.IsDirectory() && (r.size != 0 || r.extentCount != 0)) {
      if (FAILED(hr = takeExtents(r.firstExtent, r.extentCount, r.size, &node.contents))) return hr;
    }
    if (FAILED(hr = base.Streams(r, &streams))) return hr;
    for (const StreamEntry& stream : streams) {
      NamedStream& named = StreamsOf(nodeOf[id])[stream.name];
      named.name = stream.name;
      if (FAILED(hr = takeExtents(stream.ref.firstExtent, stream.ref.extentCount, stream.ref.size, &named.stream))) {
        return hr;
      }
    }
    if ((r.attributes & kDirectoryAttribute) == 0) continue;
    if (FAILED(hr = base.Children(id, 0, kNone, &children))) return hr;
    for (const DirectoryEntry& child : children) {
      if (nodeOf[child.recordId] == kNone) {
        RecordRef c;
        if (FAILED(hr = base.Record(child.recordId, &c))) return hr;
        nodeOf[child.recordId] = NewRecord((c.attributes & kDirectoryAttribute) != 0);
        queue.push_back(child.recordId);
      }
      AddChild(nodeOf[id], child.name, nodeOf[child.recordId]);
    }
  }
  return S_OK;
}

// A version 2 base is not taken whole: the commit keeps its metadata blocks
// and writes again only what this build changes. Its descriptors are taken
// with their indices, so that new entries share them.
HRESULT ImageWriter::StartOverBase(std::unique_ptr<ImageReader::Impl> base, ChunkStore& chunks) {
  base_ = std::move(base);
  std::unordered_map<Hash128, uint32_t, Hash128Hasher> seen;
  for (const DataFileRef& dataFile : base_->dataFiles()) {
    // The base's dataFile indices stay valid only if no data file is listed twice.
    if (!seen.emplace(KeyOf(dataFile), 0).second) return kFileCorrupt;
    baseDataFiles_.push_back(chunks.DataFileNumber(dataFile));
  }
  HRESULT hr;
  std::vector<uint8_t> bytes;
  for (uint32_t i = 0; i < base_->Count(kSectionSecurity); ++i) {
    RecordRef holder = {};
    holder.security = i;
    if (FAILED(hr = base_->SecurityOf(holder, &bytes))) return hr;
    const Hash128 hash = HashContent(bytes.data(), bytes.size());
    securityByHash_[hash].push_back(static_cast<uint32_t>(security_.size()));
    security_.push_back(bytes);
  }
  uint32_t root = 0;
  return TreeRecordOf(0, &root);
}

BaseRecord* ImageWriter::BaseOf(uint32_t node) {
  if (base_ == nullptr) return nullptr;
  auto it = baseRecords_.find(node);
  return it == baseRecords_.end() ? nullptr : &it->second;
}

HRESULT ImageWriter::TreeRecordOf(uint32_t record, uint32_t* node) {
  auto it = treeRecordOf_.find(record);
  if (it != treeRecordOf_.end()) {
    *node = it->second;
    return S_OK;
  }
  RecordRef r;
  const HRESULT hr = base_->Record(record, &r);
  if (FAILED(hr)) return hr;
  *node = NewRecord((r.attributes & kDirectoryAttribute) != 0);
  records_[*node].attributes = r.attributes;
  baseRecords_[*node].record = record;
  treeRecordOf_[record] = *node;
  return S_OK;
}

HRESULT ImageWriter::LoadChildren(uint32_t node) {
  BaseRecord* b = BaseOf(node);
  if (b == nullptr || b->childrenLoaded || !records_[node].IsDirectory()) return S_OK;
  const uint32_t record = b->record;
  std::vector<DirectoryEntry> children;
  HRESULT hr = base_->Children(record, 0, kNone, &children);
  if (FAILED(hr)) return hr;
  loading_ = true;
  for (const DirectoryEntry& child : children) {
    uint32_t childNode = 0;
    if (FAILED(hr = TreeRecordOf(child.recordId, &childNode))) break;
    AddChild(node, child.name, childNode);
  }
  loading_ = false;
  if (FAILED(hr)) return hr;
  baseRecords_[node].childrenLoaded = true;
  return S_OK;
}

// A base node's named streams, before one is added or replaced.
HRESULT ImageWriter::LoadStreams(uint32_t node) {
  BaseRecord* b = BaseOf(node);
  if (b == nullptr || b->streamsLoaded) return S_OK;
  b->streamsLoaded = true;
  RecordRef r;
  HRESULT hr = base_->Record(b->record, &r);
  if (FAILED(hr)) return hr;
  std::vector<StreamEntry> streams;
  if (FAILED(hr = base_->Streams(r, &streams))) return hr;
  for (const StreamEntry& stream : streams) {
    NamedStream& named = StreamsOf(node)[stream.name];
    named.name = stream.name;
    named.inBase = true;
    named.base = StreamData{stream.ref.size, stream.ref.firstExtent, stream.ref.extentCount};
  }
  return S_OK;
}

void ImageWriter::ChildrenChanged(uint32_t parent) {
  if (BaseRecord* b = BaseOf(parent)) b->childrenChanged = true;
}

// A base node replaced by a new one loses that name; a replaced directory
// takes everything below it along, so the files below that have names
// elsewhere lose one each.
HRESULT ImageWriter::DropSubtree(uint32_t node) {
  std::vector<uint32_t> stack{node};
  std::vector<DirectoryEntry> children;
  HRESULT hr;
  while (!stack.empty()) {
    const uint32_t at = stack.back();
    stack.pop_back();
    BaseRecord* b = BaseOf(at);
    if (b == nullptr) continue;
    if (!records_[at].IsDirectory()) {
      --b->linkDelta;
      continue;
    }
    b->dropped = true;
    if (b->childrenLoaded) {
      for (uint32_t l = records_[at].contents; l != kNone; l = entries_[l].nextSibling) stack.push_back(entries_[l].record);
      continue;
    }
    if (FAILED(hr = base_->Children(b->record, 0, kNone, &children))) return hr;
    for (const DirectoryEntry& child : children) {
      RecordRef r;
      if (FAILED(hr = base_->Record(child.recordId, &r))) return hr;
      const bool directory = (r.attributes & kDirectoryAttribute) != 0;
      // A file with one name goes with its directory: nothing to count.
      if (!directory && r.linkCount == 1 && treeRecordOf_.count(child.recordId) == 0) continue;
      uint32_t childNode = 0;
      if (FAILED(hr = TreeRecordOf(child.recordId, &childNode))) return hr;
      stack.push_back(childNode);
    }
  }
  return S_OK;
}

HRESULT ImageWriter::LookupChild(uint32_t parent, WideStringView name, uint32_t* link) {
  const HRESULT hr = LoadChildren(parent);
  if (FAILED(hr)) return hr;
  *link = FindChild(parent, name);
  return S_OK;
}

// Walks the first `count` names from the root as far as they exist; each
// one that exists must be a directory. The remembered path is followed as far
// as it matches, so a path below the last directory costs only its new names.
HRESULT ImageWriter::Resolve(const std::vector<WideStringView>& names, size_t count, uint32_t* node,
                             size_t* resolved) {
  uint32_t at = 0;
  size_t i = 0;
  size_t start = 0;
  for (; i < count && i < cachedLevels_.size(); ++i) {
    const CachedLevel& level = cachedLevels_[i];
    if (level.end - start != names[i].size() ||
        WideStringView(cachedNames_.data() + start, level.end - start) != names[i]) {
      break;
    }
    at = level.record;
    start = level.end;
  }
  cachedLevels_.resize(i);
  cachedNames_.resize(start);
  for (; i < count; ++i) {
    uint32_t link = kNone;
    const HRESULT hr = LookupChild(at, names[i], &link);
    if (FAILED(hr)) return hr;
    if (link == kNone) break;
    const uint32_t child = entries_[link].record;
    if (!records_[child].IsDirectory()) return kDirectoryInvalid;
    at = child;
    RememberDirectory(i, NameOf(entries_[link]), at);
  }
  *node = at;
  *resolved = i;
  return S_OK;
}

// Extends the remembered path, which leads to depth `depth`, by one directory
// under the entry's own name: only a path that names it exactly follows it,
// which is what FindChild would find first.
void ImageWriter::RememberDirectory(size_t depth, WideStringView name, uint32_t node) {
  if (cachedLevels_.size() != depth) return;
  cachedNames_.insert(cachedNames_.end(), name.begin(), name.end());
  cachedLevels_.push_back(CachedLevel{node, cachedNames_.size()});
}

// Creates the missing parents from `from` on as plain directories below
// `*node`; Resolve has said they can be.
HRESULT ImageWriter::MakeParents(const std::vector<WideStringView>& names, size_t from, size_t count,
                                 uint32_t* node) {
  uint32_t at = *node;
  for (size_t i = from; i < count; ++i) {
    const uint32_t dir = NewRecord(true);
    records_[dir].Set(TreeRecord::kImpliedHere);
    AddChild(at, names[i], dir);
    at = dir;
    RememberDirectory(i, names[i], at);
  }
  *node = at;
  return S_OK;
}

// The stream is numbered at its first byte (Write).
HRESULT ImageWriter::OpenStream(NamedStream* named, uint32_t file, uint64_t expectedSize,
                                StreamWriter** stream) {
  auto* s = new StreamWriter;
  s->image = this;
  s->named = named;
  s->file = file;
  s->expectedSize = expectedSize;
  openStream_ = s;
  *stream = s;
  return S_OK;
}

HRESULT ImageWriter::CreateFile(const WCHAR* path, const ZarnFileMetadata& metadata,
                                StreamWriter** stream) {
  if (committed_ || openStream_ != nullptr) return kInvalidState;
  if (failure_ == kCancelled) return failure_;
  HRESULT hr = CheckMetadata(metadata);
  if (FAILED(hr)) return hr;
  std::vector<WideStringView>& names = pathNames_;
  if (FAILED(hr = SplitPath(path, &names))) return hr;
  const bool isDirectory = (metadata.Attributes & kDirectoryAttribute) != 0;
  uint32_t target = 0;
  if (names.empty()) {
    if (!isDirectory) return kInvalidParameter;
    if (records_[0].Has(TreeRecord::kCreatedHere)) return kFileExists;
    if (StreamSetOf(records_[0]) != nullptr) streamSets_[ExtraOf(records_[0]).streams].clear();
    if (BaseRecord* b = BaseOf(0)) b->streamsLoaded = true;
  } else {
    const size_t depth = names.size() - 1;
    uint32_t parent = 0;
    size_t resolved = 0;
    if (FAILED(hr = Resolve(names, depth, &parent, &resolved))) return hr;
    uint32_t link = kNone;
    if (resolved == depth) {
      if (FAILED(hr = LookupChild(parent, names.back(), &link))) return hr;
      if (link != kNone) {
        const TreeRecord& existing = records_[entries_[link].record];
        const bool sameName = NameOf(entries_[link]) == names.back();
        // A parent this build implied may still get its own record, but
        // only as a directory: a file would drop entries made here.
        if (sameName &&
            (existing.Has(TreeRecord::kCreatedHere) || (existing.Has(TreeRecord::kImpliedHere) && !isDirectory))) {
          return kFileExists;
        }
        // An entry of this build that differs only in case stays: the new
        // name is an entry of its own. One of the base is replaced.
        if (!sameName && (existing.Has(TreeRecord::kCreatedHere) || existing.Has(TreeRecord::kImpliedHere))) {
          link = kNone;
        }
      }
    } else {
      MakeParents(names, resolved, depth, &parent);
    }
    if (link == kNone) {
      target = NewRecord(isDirectory);
      AddChild(parent, names.back(), target);
    } else {
      Rename(link, names.back());
      target = entries_[link].record;
      if (isDirectory && records_[target].IsDirectory()) {
        // A directory over a directory keeps the base's children.
        const TreeRecord& node = records_[target];
        if (StreamSetOf(node) != nullptr) streamSets_[ExtraOf(node).streams].clear();
        if (BaseRecord* b = BaseOf(target)) b->streamsLoaded = true;
      } else {
        // Resolve has cut the remembered path to the parent, so it cannot
        // lead through the entry replaced here.
        if (base_ != nullptr && FAILED(hr = DropSubtree(target))) return hr;
        target = NewRecord(isDirectory);
        entries_[link].record = target;
        ChildrenChanged(parent);
      }
    }
    if (isDirectory) RememberDirectory(depth, names.back(), target);
  }
  TreeRecord& node = records_[target];
  node.Set(TreeRecord::kCreatedHere);
  node.attributes = metadata.Attributes;
  node.SetTime(0, metadata.CreationTime);
  node.SetTime(1, metadata.LastWriteTime);
  node.SetTime(2, metadata.ChangeTime);
  node.SetTime(3, metadata.LastAccessTime);
  node.security = metadata.SecurityDescriptorSize == 0
                      ? kNone
                      : AddSecurity(static_cast<const uint8_t*>(metadata.SecurityDescriptor),
                                    metadata.SecurityDescriptorSize);
  // Whatever the entry replaced had of Linux metadata is not this one's.
  node.linuxMetadata = kNone;
  SetMetadataBlobs(&node, metadata);
  ++entriesWritten_;
  if (FAILED(hr = ReportProgress())) return hr;
  return OpenStream(nullptr, isDirectory ? kNone : target, static_cast<uint64_t>(metadata.FileSize), stream);
}

HRESULT ImageWriter::FindEntry(const std::vector<WideStringView>& names, uint32_t* node) {
  if (names.empty()) {
    *node = 0;
    return S_OK;
  }
  uint32_t parent = 0;
  size_t resolved = 0;
  if (FAILED(Resolve(names, names.size() - 1, &parent, &resolved)) || resolved != names.size() - 1) {
    return kFileNotFound;
  }
  uint32_t link = kNone;
  if (FAILED(LookupChild(parent, names.back(), &link)) || link == kNone) return kFileNotFound;
  *node = entries_[link].record;
  return S_OK;
}

HRESULT ImageWriter::CreateAlternateStream(const WCHAR* pathAndName, int64_t size,
                                           StreamWriter** stream) {
  if (committed_ || openStream_ != nullptr) return kInvalidState;
  if (failure_ == kCancelled) return failure_;
  if (size < 0) return kInvalidParameter;
  const WideStringView whole(pathAndName);
  const size_t colon = whole.find(WCHAR(':'));
  if (colon == WideStringView::npos) return kInvalidName;
  const WideStringView streamName = whole.substr(colon + 1);
  if (!IsValidStreamName(streamName)) return kInvalidName;
  std::vector<WideStringView> names;
  HRESULT hr = SplitPath(whole.substr(0, colon), &names);
  if (FAILED(hr)) return hr;
  uint32_t node = 0;
  if (FAILED(hr = FindEntry(names, &node))) return hr;
  if (FAILED(hr = LoadStreams(node))) return hr;
  StreamSet& streams = StreamsOf(node);
  auto it = FindName(streams.begin(), streams.end(), streamName,
                     [](const auto& item) -> const WideString& { return item.first; });
  if (it != streams.end() && it->second.createdHere) {
    if (it->first == streamName) return kFileExists;
    it = streams.end();  // differs only in case: a stream of its own
  }
  // One of the base is replaced, under the new name.
  if (it != streams.end()) streams.erase(it);
  NamedStream& named = streams[WideString(streamName)];
  named.name = WideString(streamName);
  named.createdHere = true;
  named.inBase = false;
  named.stream = kNone;
  return OpenStream(&named, kNone, static_cast<uint64_t>(size), stream);
}

HRESULT ImageWriter::CreateHardLink(const WCHAR* linkPath, const WCHAR* existingPath) {
  if (committed_ || openStream_ != nullptr) return kInvalidState;
  if (failure_ == kCancelled) return failure_;
  std::vector<WideStringView> link, existing;
  HRESULT hr = SplitPath(linkPath, &link);
  if (FAILED(hr)) return hr;
  if (FAILED(hr = SplitPath(existingPath, &existing))) return hr;
  if (existing.empty() || link.empty()) return kAccessDenied;
  uint32_t node = 0;
  if (FAILED(FindEntry(existing, &node))) return kFileNotFound;
  uint32_t parent = 0;
  size_t resolved = 0;
  if (records_[node].IsDirectory()) return kAccessDenied;
  const size_t depth = link.size() - 1;
  if (FAILED(hr = Resolve(link, depth, &parent, &resolved))) return hr;
  if (resolved == depth) {
    // A name only the base holds is replaced, as ZarnCreateFile replaces it.
    uint32_t found = kNone;
    if (FAILED(hr = LookupChild(parent, link.back(), &found))) return hr;
    if (found != kNone) {
      const TreeRecord& existing = records_[entries_[found].record];
      if (TakenHere(existing, NameOf(entries_[found]), link.back())) return kFileExists;
      if (!existing.Has(TreeRecord::kCreatedHere) && !existing.Has(TreeRecord::kImpliedHere)) {
        if (base_ != nullptr && FAILED(hr = DropSubtree(entries_[found].record))) return hr;
        Rename(found, link.back());
        entries_[found].record = node;
        ChildrenChanged(parent);
        if (BaseRecord* b = BaseOf(node)) ++b->linkDelta;
        return S_OK;
      }
    }
  }
  MakeParents(link, resolved, depth, &parent);
  AddChild(parent, link.back(), node);
  return S_OK;
}

HRESULT ImageWriter::SetLinuxMetadata(const WCHAR* path, const uint8_t* data, uint32_t size) {
  if (committed_ || openStream_ != nullptr) return kInvalidState;
  if (size > layout::kMaximumLinuxMetadata) return kFileTooLarge;
  if (size != 0 && FAILED(CheckLinuxMetadata(data, size))) return kInvalidParameter;
  std::vector<WideStringView>& names = pathNames_;
  HRESULT hr = SplitPath(path, &names);
  if (FAILED(hr)) return hr;
  uint32_t node = 0;
  if (FAILED(hr = FindEntry(names, &node))) return hr;
  // Only an entry of this build: a base's record keeps what it has.
  if (!records_[node].Has(TreeRecord::kCreatedHere)) return kInvalidState;
  records_[node].linuxMetadata = size == 0 ? kNone : AddLinux(data, size);
  return S_OK;
}

HRESULT ImageWriter::ReportProgress() {
  ProgressSink sink = CurrentProgress();
  bytesReported_ = bytesWritten_;
  if (sink.callback == nullptr || sink.callback(entriesWritten_, bytesWritten_, sink.context) == 0) return S_OK;
  // Kept, so that no later call of this image goes on and Commit refuses.
  failure_ = kCancelled;
  return kCancelled;
}

}  // namespace zarnfs
