#include "zarnfs/write/unchanged.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "zarnfs/format/names.h"

namespace zarnfs {
namespace {

// A stream as content: the length of each extent and, for data, the hash of
// its bytes. Equal bytes cut by the one rule give equal pieces.
struct Piece {
  uint64_t length = 0;
  bool zeros = false;
  Hash128 hash;
  bool operator==(const Piece& other) const {
    return length == other.length && zeros == other.zeros && (zeros || hash == other.hash);
  }
};

struct StreamContent {
  uint64_t size = 0;
  std::vector<Piece> pieces;
  bool operator==(const StreamContent& other) const { return size == other.size && pieces == other.pieces; }
};

class Comparison {
 public:
  Comparison(const Tree& tree, const DataSide& data, const ImageReader::Impl& base, const BaseImage* inPlace)
      : tree_(tree), data_(data), base_(base), inPlace_(inPlace) {}

  HRESULT Run(bool* same);
  HRESULT SameOne(uint32_t record, uint32_t baseRecord, bool* same) {
    RecordRef r;
    const HRESULT hr = base_.Record(baseRecord, &r);
    return FAILED(hr) ? hr : SameRecord(record, r, baseRecord, same);
  }

 private:
  // Pairs tree record `record` with base record `baseRecord`, met under one
  // name; a record met first is compared, a directory queued.
  HRESULT Pair(uint32_t record, uint32_t baseRecord, bool* same);
  HRESULT SameDirectory(uint32_t directory, uint32_t baseDirectory, bool* same);
  HRESULT SameRecord(uint32_t record, const RecordRef& r, uint32_t baseRecord, bool* same);
  HRESULT SameStreams(const TreeRecord& made, const RecordRef& r, bool* same);
  HRESULT SameBytes(const std::vector<uint8_t>& made, HRESULT (ImageReader::Impl::*read)(const RecordRef&,
                                                                                         std::vector<uint8_t>*) const,
                    const RecordRef& r, bool* same);
  HRESULT BaseStream(uint32_t first, uint32_t count, uint64_t size, StreamContent* out) const;
  void TreeStream(const StreamData& stream, StreamContent* out) const;
  bool LinksAgree() const;
  // The base record `record` stands for when the base is extended in place.
  const BaseRecord* InBase(uint32_t record) const { return inPlace_ == nullptr ? nullptr : inPlace_->Find(record); }

  const Tree& tree_;
  const DataSide& data_;
  const ImageReader::Impl& base_;
  const BaseImage* inPlace_;
  std::vector<uint32_t> baseOf_;    // by tree record: the base record it was paired with
  std::vector<uint32_t> baseLinks_;  // by tree record: that base record's link count
  std::vector<uint32_t> names_;      // by tree record: the names the walk met
  std::unordered_map<uint32_t, uint32_t> treeOf_;  // base record -> tree record
  std::vector<std::pair<uint32_t, uint32_t>> queue_;
  std::vector<uint8_t> scratch_;
};

HRESULT Comparison::Run(bool* same) {
  *same = false;
  // A descriptor added, even one nothing uses now, is a change of the image.
  if (tree_.SecurityCount() != base_.Count(kSectionSecurity)) return S_OK;
  baseOf_.assign(tree_.RecordCount(), kNone);
  baseLinks_.assign(tree_.RecordCount(), 0);
  names_.assign(tree_.RecordCount(), 0);
  HRESULT hr = Pair(0, 0, same);
  for (size_t q = 0; SUCCEEDED(hr) && *same && q < queue_.size(); ++q) {
    hr = SameDirectory(queue_[q].first, queue_[q].second, same);
  }
  if (FAILED(hr)) return hr;
  if (*same) *same = LinksAgree();
  return S_OK;
}

HRESULT Comparison::Pair(uint32_t record, uint32_t baseRecord, bool* same) {
  ++names_[record];
  if (baseOf_[record] != kNone) {
    *same = baseOf_[record] == baseRecord;
    return S_OK;
  }
  // Two records of the build where the base had one, or the other way round.
  if (!treeOf_.emplace(baseRecord, record).second) {
    *same = false;
    return S_OK;
  }
  baseOf_[record] = baseRecord;
  RecordRef r;
  HRESULT hr = base_.Record(baseRecord, &r);
  if (FAILED(hr)) return hr;
  baseLinks_[record] = r.linkCount;
  if (FAILED(hr = SameRecord(record, r, baseRecord, same)) || !*same) return hr;
  if (tree_.Record(record).IsDirectory()) queue_.emplace_back(record, baseRecord);
  return S_OK;
}

// The names of both in image order, compared one by one with their records.
HRESULT Comparison::SameDirectory(uint32_t directory, uint32_t baseDirectory, bool* same) {
  const BaseRecord* b = InBase(directory);
  if (b != nullptr && !b->childrenLoaded) return S_OK;  // not looked into: the base's
  std::vector<uint32_t> entries;
  tree_.ListEntries(directory, &entries);
  std::vector<DirectoryEntry> children;
  HRESULT hr = base_.Children(baseDirectory, 0, kNone, &children);
  if (FAILED(hr)) return hr;
  *same = entries.size() == children.size();
  if (!*same) return S_OK;
  std::sort(entries.begin(), entries.end(), [this](uint32_t x, uint32_t y) {
    return CompareNamesExact(tree_.NameOf(tree_.Entry(x)), tree_.NameOf(tree_.Entry(y))) < 0;
  });
  for (size_t i = 0; i < entries.size() && *same; ++i) {
    const TreeEntry& entry = tree_.Entry(entries[i]);
    *same = tree_.NameOf(entry) == WideStringView(children[i].name);
    if (*same && FAILED(hr = Pair(entry.record, children[i].recordId, same))) return hr;
  }
  return S_OK;
}

HRESULT Comparison::SameRecord(uint32_t record, const RecordRef& r, uint32_t baseRecord, bool* same) {
  const TreeRecord& made = tree_.Record(record);
  *same = made.IsDirectory() == ((r.attributes & kDirectoryAttribute) != 0);
  if (!*same) return S_OK;
  if (const BaseRecord* b = InBase(record)) {
    *same = b->record == baseRecord && !b->dropped;
    if (!*same) return S_OK;
    // The base's record as it is, but for streams the build may have replaced.
    if (!made.Has(TreeRecord::kCreatedHere)) return b->streamsLoaded ? SameStreams(made, r, same) : S_OK;
  }
  *same = made.attributes == r.attributes && made.Time(0) == r.creationTime && made.Time(1) == r.lastWriteTime &&
          made.Time(2) == r.changeTime && made.Time(3) == r.lastAccessTime;
  if (!*same) return S_OK;
  static const std::vector<uint8_t> kNothing;
  HRESULT hr = SameBytes(made.security == kNone ? kNothing : tree_.Security(made.security),
                         &ImageReader::Impl::SecurityOf, r, same);
  if (FAILED(hr) || !*same) return hr;
  const TreeRecordExtra& extra = tree_.ExtraOf(made);
  const uint8_t* blobs = tree_.BlobsOf(extra);
  const std::vector<uint8_t> reparse(blobs, blobs + extra.reparseSize);
  if (FAILED(hr = SameBytes(reparse, &ImageReader::Impl::ReparseOf, r, same)) || !*same) return hr;
  const std::vector<uint8_t> ea(blobs + extra.reparseSize, blobs + extra.reparseSize + extra.eaSize);
  if (FAILED(hr = SameBytes(ea, &ImageReader::Impl::EaOf, r, same)) || !*same) return hr;
  if (FAILED(hr = base_.LinuxOf(baseRecord, &scratch_))) return hr;
  *same = made.linuxMetadata == kNone ? scratch_.empty() : scratch_ == tree_.Linux(made.linuxMetadata);
  if (!*same) return S_OK;
  if (!made.IsDirectory()) {
    StreamContent mine, theirs;
    TreeStream(data_.Stream(made.DataStream()), &mine);
    if (FAILED(hr = BaseStream(r.firstExtent, r.extentCount, r.size, &theirs))) return hr;
    *same = mine == theirs;
    if (!*same) return S_OK;
  }
  return SameStreams(made, r, same);
}

HRESULT Comparison::SameBytes(const std::vector<uint8_t>& made,
                              HRESULT (ImageReader::Impl::*read)(const RecordRef&, std::vector<uint8_t>*) const,
                              const RecordRef& r, bool* same) {
  const HRESULT hr = (base_.*read)(r, &scratch_);
  if (FAILED(hr)) return hr;
  *same = scratch_ == made;
  return S_OK;
}

// Both sides are in the order of names, exact units last.
HRESULT Comparison::SameStreams(const TreeRecord& made, const RecordRef& r, bool* same) {
  std::vector<StreamEntry> streams;
  HRESULT hr = base_.Streams(r, &streams);
  if (FAILED(hr)) return hr;
  const StreamSet* set = tree_.StreamSetOf(made);
  *same = (set == nullptr ? 0 : set->size()) == streams.size();
  if (!*same || set == nullptr) return S_OK;
  size_t i = 0;
  StreamContent mine, theirs;
  for (const auto& [key, named] : *set) {
    const StreamEntry& stream = streams[i++];
    *same = named.name == stream.name;
    if (!*same) return S_OK;
    if (named.inBase) {
      if (FAILED(hr = BaseStream(named.base.firstExtent, named.base.extentCount, named.base.size, &mine))) return hr;
    } else {
      TreeStream(data_.Stream(named.stream), &mine);
    }
    if (FAILED(hr = BaseStream(stream.ref.firstExtent, stream.ref.extentCount, stream.ref.size, &theirs))) {
      return hr;
    }
    *same = mine == theirs;
    if (!*same) return S_OK;
  }
  return S_OK;
}

HRESULT Comparison::BaseStream(uint32_t first, uint32_t count, uint64_t size, StreamContent* out) const {
  out->size = size;
  out->pieces.clear();
  for (uint64_t i = first; i < uint64_t{first} + count; ++i) {
    ExtentRef e;
    HRESULT hr = base_.Element(kSectionExtents, i, &e);
    if (FAILED(hr)) return hr;
    Piece piece;
    piece.length = e.length;
    piece.zeros = e.chunk == kNone;
    if (!piece.zeros) {
      ChunkRef c;
      if (FAILED(hr = base_.Chunk(e.chunk, &c, false))) return hr;
      std::memcpy(piece.hash.bytes, c.hash, sizeof piece.hash.bytes);
    }
    out->pieces.push_back(piece);
  }
  return S_OK;
}

void Comparison::TreeStream(const StreamData& stream, StreamContent* out) const {
  out->size = stream.size;
  out->pieces.clear();
  for (uint64_t i = stream.firstExtent; i < uint64_t{stream.firstExtent} + stream.extentCount; ++i) {
    const Extent& e = data_.ExtentAt(static_cast<uint32_t>(i));
    Piece piece;
    piece.length = e.length;
    piece.zeros = e.chunk == kNone;
    if (!piece.zeros) piece.hash = data_.chunks().Chunk(e.chunk).hash;
    out->pieces.push_back(piece);
  }
}

// A record of the base keeps its names but those the build added or took
// away; one the build made has the names the walk met, all of them in
// directories it wrote.
bool Comparison::LinksAgree() const {
  for (uint32_t record = 0; record < baseOf_.size(); ++record) {
    if (baseOf_[record] == kNone) continue;
    const BaseRecord* b = InBase(record);
    uint64_t links = 0;
    if (b != nullptr) {
      links = int64_t{baseLinks_[record]} + b->linkDelta;
    } else {
      links = tree_.Record(record).IsDirectory() ? 1 : names_[record];
    }
    if (links != baseLinks_[record]) return false;
  }
  return true;
}

}  // namespace

HRESULT HoldsOnlyBase(const Tree& tree, const DataSide& data, const ImageReader::Impl& base,
                      const BaseImage* inPlace, bool* same) {
  Comparison comparison(tree, data, base, inPlace);
  return comparison.Run(same);
}

HRESULT SameAsBaseRecord(const Tree& tree, const DataSide& data, const ImageReader::Impl& base, uint32_t record,
                         uint32_t baseRecord, bool* same) {
  Comparison comparison(tree, data, base, nullptr);
  return comparison.SameOne(record, baseRecord, same);
}

}  // namespace zarnfs
