// Building the tree of an image: entries, streams and links, over the content
// of a base image when there is one.
#include "image_writer.h"

#include <cstring>

#include "errors.h"
#include "image_reader_impl.h"
#include "metadata_check.h"
#include "names.h"
#include "progress.h"

namespace zarnfs {
namespace {

// The FILE_ATTRIBUTE_DIRECTORY bit of Windows. It alone decides between file and directory, both
// for records taken from a base and for the metadata given to CreateFile.
constexpr uint32_t kDirectoryAttribute = 0x10;
constexpr uint32_t kMaxWrite = 65536;

// Size 0 means the buffer is absent and passes whatever the pointer is. CopyOf follows the same
// convention and gives an empty vector. The limit is tested before `check` runs, so a checker sees
// between 1 and `limit` bytes behind a non-null pointer.
HRESULT CheckBuffer(const void* data, uint32_t size, uint32_t limit,
                    HRESULT (*check)(const uint8_t*, size_t)) {
  if (size == 0) return S_OK;
  if (data == nullptr || size > limit) return kInvalidParameter;
  return check(static_cast<const uint8_t*>(data), size);
}

// CreateFile calls this before it touches the tree, so a refused buffer changes nothing. The later
// CopyOf and AddSecurity calls rely on it and test neither pointer nor limit again.
HRESULT CheckMetadata(const ZarnFileMetadata& m) {
  if (m.FileSize < 0) return kInvalidParameter;
  HRESULT hr = CheckBuffer(m.SecurityDescriptor, m.SecurityDescriptorSize, kMaxSecurityDescriptor,
                           CheckSecurityDescriptor);
  if (FAILED(hr)) return hr;
  if (FAILED(hr = CheckBuffer(m.ReparseData, m.ReparseDataSize, kMaxReparseData, CheckReparseData))) {
    return hr;
  }
  return CheckBuffer(m.EaBuffer, m.EaBufferSize, kMaxEaBuffer, CheckEaBuffer);
}

std::vector<uint8_t> CopyOf(const void* data, uint32_t size) {
  if (size == 0) return {};
  const auto* p = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(p, p + size);
}

}  // namespace

ImageWriter::~ImageWriter() {
  // A stream still held in openStream_ is freed here, so the pointer given to the caller is dead
  // once the writer is destroyed.
  delete openStream_;
  newPack_.Discard();
}

HRESULT ImageWriter::Start(const WideString& directory, const WCHAR* existingName,
                           const WideString& newName) {
  directory_ = directory;
  dataFolder_ = DataFolderOf(directory);
  newName_ = newName;
  chunkBuffer_.resize(kChunkSize);
  HRESULT hr;
  // A null name and an empty one both mean no base. Either branch must leave the root as node 0,
  // because every path walk starts there.
  if (existingName != nullptr && *existingName != 0) {
    if (FAILED(hr = LoadBase(WideString(existingName)))) return hr;
  } else {
    NewNode(true);
    nodes_[0]->attributes = kDirectoryAttribute;
  }
  // Comes after LoadBase so that the base's chunks are known first: a chunk with the same hash in
  // a data file is then skipped, and the base's location is the one found by hash.
  return LoadDirectoryData();
}

uint32_t ImageWriter::NewNode(bool isDirectory) {
  // Each node is allocated on its own, so a reference to a Node, or to the data inside it, stays
  // valid when nodes_ grows. The index returned is the node's identity in Child entries.
  nodes_.push_back(std::make_unique<Node>());
  nodes_.back()->isDirectory = isDirectory;
  return static_cast<uint32_t>(nodes_.size() - 1);
}

uint32_t ImageWriter::SlotOf(const PackRef& id) {
  Hash128 key;
  std::memcpy(key.bytes, id.id, sizeof key.bytes);
  // The next free index is offered as the slot. If the id is already there, emplace keeps the old
  // value and nothing is pushed, so each id has one slot and the slot equals its position in
  // packs_. With two packs known, a new id gets slot 2.
  auto [it, added] = slotById_.emplace(key, static_cast<uint32_t>(packs_.size()));
  if (added) packs_.push_back(PackSlot{id, false, nullptr});
  return it->second;
}

void ImageWriter::AddKnownChunk(const ChunkInfo& chunk) {
  chunks_.push_back(chunk);
  // emplace leaves an existing hash alone, so the first chunk with a hash stays the one found by
  // it. The chunk is still appended to chunks_, which lets LoadBase take the last index for its
  // map even when a hash repeats.
  chunkByHash_.emplace(chunk.hash, static_cast<uint32_t>(chunks_.size() - 1));
}

// Returns the index of an equal descriptor when there is one, so entries with the same descriptor
// share one copy. The hash only narrows the search; size and bytes decide, so two descriptors with
// colliding hashes remain separate.
uint32_t ImageWriter::AddSecurity(const uint8_t* data, size_t size) {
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

// Takes the whole content of the base into the tree. Its data stays where it
// is: only the chunk references are taken.
HRESULT ImageWriter::LoadBase(const WideString& baseName) {
  ImageReader::Impl base;
  HRESULT hr = base.Load(directory_, baseName);
  if (FAILED(hr)) return hr;
  // Newest first: the direct base, then the images that one was made from, in its own order.
  lineage_.push_back(baseName);
  for (const WideString& older : base.lineage()) lineage_.push_back(older);

  // Translates a chunk index of the base into an index of chunks_. Extents are stored with the
  // translated number, because the base reader and its tables are gone when this method returns.
  std::vector<uint32_t> chunkMap(base.chunks().size());
  for (size_t i = 0; i < base.chunks().size(); ++i) {
    const ChunkRef& c = base.chunks()[i];
    ChunkInfo info;
    std::memcpy(info.hash.bytes, c.hash, sizeof c.hash);
    info.packSlot = SlotOf(base.packs()[c.pack]);
    info.offset = c.offset;
    info.length = c.length;
    AddKnownChunk(info);
    chunkMap[i] = static_cast<uint32_t>(chunks_.size() - 1);
  }
  auto takeExtents = [&](uint32_t first, uint32_t count, uint64_t size, StreamData* out) {
    out->size = size;
    for (uint32_t i = first; i < first + count; ++i) {
      const ExtentRef& e = base.extents()[i];
      // An extent without a chunk keeps kNone and must not go through chunkMap, where kNone would
      // be far out of range.
      out->extents.push_back({e.length, e.chunk == kNone ? kNone : chunkMap[e.chunk]});
    }
  };
  const auto& records = base.records();
  for (const RecordRef& r : records) {
    // Nodes are made in record order starting from an empty nodes_, so record r becomes node r.
    // The loop over children below depends on this. createdHere is not set, which lets CreateFile
    // replace what came from the base.
    Node& node = *nodes_[NewNode((r.attributes & kDirectoryAttribute) != 0)];
    node.attributes = r.attributes;
    node.times[0] = r.creationTime;
    node.times[1] = r.lastWriteTime;
    node.times[2] = r.changeTime;
    node.times[3] = r.lastAccessTime;
    const std::vector<uint8_t> sd = base.SecurityOf(r);
    // The base's own descriptor index means nothing here; the bytes are entered in this writer's
    // table and the node takes the new index.
    if (!sd.empty()) node.security = AddSecurity(sd.data(), sd.size());
    node.reparse = base.Blob(r.reparse);
    node.ea = base.Blob(r.ea);
    takeExtents(r.firstExtent, r.extentCount, r.size, &node.data);
    for (uint32_t s = r.firstStream; s < r.firstStream + r.streamCount; ++s) {
      const StreamRef& stream = base.streams()[s];
      NamedStream& named = node.streams[UpcaseName(base.streamNames()[s])];
      named.name = base.streamNames()[s];
      takeExtents(stream.firstExtent, stream.extentCount, stream.size, &named.data);
    }
  }
  for (size_t r = 0; r < records.size(); ++r) {
    for (uint32_t i = records[r].firstChild; i < records[r].firstChild + records[r].childCount; ++i) {
      const WideString& name = base.entryNames()[i];
      // The record number serves directly as the node index. Hard links in the base thus become
      // several Child entries naming one node.
      nodes_[r]->children[UpcaseName(name)] = Child{name, base.entries()[i].record};
    }
  }
  return S_OK;
}

// What the other images of the directory store: their chunks can be shared.
// A damaged data file is passed over; its chunks are simply not shared.
HRESULT ImageWriter::LoadDirectoryData() {
  std::vector<WideString> files;
  const HRESULT hr = ListFiles(dataFolder_, &files);
  if (FAILED(hr)) return hr;
  for (const WideString& file : files) {
    PackRef id;
    // Files whose names are not those of data files are ignored, not treated as errors.
    if (!ParsePackFileName(file, &id)) continue;
    auto reader = std::make_unique<PackReader>();
    if (FAILED(reader->Open(JoinPath(dataFolder_, file), &id))) continue;
    const uint32_t slot = SlotOf(id);
    for (const PackIndexEntry& entry : reader->index()) {
      ChunkInfo info;
      std::memcpy(info.hash.bytes, entry.hash, sizeof entry.hash);
      // Passes over chunks known from the base, from an earlier file or from earlier in this
      // index, so each hash is added at most once here.
      if (chunkByHash_.count(info.hash) != 0) continue;
      info.packSlot = slot;
      info.offset = entry.offset;
      info.length = entry.length;
      AddKnownChunk(info);
    }
    // Not kept open: a directory may hold many data files, and only those
    // with a matching chunk are read again (SameBytes opens them).
  }
  return S_OK;
}

// Walks the first `count` names from the root as far as they exist; each
// one that exists must be a directory.
HRESULT ImageWriter::Resolve(const std::vector<WideStringView>& names, size_t count, uint32_t* node,
                             size_t* resolved) const {
  uint32_t at = 0;
  size_t i = 0;
  for (; i < count; ++i) {
    auto it = nodes_[at]->children.find(UpcaseName(names[i]));
    if (it == nodes_[at]->children.end()) break;
    if (!nodes_[it->second.node]->isDirectory) return kDirectoryInvalid;
    at = it->second.node;
  }
  *node = at;
  *resolved = i;
  return S_OK;
}

// Creates the missing parents as plain directories; Resolve has said they can be.
HRESULT ImageWriter::MakeParents(const std::vector<WideStringView>& names, size_t count,
                                 uint32_t* node) {
  uint32_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    const WideString key = UpcaseName(names[i]);
    auto it = nodes_[at]->children.find(key);
    if (it != nodes_[at]->children.end()) {
      at = it->second.node;
      continue;
    }
    const uint32_t dir = NewNode(true);
    nodes_[dir]->attributes = kDirectoryAttribute;
    // Marks a directory that nobody has described yet. A later CreateFile for the same path may
    // still fill in its metadata, which createdHere would forbid.
    nodes_[dir]->impliedHere = true;
    nodes_[at]->children[key] = Child{WideString(names[i]), dir};
    at = dir;
  }
  *node = at;
  return S_OK;
}

HRESULT ImageWriter::OpenStream(StreamData* target, StreamWriter** stream) {
  auto* s = new StreamWriter;
  s->image = this;
  s->target = target;
  // The fill count belongs to the writer, not to the stream, so only one stream can be open at a
  // time. The creating methods refuse to start while openStream_ is set.
  chunkFill_ = 0;
  openStream_ = s;
  *stream = s;
  return S_OK;
}

HRESULT ImageWriter::CreateFile(const WCHAR* path, const ZarnFileMetadata& metadata,
                                StreamWriter** stream) {
  if (committed_ || openStream_ != nullptr) return kInvalidState;
  HRESULT hr = CheckMetadata(metadata);
  if (FAILED(hr)) return hr;
  std::vector<WideStringView> names;
  if (FAILED(hr = SplitPath(path, &names))) return hr;
  const bool isDirectory = (metadata.Attributes & kDirectoryAttribute) != 0;
  uint32_t target = 0;
  if (names.empty()) {
    if (!isDirectory) return kInvalidParameter;
    // The root always exists, so it is not made anew but described, once per build. Children taken
    // from a base stay.
    if (nodes_[0]->createdHere) return kFileExists;
    nodes_[0]->streams.clear();
  } else {
    uint32_t parent = 0;
    size_t resolved = 0;
    if (FAILED(hr = Resolve(names, names.size() - 1, &parent, &resolved))) return hr;
    // Only when all parents exist can the last name exist too. All refusals come before
    // MakeParents, so a failed call leaves no implied directories behind.
    if (resolved == names.size() - 1) {
      auto it = nodes_[parent]->children.find(UpcaseName(names.back()));
      if (it != nodes_[parent]->children.end()) {
        const Node& existing = *nodes_[it->second.node];
        // A parent this build implied may still get its own record, but
        // only as a directory: a file would drop entries made here.
        if (existing.createdHere || (existing.impliedHere && !isDirectory)) return kFileExists;
      }
    }
    MakeParents(names, names.size() - 1, &parent);
    Child& child = nodes_[parent]->children[UpcaseName(names.back())];
    // operator[] has just inserted an empty Child if the name was new, so an empty name tells a
    // new entry from an old one. This must be read before the name is set on the next line.
    const bool exists = !child.name.empty();
    child.name = WideString(names.back());
    if (exists && isDirectory && nodes_[child.node]->isDirectory) {
      // A directory over a directory keeps the base's children.
      target = child.node;
      Node& node = *nodes_[target];
      node.streams.clear();
      node.data = StreamData{};
    } else {
      // The old node is not reused, since other hard links may name it: with x and y on one node,
      // creating x again gives x a new node and leaves y with the old content.
      const uint32_t fresh = NewNode(isDirectory);
      nodes_[parent]->children[UpcaseName(names.back())].node = fresh;
      target = fresh;
    }
  }
  Node& node = *nodes_[target];
  node.createdHere = true;
  node.attributes = metadata.Attributes;
  node.times[0] = metadata.CreationTime;
  node.times[1] = metadata.LastWriteTime;
  node.times[2] = metadata.ChangeTime;
  node.times[3] = metadata.LastAccessTime;
  node.security = metadata.SecurityDescriptorSize == 0
                      ? kNone
                      : AddSecurity(static_cast<const uint8_t*>(metadata.SecurityDescriptor),
                                    metadata.SecurityDescriptorSize);
  node.reparse = CopyOf(metadata.ReparseData, metadata.ReparseDataSize);
  node.ea = CopyOf(metadata.EaBuffer, metadata.EaBufferSize);
  ++entriesWritten_;
  ReportProgress();
  // A directory gets a stream as well, but with no target for data. It too occupies openStream_,
  // so it blocks the next create just as a file's stream does.
  return OpenStream(isDirectory ? nullptr : &node.data, stream);
}

HRESULT ImageWriter::FindEntry(const std::vector<WideStringView>& names, uint32_t* node) const {
  if (names.empty()) {
    *node = 0;
    return S_OK;
  }
  uint32_t parent = 0;
  size_t resolved = 0;
  // Any failure on the way, including a parent that is a file, is reported as kFileNotFound,
  // unlike in CreateFile, which passes on the error from Resolve.
  if (FAILED(Resolve(names, names.size() - 1, &parent, &resolved)) || resolved != names.size() - 1) {
    return kFileNotFound;
  }
  auto it = nodes_[parent]->children.find(UpcaseName(names.back()));
  if (it == nodes_[parent]->children.end()) return kFileNotFound;
  *node = it->second.node;
  return S_OK;
}

HRESULT ImageWriter::CreateAlternateStream(const WCHAR* pathAndName, int64_t size,
                                           StreamWriter** stream) {
  if (committed_ || openStream_ != nullptr) return kInvalidState;
  if (size < 0) return kInvalidParameter;
  const WideStringView whole(pathAndName);
  // The first colon divides path from stream name: dir\f:s gives the path dir\f and the stream s.
  // Any further colon stays in the stream name and is left to IsValidStreamName.
  const size_t colon = whole.find(WCHAR(':'));
  if (colon == WideStringView::npos) return kInvalidName;
  const WideStringView streamName = whole.substr(colon + 1);
  if (!IsValidStreamName(streamName)) return kInvalidName;
  std::vector<WideStringView> names;
  HRESULT hr = SplitPath(whole.substr(0, colon), &names);
  if (FAILED(hr)) return hr;
  uint32_t node = 0;
  if (FAILED(hr = FindEntry(names, &node))) return hr;
  const WideString key = UpcaseName(streamName);
  auto it = nodes_[node]->streams.find(key);
  // A stream that came from the base may be replaced, one made in this build may not. The key is
  // upper-cased, so names differing only in case count as the same stream.
  if (it != nodes_[node]->streams.end() && it->second.createdHere) return kFileExists;
  NamedStream& named = nodes_[node]->streams[key];
  named.name = WideString(streamName);
  named.createdHere = true;
  // Drops the extents taken from the base, so that the new content does not follow the old.
  named.data = StreamData{};
  return OpenStream(&named.data, stream);
}

HRESULT ImageWriter::CreateHardLink(const WCHAR* linkPath, const WCHAR* existingPath) {
  if (committed_ || openStream_ != nullptr) return kInvalidState;
  std::vector<WideStringView> link, existing;
  HRESULT hr = SplitPath(linkPath, &link);
  if (FAILED(hr)) return hr;
  if (FAILED(hr = SplitPath(existingPath, &existing))) return hr;
  // The root can be neither the target of a link nor its name. This also keeps the size() - 1 and
  // back() below valid.
  if (existing.empty() || link.empty()) return kAccessDenied;
  uint32_t node = 0;
  if (FAILED(FindEntry(existing, &node))) return kFileNotFound;
  uint32_t parent = 0;
  size_t resolved = 0;
  if (nodes_[node]->isDirectory) return kAccessDenied;
  if (FAILED(hr = Resolve(link, link.size() - 1, &parent, &resolved))) return hr;
  // Any existing name is refused here, even one from the base, whereas CreateFile would replace
  // that one.
  if (resolved == link.size() - 1 &&
      nodes_[parent]->children.count(UpcaseName(link.back())) != 0) {
    return kFileExists;
  }
  MakeParents(link, link.size() - 1, &parent);
  // The link is a second Child with the same node number. Nothing is copied, so data, metadata and
  // named streams are shared by all names of the node.
  nodes_[parent]->children[UpcaseName(link.back())] = Child{WideString(link.back()), node};
  return S_OK;
}

void ImageWriter::ReportProgress() {
  ProgressSink sink = CurrentProgress();
  if (sink.callback != nullptr) sink.callback(entriesWritten_, bytesWritten_, sink.context);
  bytesReported_ = bytesWritten_;
}

}  // namespace zarnfs
