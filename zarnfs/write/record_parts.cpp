/*
 * Turns records of a build's tree into image records, handing their variable-sized parts to a
 * RecordSinks and storing the positions it returns. MakeRecord fills the fixed fields and leaves
 * the named streams to PutStreams. LinuxPlaces and DataFileTable remember what they placed or
 * numbered first, so their results agree only within one object.
 */
#include "zarnfs/write/record_parts.h"

#include <algorithm>
#include <cstring>

#include "zarnfs/format/names.h"

namespace zarnfs {

void SortEntries(Tree* tree, uint32_t directory, std::vector<uint32_t>* entries, uint32_t* flags) {
  tree->ListEntries(directory, entries);
  std::sort(entries->begin(), entries->end(), [tree](uint32_t a, uint32_t b) {
    return CompareNamesExact(tree->NameOf(tree->Entry(a)), tree->NameOf(tree->Entry(b))) < 0;
  });
  // The sort puts names that fold alike side by side, so comparing neighbours is enough: "A", "a",
  // "b" sets the flag at i = 1. The flag is only ever added, so one `*flags` can serve many
  // directories.
  for (size_t i = 1; i < entries->size(); ++i) {
    if (CompareNames(tree->NameOf(tree->Entry((*entries)[i - 1])), tree->NameOf(tree->Entry((*entries)[i]))) == 0) {
      *flags |= kFlagCaseSensitiveNames;
    }
  }
  tree->RelinkEntries(directory, *entries);
}

uint32_t StreamNameFlags(const StreamSet& streams) {
  const WideString* previous = nullptr;
  for (const auto& [key, stream] : streams) {
    if (previous != nullptr && CompareNames(*previous, key) == 0) return kFlagCaseSensitiveNames;
    previous = &key;
  }
  return 0;
}

void PutStreams(const Tree& tree, const DataSide& data, const TreeRecord& record, RecordSinks& sinks,
                RecordRef* made) {
  // Taken before the loop puts a stream: the record stores only this start and a count, so its
  // streams must follow each other without a gap.
  made->firstStream = sinks.NextStream();
  made->streamCount = 0;
  const StreamSet* set = tree.StreamSetOf(record);
  if (set == nullptr) return;
  for (const auto& [key, named] : *set) {
    const StreamData& stream = named.inBase ? named.base : data.Stream(named.stream);
    StreamRef ref = {};
    ref.size = stream.size;
    ref.name = sinks.Blob(named.name.data(), named.name.size() * sizeof(WCHAR), named.name.size());
    ref.firstExtent = named.inBase ? stream.firstExtent : sinks.Extents(stream);
    ref.extentCount = stream.extentCount;
    sinks.Stream(ref);
    ++made->streamCount;
  }
}

RecordRef MakeRecord(const Tree& tree, const DataSide& data, const TreeRecord& record, RecordSinks& sinks) {
  RecordRef r = {};
  r.attributes = record.attributes;
  r.creationTime = record.Time(0);
  r.lastWriteTime = record.Time(1);
  r.changeTime = record.Time(2);
  r.lastAccessTime = record.Time(3);
  if (record.IsDirectory()) {
    r.firstExtent = kNone;
  } else {
    const StreamData& stream = data.Stream(record.DataStream());
    r.size = stream.size;
    r.firstExtent = sinks.Extents(stream);
    r.extentCount = stream.extentCount;
  }
  r.security = record.security == kNone ? kNone : sinks.Security(record.security);
  PutStreams(tree, data, record, sinks, &r);
  const TreeRecordExtra& extra = tree.ExtraOf(record);
  const uint8_t* blobs = tree.BlobsOf(extra);
  if (extra.reparseSize != 0) r.reparse = sinks.Blob(blobs, extra.reparseSize, extra.reparseSize);
  // SetBlobs keeps both in one run, reparse bytes first: after 12 reparse bytes the EA bytes start
  // at offset 12.
  if (extra.eaSize != 0) r.ea = sinks.Blob(blobs + extra.reparseSize, extra.eaSize, extra.eaSize);
  return r;
}

BlobRef LinuxPlaces::Of(const TreeRecord& record, RecordSinks& sinks) {
  if (record.linuxMetadata == kNone) return BlobRef{};
  const std::vector<uint8_t>& bytes = tree_.Linux(record.linuxMetadata);
  // A reference, so the offset set below is kept for the next record that shares this metadata.
  // at_ got its length at construction: metadata added to the tree later has no slot.
  uint32_t& at = at_[record.linuxMetadata];
  if (at == kNone) at = sinks.Blob(bytes.data(), bytes.size(), bytes.size()).offset;
  return BlobRef{at, static_cast<uint32_t>(bytes.size())};
}

ChunkRef ChunkRefOf(const ChunkInfo& chunk, uint32_t dataFileIndex) {
  ChunkRef ref = {};
  std::memcpy(ref.hash, chunk.hash.bytes, sizeof ref.hash);
  CopyChunkPlace(chunk, &ref);
  ref.dataFile = dataFileIndex;
  return ref;
}

void DataFileTable::Seed(const std::vector<uint32_t>& baseDataFiles) {
  for (uint32_t dataFile : baseDataFiles) IndexOf(dataFile);
}

uint32_t DataFileTable::IndexOf(uint32_t dataFile) {
  // On an empty table the numbers 7, 3, 7 give 0, 1, 0. index_ never grows, so `dataFile` must be
  // below the constructor's count.
  if (index_[dataFile] == kNone) {
    index_[dataFile] = static_cast<uint32_t>(order_.size());
    order_.push_back(dataFile);
  }
  return index_[dataFile];
}

}  // namespace zarnfs
