#include "zarnfs/write/chunk_store.h"

#include <algorithm>
#include <cstring>

#include "zarnfs/format/errors.h"
#include "zarnfs/io/file.h"

namespace zarnfs {
namespace {

// A data file's identity as a hash table key.
Hash128 KeyOf(const DataFileRef& id) {
  Hash128 key;
  std::memcpy(key.bytes, id.id, sizeof key.bytes);
  return key;
}

}  // namespace

PreparedChunk PrepareChunk(const uint8_t* data, uint32_t size) {
  return PreparedChunk{data, size, HashContent(data, size)};
}

ChunkStore::ChunkStore(const WideString& dataFolder, const BuildObserver* observer, const StoreSettings& settings)
    : dataFolder_(dataFolder), observer_(observer), settings_(settings) {
  if (settings_.workers == 0) settings_.workers = 1;
}

ChunkStore::~ChunkStore() { newFile_.Discard(); }

uint32_t ChunkStore::DataFileNumber(const DataFileRef& id) {
  auto [it, added] = numberById_.emplace(KeyOf(id), static_cast<uint32_t>(dataFiles_.size()));
  if (added) dataFiles_.push_back(KnownDataFile{id, false, nullptr, nullptr});
  return it->second;
}

ChunkInfo ChunkStore::KnownChunk(uint32_t position) const {
  auto run = std::upper_bound(knownRuns_.begin(), knownRuns_.end(), position,
                              [](uint32_t p, const KnownRun& r) { return p < r.first; }) - 1;
  const DataFileIndexEntry& entry = (*run->index)[position - run->first];
  ChunkInfo info;
  std::memcpy(info.hash.bytes, entry.hash, sizeof entry.hash);
  info.dataFile = run->dataFile;
  CopyChunkPlace(entry, &info);
  return info;
}

Hash128 ChunkStore::HashOfChunkRef(uint32_t ref) const {
  return (ref & kKnownChunk) != 0 ? KnownChunk(ref & ~kKnownChunk).hash : chunks_[ref].hash;
}

// Where `hash` is in the table, else the free slot where it goes.
size_t ChunkStore::ChunkPosition(const Hash128& hash) const {
  const uint64_t h = Hash128Hasher()(hash);
  const size_t mask = chunkTable_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const uint64_t slot = chunkTable_[i];
    if (slot == kFreeChunkSlot) return i;
    if ((slot >> 32) == (h >> 32) && HashOfChunkRef(static_cast<uint32_t>(slot)) == hash) return i;
  }
}

// Sizes the hash table for `count` hashes, three quarters full at most: a
// probe compares a slot's bits of the hash before it looks at the chunk.
void ChunkStore::ReserveChunks(size_t count) {
  size_t size = chunkTable_.empty() ? 1024 : chunkTable_.size();
  while (count * 4 > size * 3) size *= 2;
  if (size == chunkTable_.size()) return;
  std::vector<uint64_t> old(size, kFreeChunkSlot);
  old.swap(chunkTable_);
  for (uint64_t slot : old) {
    if (slot != kFreeChunkSlot) chunkTable_[ChunkPosition(HashOfChunkRef(static_cast<uint32_t>(slot)))] = slot;
  }
}

void ChunkStore::PlaceChunk(const Hash128& hash, uint32_t ref, bool replace) {
  if ((chunkHashes_ + 1) * 4 > chunkTable_.size() * 3) ReserveChunks(std::max<size_t>(chunkHashes_ + 1, chunkHashes_ * 2));
  uint64_t& slot = chunkTable_[ChunkPosition(hash)];
  if (slot != kFreeChunkSlot && !replace) return;
  if (slot == kFreeChunkSlot) ++chunkHashes_;
  slot = (Hash128Hasher()(hash) >> 32) << 32 | ref;
}

uint32_t ChunkStore::FindChunk(const Hash128& hash) {
  if (chunkTable_.empty()) return kNone;
  uint64_t& slot = chunkTable_[ChunkPosition(hash)];
  if (slot == kFreeChunkSlot) return kNone;
  uint32_t ref = static_cast<uint32_t>(slot);
  if ((ref & kKnownChunk) != 0) {
    chunks_.push_back(KnownChunk(ref & ~kKnownChunk));
    ref = static_cast<uint32_t>(chunks_.size() - 1);
    slot = (slot >> 32) << 32 | ref;
  }
  return ref;
}

// The first chunk of a hash is the one found.
uint32_t ChunkStore::AddKnown(const ChunkInfo& chunk) {
  chunks_.push_back(chunk);
  const uint32_t index = static_cast<uint32_t>(chunks_.size() - 1);
  PlaceChunk(chunk.hash, index, false);
  return index;
}

// All indexes are read first, so that the table is sized once.
HRESULT ChunkStore::Open(const std::vector<WideString>& files, const ImageReader::Impl* base) {
  std::unordered_map<Hash128, std::pair<const DataFileIndex*, const DataFileReader*>, Hash128Hasher> opened;
  for (size_t i = 0; base != nullptr && i < base->dataFiles().size(); ++i) {
    const DataFileReader* dataFile = base->OpenedDataFile(i);
    // One opened without its index is read again below, as any other.
    if (dataFile != nullptr && dataFile->indexRead()) {
      opened.emplace(KeyOf(dataFile->id()), std::pair(&dataFile->index(), dataFile));
    }
  }
  std::vector<std::pair<uint32_t, const DataFileIndex*>> indexes;
  size_t total = chunkHashes_;
  for (const WideString& file : files) {
    DataFileRef id;
    if (!ParseDataFileName(file, &id)) continue;
    const DataFileIndex* index = nullptr;
    const auto lent = opened.find(KeyOf(id));
    if (lent != opened.end()) {
      index = lent->second.first;
    } else {
      // Not kept open: a folder may hold many data files, and only those
      // with a matching chunk are read again (SameBytes opens them).
      DataFileReader reader;
      if (FAILED(reader.Open(JoinPath(dataFolder_, file), &id))) continue;
      index = &readIndexes_.emplace_back(reader.TakeIndex());
    }
    const uint32_t dataFile = DataFileNumber(id);
    if (lent != opened.end()) dataFiles_[dataFile].lent = lent->second.second;
    total += index->size();
    indexes.emplace_back(dataFile, index);
  }
  if (total >= kKnownChunk) return kArithmeticOverflow;
  // Room for what the build adds too, so the table is not copied for it.
  ReserveChunks(total + total / 4 + 1024);
  // Each entry stands in the table for the chunk it names, made one only
  // when a lookup finds it: most are never needed.
  for (const auto& [dataFile, index] : indexes) {
    const uint32_t first = static_cast<uint32_t>(knownChunks_);
    knownRuns_.push_back({index, dataFile, first});
    knownChunks_ += index->size();
    for (uint32_t i = 0; i < index->size(); ++i) {
      Hash128 hash;
      std::memcpy(hash.bytes, (*index)[i].hash, sizeof hash.bytes);
      PlaceChunk(hash, kKnownChunk | (first + i), false);
    }
  }
  return S_OK;
}

void ChunkStore::SetImageDataFiles(const std::vector<uint32_t>& dataFiles) {
  imageDataFiles_.assign(dataFiles_.size(), 0);
  for (uint32_t dataFile : dataFiles) imageDataFiles_[dataFile] = 1;
}

HRESULT ChunkStore::Store(const PreparedChunk& chunk, Share share, uint32_t* index) {
  HRESULT hr;
  uint32_t known = FindChunk(chunk.hash);
  if (share == Share::kImageDataFilesOnly && known != kNone &&
      (chunks_[known].dataFile >= imageDataFiles_.size() || imageDataFiles_[chunks_[known].dataFile] == 0)) {
    known = kNone;
  }
  if (known != kNone) {
    bool same = false;
    const ChunkInfo& found = chunks_[known];
    if (found.length == chunk.size && SUCCEEDED(SameBytes(found, chunk.data, &same)) && same) {
      *index = known;
      if (!dataFiles_[found.dataFile].isNew) Tell(BuildEvent::kChunkTaken);
      return S_OK;
    }
  }
  if (FAILED(hr = NewChunk(chunk, index))) return hr;
  // A later match is looked for in the newest; a metadata block is not
  // offered to the data that follows.
  if (share == Share::kAny) PutChunk(chunk.hash, *index);
  return S_OK;
}

ChunkStore::FramePtr ChunkStore::MakeFrame() {
  auto frame = std::make_shared<Frame>();
  frame->number = nextFrame_++;
  pending_.emplace(frame->number, frame);
  return frame;
}

// A small chunk joins the shared frame being gathered (which goes to the
// workers once the next would not fit); a large one is a frame of its own,
// and so is every chunk stored uncompressed (a shared frame there would
// only make a read of one chunk read its neighbours).
HRESULT ChunkStore::NewChunk(const PreparedChunk& chunk, uint32_t* index) {
  HRESULT hr;
  if (newDataFile_ == kNone) {
    if (FAILED(hr = newFile_.Create(dataFolder_))) return hr;
    dataFiles_.push_back(KnownDataFile{DataFileRef{}, true, nullptr, nullptr});
    newDataFile_ = static_cast<uint32_t>(dataFiles_.size() - 1);
  }
  if (settings_.level == kLevelNone) {
    // Stored as it came: a frame of its own, written from the caller's bytes.
    ChunkInfo stored;
    stored.hash = chunk.hash;
    stored.dataFile = newDataFile_;
    stored.length = chunk.size;
    chunks_.push_back(stored);
    *index = static_cast<uint32_t>(chunks_.size() - 1);
    return WriteStored(chunk.data, chunk.size, chunk.size, Codec::kStored, index, 1);
  }
  FramePtr frame;
  if (chunk.size < kSmallChunk) {
    if (open_ != nullptr && open_->bytes.size() + chunk.size > kSharedFrame) {
      if (FAILED(hr = SubmitFrame(std::move(open_)))) return hr;
    }
    if (open_ == nullptr) open_ = MakeFrame();
    frame = open_;
  } else {
    frame = MakeFrame();
  }
  ChunkInfo stored;
  stored.hash = chunk.hash;
  stored.dataFile = newDataFile_;
  stored.length = chunk.size;
  stored.frameOffset = static_cast<uint32_t>(frame->bytes.size());
  stored.pendingFrame = frame->number;
  chunks_.push_back(stored);
  *index = static_cast<uint32_t>(chunks_.size() - 1);
  frame->bytes.insert(frame->bytes.end(), chunk.data, chunk.data + chunk.size);
  frame->chunks.push_back(*index);
  if (frame != open_) return SubmitFrame(std::move(frame));
  return S_OK;
}

// To the workers, once the frames in flight leave room for it; the frames
// they have finished are written meanwhile, in order.
HRESULT ChunkStore::SubmitFrame(FramePtr frame) {
  HRESULT hr;
  if (codecs_.empty()) {
    for (unsigned i = 0; i < settings_.workers; ++i) codecs_.push_back(std::make_unique<FrameCodec>());
    const int level = settings_.level;
    hr = pool_.Start(settings_.workers, kFramesInFlight, [this, level](FramePtr& job, unsigned worker) {
      return codecs_[worker]->Compress(level, job->bytes.data(), static_cast<uint32_t>(job->bytes.size()),
                                       &job->compressed, &job->codec);
    });
    if (FAILED(hr)) return hr;
  }
  const size_t weight = frame->bytes.size();
  while (!pool_.HasRoomFor(weight)) {
    if (FAILED(hr = WriteDone(true))) return hr;
  }
  if (FAILED(hr = pool_.Submit(std::move(frame), weight))) return hr;
  return WriteDone(false);
}

// The frames the workers have finished, oldest first; with `wait`, at
// least the oldest one.
HRESULT ChunkStore::WriteDone(bool wait) {
  for (;;) {
    FramePtr done;
    bool taken = false;
    HRESULT hr;
    if (wait) {
      hr = pool_.Take(&done);
      taken = SUCCEEDED(hr);
      wait = false;
    } else {
      hr = pool_.TakeIfDone(&done, &taken);
    }
    if (FAILED(hr)) return hr;
    if (!taken) return S_OK;
    if (FAILED(hr = WriteFrame(*done))) return hr;
  }
}

HRESULT ChunkStore::WriteFrame(const Frame& frame) {
  const bool zstd = frame.codec == Codec::kZstd;
  const std::vector<uint8_t>& stored = zstd ? frame.compressed : frame.bytes;
  const HRESULT hr = WriteStored(stored.data(), static_cast<uint32_t>(stored.size()),
                                 static_cast<uint32_t>(frame.bytes.size()), frame.codec, frame.chunks.data(),
                                 frame.chunks.size());
  if (FAILED(hr)) return hr;
  pending_.erase(frame.number);
  return S_OK;
}

// Appends a frame's stored bytes with an index entry for each of its chunks
// and gives those chunks their place.
HRESULT ChunkStore::WriteStored(const uint8_t* stored, uint32_t storedLength, uint32_t frameLength, Codec codec,
                                const uint32_t* chunks, size_t count) {
  std::vector<DataFileIndexEntry> entries(count);
  for (size_t i = 0; i < count; ++i) {
    const ChunkInfo& chunk = chunks_[chunks[i]];
    DataFileIndexEntry& entry = entries[i];
    entry = {};
    std::memcpy(entry.hash, chunk.hash.bytes, sizeof entry.hash);
    entry.length = chunk.length;
    entry.frameOffset = chunk.frameOffset;
    entry.frameLength = frameLength;
    entry.codec = static_cast<uint8_t>(codec);
  }
  uint64_t offset = 0;
  const HRESULT hr = newFile_.AppendFrame(stored, storedLength, entries.data(), entries.size(), &offset);
  if (FAILED(hr)) return hr;
  for (size_t i = 0; i < count; ++i) {
    ChunkInfo& chunk = chunks_[chunks[i]];
    chunk.offset = offset;
    chunk.storedLength = storedLength;
    chunk.frameLength = frameLength;
    chunk.codec = static_cast<uint8_t>(codec);
    chunk.pendingFrame = ChunkInfo::kNoFrame;
  }
  return S_OK;
}

HRESULT ChunkStore::Flush() {
  HRESULT hr;
  if (open_ != nullptr && FAILED(hr = SubmitFrame(std::move(open_)))) return hr;
  open_ = nullptr;
  while (pool_.InFlight() > 0) {
    if (FAILED(hr = WriteDone(true))) return hr;
  }
  return S_OK;
}

// The uncompressed bytes of the frame of `chunk`, read back and
// decompressed (into frameBuffer_), or still in memory.
HRESULT ChunkStore::ReadFrame(const ChunkInfo& chunk, const uint8_t** bytes) {
  if (chunk.pendingFrame != ChunkInfo::kNoFrame) {
    const auto it = pending_.find(chunk.pendingFrame);
    if (it == pending_.end()) return kFileCorrupt;
    *bytes = it->second->bytes.data();
    return S_OK;
  }
  if (compareBuffer_.size() < chunk.storedLength) compareBuffer_.resize(chunk.storedLength);
  KnownDataFile& file = dataFiles_[chunk.dataFile];
  HRESULT hr;
  if (file.isNew) {
    hr = newFile_.ReadAt(chunk.offset, compareBuffer_.data(), chunk.storedLength);
  } else {
    if (file.lent == nullptr && file.reader == nullptr) {
      auto reader = std::make_unique<DataFileReader>();
      if (FAILED(hr = reader->Open(JoinPath(dataFolder_, DataFileName(file.id)), &file.id))) return hr;
      file.reader = std::move(reader);
    }
    const DataFileReader& reader = file.lent != nullptr ? *file.lent : *file.reader;
    if (!FrameFieldsValid(chunk.offset, chunk.storedLength, chunk.length, chunk.frameOffset, chunk.frameLength,
                          chunk.codec, reader.dataEnd())) {
      return kFileCorrupt;
    }
    hr = reader.ReadAt(chunk.offset, compareBuffer_.data(), chunk.storedLength);
  }
  if (FAILED(hr)) return hr;
  if (chunk.codec == static_cast<uint8_t>(Codec::kStored)) {
    *bytes = compareBuffer_.data();
    return S_OK;
  }
  if (frameBuffer_.size() < chunk.frameLength) frameBuffer_.resize(chunk.frameLength);
  if (FAILED(hr = codec_.Decompress(static_cast<Codec>(chunk.codec), compareBuffer_.data(), chunk.storedLength,
                                    frameBuffer_.data(), chunk.frameLength))) {
    return hr;
  }
  *bytes = frameBuffer_.data();
  return S_OK;
}

// Identical hashes are not taken on trust: the stored bytes must match.
HRESULT ChunkStore::SameBytes(const ChunkInfo& chunk, const uint8_t* data, bool* same) {
  *same = false;
  const uint8_t* frame = nullptr;
  const HRESULT hr = ReadFrame(chunk, &frame);
  if (FAILED(hr)) return hr;
  *same = std::memcmp(frame + chunk.frameOffset, data, chunk.length) == 0;
  return S_OK;
}

HRESULT ChunkStore::Finish() {
  HRESULT hr = Flush();
  if (FAILED(hr)) return hr;
  DataFileRef id;
  bool written = false;
  hr = newFile_.Finish(&id, &written);
  if (FAILED(hr)) return hr;
  if (written) dataFiles_[newDataFile_].id = id;
  return S_OK;
}

}  // namespace zarnfs
