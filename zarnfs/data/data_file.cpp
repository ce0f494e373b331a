/*
 * Writes and reads data files, each laid out as a header, frames back to back, an index with one
 * entry per chunk, and a footer that says where the index begins. The writer gathers frames under
 * a temporary name and gives the file its final name only once it is whole and synced; that name
 * is the hash of the index. The reader goes the other way, from the footer back to the index, and
 * checks each bound before it uses it. Calls on the writer run Create, AppendFrame for each frame,
 * then Finish, and the first failure sticks, so a file with a gap gets no final name.
 */
#include "zarnfs/data/data_file.h"

#include <atomic>
#include <cstring>

#include "zarnfs/codec/codec.h"
#include "zarnfs/format/errors.h"
#include "zarnfs/zarnfs.h"

namespace zarnfs {
namespace {

// Must stay at least kDirectWrite, since a frame below that size has to fit once the buffer is
// emptied.
constexpr size_t kWriteBuffer = 2u << 20;
// Chunks at least this large skip the buffer.
constexpr size_t kDirectWrite = 512u << 10;
// How far the written end must move on before WroteUpTo starts another writeback.
constexpr uint64_t kWritebackStep = 8u << 20;

WideString Ascii(const char* text) {
  WideString out;
  for (; *text != 0; ++text) out.push_back(static_cast<WCHAR>(*text));
  return out;
}

// Capitals give -1, so an id has one accepted spelling, the lower case one DataFileName writes.
int HexValue(WCHAR c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Complete writes these same bytes as the index, so a reader that hashes the index in the file
// arrives at the same id. Offsets count too: the same chunks in another order make another id.
DataFileRef IdOfIndex(const DataFileIndex& index) {
  const Hash128 h = HashContent(index.data(), index.size() * sizeof(DataFileIndexEntry));
  DataFileRef id;
  std::memcpy(id.id, h.bytes, sizeof id.id);
  return id;
}

}  // namespace

WideString DataFolderOf(const WideString& directory) {
  return JoinPath(directory.empty() ? Ascii(".") : directory, Ascii(ZARNFS_DATA_FOLDER));
}

WideString DataFileName(const DataFileRef& id) {
  static const char kHex[] = "0123456789abcdef";
  WideString name;
  for (uint8_t b : id.id) {
    // High half first: the byte 0xA7 gives "a7", and the 16 bytes give the 32 digits
    // ParseDataFileName expects.
    name.push_back(static_cast<WCHAR>(kHex[b >> 4]));
    name.push_back(static_cast<WCHAR>(kHex[b & 15]));
  }
  return name + Ascii(kDataFileSuffix);
}

// A name of the wrong length or suffix leaves *id untouched; a bad digit further on leaves the
// bytes before it already written.
bool ParseDataFileName(WideStringView name, DataFileRef* id) {
  const WideString suffix = Ascii(kDataFileSuffix);
  // The length goes first: it keeps substr(32) from throwing on a short name and the digit loop
  // inside the name.
  if (name.size() != 32 + suffix.size() || name.substr(32) != suffix) return false;
  for (size_t i = 0; i < 16; ++i) {
    const int hi = HexValue(name[2 * i]);
    const int lo = HexValue(name[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    id->id[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

// The marker may stand anywhere in the name, but at least one digit must follow it. What comes
// after the digits is not looked at, and *processId is set only on true.
bool IsTemporaryName(WideStringView name, uint32_t* processId) {
  const WideString marker = Ascii(kTemporaryMarker);
  const size_t at = name.find(marker);
  if (at == WideStringView::npos) return false;
  uint64_t pid = 0;
  size_t i = at + marker.size();
  const size_t digitsStart = i;
  // The bound ends the loop before the 64-bit sum could overflow, however many digits follow.
  while (i < name.size() && name[i] >= '0' && name[i] <= '9' && pid < 0xFFFFFFFFull) {
    pid = pid * 10 + static_cast<uint64_t>(name[i] - '0');
    ++i;
  }
  if (i == digitsStart) return false;
  *processId = static_cast<uint32_t>(pid);
  return true;
}

namespace {

// Bytes that differ between calls and processes, for temporary names only:
// a xorshift stream seeded by the clock, the process and a call counter.
void RandomBytes(uint8_t* out, size_t size) {
  static std::atomic<uint64_t> counter{0};
  // The multiplier is odd, so two calls of one process at the same clock reading still start from
  // different states.
  uint64_t state = ClockTicks() ^ (static_cast<uint64_t>(CurrentProcessId()) << 40) ^
                   (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull) ^ 0x2545F4914F6CDD1Dull;
  for (size_t i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    out[i] = static_cast<uint8_t>(state >> 24);
  }
}

}  // namespace

WideString RandomHex(size_t bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::vector<uint8_t> tag(bytes);
  RandomBytes(tag.data(), tag.size());
  WideString out;
  for (uint8_t b : tag) {
    out.push_back(static_cast<WCHAR>(kHex[b >> 4]));
    out.push_back(static_cast<WCHAR>(kHex[b & 15]));
  }
  return out;
}

// The process id comes right after the marker, where IsTemporaryName reads it. The '-' ends the
// number: without it, process 41 followed by the random digits "07" would read as 4107.
WideString TemporaryName(WideStringView base) {
  WideString name(base);
  name += Ascii(kTemporaryMarker);
  name += Ascii(std::to_string(CurrentProcessId()).c_str());
  name.push_back('-');
  return name + RandomHex(6);
}

namespace {

// A data file of the local directory.
class LocalDataFile : public DataFileBytes {
 public:
  explicit LocalDataFile(File file) : file_(std::move(file)) {}
  HRESULT Size(uint64_t* size) const override { return file_.Size(size); }
  HRESULT ReadAt(uint64_t offset, void* buffer, size_t size) const override {
    return file_.ReadAt(offset, buffer, size);
  }

 private:
  File file_;
};

// Another's data file, for the time of one call.
class BorrowedDataFile : public DataFileBytes {
 public:
  // Holds a reference, so `file` must outlive this object. Only Size and ReadAt are passed on;
  // ChecksEachChunk stays at the default false, which makes DataFileReader::Open read the whole
  // index even when the borrowed file checks its own chunks. ListDataFileChunks needs that index.
  explicit BorrowedDataFile(const DataFileBytes& file) : file_(file) {}
  HRESULT Size(uint64_t* size) const override { return file_.Size(size); }
  HRESULT ReadAt(uint64_t offset, void* buffer, size_t size) const override {
    return file_.ReadAt(offset, buffer, size);
  }

 private:
  const DataFileBytes& file_;
};

}  // namespace

DataFileBytes::~DataFileBytes() = default;

// `offset` counts from the start of the chunk's stored bytes, not of the file; the caller keeps
// offset + size within chunk.length.
HRESULT DataFileBytes::ReadChunk(const ChunkPlace& chunk, uint64_t offset, void* buffer,
                                 size_t size) const {
  return ReadAt(chunk.offset + offset, buffer, size);
}

void DataFileBytes::Refused(const ChunkPlace&) const {}

bool DataFileBytes::ChecksEachChunk() const { return false; }

DataFileSource::~DataFileSource() = default;

HRESULT LocalDataFiles::Open(const DataFileId& id, std::unique_ptr<DataFileBytes>* file) const {
  File opened;
  const HRESULT hr = File::OpenRead(DataFilePath(directory_, id), &opened);
  if (FAILED(hr)) return hr;
  *file = std::make_unique<LocalDataFile>(std::move(opened));
  return S_OK;
}

WideString DataFilePath(WideStringView directory, const DataFileId& id) {
  DataFileRef ref;
  std::memcpy(ref.id, id.bytes, sizeof ref.id);
  return JoinPath(DataFolderOf(WideString(directory)), DataFileName(ref));
}

// With `expected` null a file of any id is taken. On failure *chunks is left empty.
HRESULT ListDataFileChunks(const DataFileBytes& file, const DataFileId* expected,
                           std::vector<ChunkPlace>* chunks) {
  chunks->clear();
  DataFileRef id;
  if (expected != nullptr) std::memcpy(id.id, expected->bytes, sizeof id.id);
  DataFileReader dataFile;
  const HRESULT hr = dataFile.Open(std::make_unique<BorrowedDataFile>(file), expected != nullptr ? &id : nullptr);
  if (FAILED(hr)) return hr;
  chunks->reserve(dataFile.index().size());
  for (const DataFileIndexEntry& entry : dataFile.index()) {
    // The chunks of one frame are one place: the frame's stored bytes.
    if (!chunks->empty() && chunks->back().offset == entry.offset) continue;
    // Comparing with the last place alone is enough, because AppendFrame adds a frame's entries
    // side by side: entries at offsets 4096, 4096 and 9000 give two places.
    chunks->push_back(FramePlace(dataFile.id(), entry));
  }
  return S_OK;
}

// True when the stored bytes are exactly one chunk's own bytes, so that the chunk's content hash
// also holds for what lies in the file. Entries of a version 1 file pass, as Open gives them equal
// lengths and codec 0.
bool IsWholeChunkFrame(const DataFileIndexEntry& entry) {
  return entry.codec == static_cast<uint8_t>(Codec::kStored) && entry.frameOffset == 0 &&
         entry.frameLength == entry.length && entry.storedLength == entry.length;
}

ChunkPlace FramePlace(const DataFileRef& dataFile, const DataFileIndexEntry& entry) {
  ChunkPlace place;
  place.offset = entry.offset;
  place.length = entry.storedLength;
  if (IsWholeChunkFrame(entry)) {
    std::memcpy(place.hash, entry.hash, sizeof place.hash);
    return place;
  }
  // A frame's stored bytes have no hash of their own: what names them is
  // where they lie, and they are checked once decompressed.
  place.hashed = false;
  // Two 8-byte fields after 16 bytes leave no padding, so the hash depends on these values alone.
  struct {
    uint8_t dataFile[16];
    uint64_t offset;
    uint64_t storedLength;
  } key = {};
  std::memcpy(key.dataFile, dataFile.id, sizeof key.dataFile);
  key.offset = entry.offset;
  key.storedLength = entry.storedLength;
  const Hash128 h = HashContent(&key, sizeof key);
  std::memcpy(place.hash, h.bytes, sizeof place.hash);
  return place;
}

bool FrameFieldsValid(uint64_t offset, uint32_t storedLength, uint32_t length, uint32_t frameOffset,
                      uint32_t frameLength, uint8_t codec, uint64_t dataEnd) {
  if (length == 0 || length > kChunkSize || storedLength == 0 || storedLength > kMaxFrameLength) return false;
  // frameOffset is held to frameLength before the unsigned subtraction, which could otherwise
  // wrap. In a frame of 100 bytes, a chunk at 60 may have 40 bytes and not 41.
  if (frameLength > kMaxFrameLength || frameOffset > frameLength || frameLength - frameOffset < length) return false;
  if (!IsKnownCodec(codec)) return false;
  if (codec == static_cast<uint8_t>(Codec::kStored) && storedLength != frameLength) return false;
  // Subtracting from dataEnd avoids the sum offset + storedLength, which could overflow for a huge
  // offset. With dataEnd 1000, a frame at 900 may store at most 100 bytes.
  return offset >= sizeof(DataFileHeader) && offset <= dataEnd && dataEnd - offset >= storedLength;
}

bool ChunkHashMatches(const void* data, size_t size, const uint8_t hash[16]) {
  const Hash128 actual = HashContent(data, size);
  return std::memcmp(actual.bytes, hash, sizeof actual.bytes) == 0;
}

HRESULT DataFileReader::Open(const WideString& path, const DataFileRef* expected) {
  File file;
  const HRESULT hr = File::OpenRead(path, &file);
  if (FAILED(hr)) return hr;
  return Open(std::make_unique<LocalDataFile>(std::move(file)), expected);
}

// Takes over `bytes`. With `expected` null the id is whatever the index hashes to; otherwise the
// two must agree, unless the file checks each chunk itself. A failed read comes back as
// kFileCorrupt, while a failed Size keeps its own code.
HRESULT DataFileReader::Open(std::unique_ptr<DataFileBytes> bytes, const DataFileRef* expected) {
  bytes_ = std::move(bytes);
  uint64_t size = 0;
  HRESULT hr = bytes_->Size(&size);
  if (FAILED(hr)) return hr;
  // Keeps size - sizeof footer from wrapping and the header and footer from overlapping; an empty
  // file ends here.
  if (size < sizeof(DataFileHeader) + sizeof(DataFileFooter)) return kFileCorrupt;
  DataFileHeader header;
  DataFileFooter footer;
  if (FAILED(hr = bytes_->ReadAt(0, &header, sizeof header))) return kFileCorrupt;
  if (FAILED(hr = bytes_->ReadAt(size - sizeof footer, &footer, sizeof footer))) return kFileCorrupt;
  if (std::memcmp(header.magic, kDataFileMagic, 8) != 0 ||
      (header.version != kDataFileVersion && header.version != kDataFileVersion1) ||
      header.headerSize != sizeof(DataFileHeader) ||
      header.checksum != Checksum(&header, offsetof(DataFileHeader, checksum))) {
    return kFileCorrupt;
  }
  if (std::memcmp(footer.magic, kDataFileIndexMagic, 8) != 0 ||
      footer.checksum != Checksum(&footer, offsetof(DataFileFooter, checksum))) {
    return kFileCorrupt;
  }
  const uint64_t indexArea = size - sizeof(DataFileFooter);
  const bool v1 = header.version == kDataFileVersion1;
  const uint64_t entrySize = v1 ? sizeof(DataFileIndexEntryV1) : sizeof(DataFileIndexEntry);
  // The index must fill the space up to the footer exactly: were entries 48 bytes, 480 bytes would
  // need a count of 10, and 490 would be refused. Dividing rather than multiplying the count keeps
  // a huge one from overflowing, and so bounds the buffer below by the file's size.
  if (footer.indexOffset < sizeof(DataFileHeader) || footer.indexOffset > indexArea ||
      footer.count != (indexArea - footer.indexOffset) / entrySize ||
      (indexArea - footer.indexOffset) % entrySize != 0) {
    return kFileCorrupt;
  }
  dataEnd_ = footer.indexOffset;
  // Its chunks are checked one by one as they are read, and the reader
  // knows the file by the image's name for it.
  if (expected != nullptr && bytes_->ChecksEachChunk()) {
    id_ = *expected;
    indexRead_ = false;
    return S_OK;
  }
  // The identity is the hash of the index as the file holds it.
  std::vector<uint8_t> raw(static_cast<size_t>(footer.count * entrySize));
  if (footer.count > 0 && FAILED(bytes_->ReadAt(footer.indexOffset, raw.data(), raw.size()))) return kFileCorrupt;
  if (Checksum(raw.data(), raw.size()) != footer.indexChecksum) return kFileCorrupt;
  // Hashed before version 1 entries are widened below; the widened form would give such a file an
  // id other than its own.
  const Hash128 identity = HashContent(raw.data(), raw.size());
  index_.resize(footer.count);
  for (size_t i = 0; i < index_.size(); ++i) {
    DataFileIndexEntry& entry = index_[i];
    if (v1) {
      DataFileIndexEntryV1 old;
      std::memcpy(&old, raw.data() + i * entrySize, sizeof old);
      // Zeroing makes the codec kStored and the frame offset 0, so each old chunk becomes an
      // uncompressed frame of its own.
      entry = {};
      std::memcpy(entry.hash, old.hash, sizeof entry.hash);
      entry.offset = old.offset;
      entry.storedLength = old.length;
      entry.length = old.length;
      entry.frameLength = old.length;
    } else {
      std::memcpy(&entry, raw.data() + i * entrySize, sizeof entry);
      if (entry.reserved != 0 || entry.reserved2[0] != 0 || entry.reserved2[1] != 0 || entry.reserved2[2] != 0) {
        return kFileCorrupt;
      }
    }
    if (!FrameFieldsValid(entry.offset, entry.storedLength, entry.length, entry.frameOffset, entry.frameLength,
                          entry.codec, footer.indexOffset)) {
      return kFileCorrupt;
    }
  }
  std::memcpy(id_.id, identity.bytes, sizeof id_.id);
  if (expected != nullptr && std::memcmp(expected->id, id_.id, sizeof id_.id) != 0) {
    return kFileCorrupt;
  }
  indexRead_ = true;
  return S_OK;
}

// An unfinished file is removed here; a finished one stays, since Complete has cleared
// temporaryPath_.
DataFileWriter::~DataFileWriter() { Discard(); }

HRESULT DataFileWriter::Create(const WideString& dataFolder) {
  folder_ = dataFolder;
  HRESULT hr = MakeDirectory(folder_);
  if (FAILED(hr)) return hr;
  // Made in the final folder, so that Complete only has to rename it there.
  temporaryPath_ = JoinPath(folder_, TemporaryName(Ascii("new")));
  if (FAILED(hr = File::CreateNew(temporaryPath_, &file_))) return hr;
  DataFileHeader header = {};
  std::memcpy(header.magic, kDataFileMagic, 8);
  header.version = kDataFileVersion;
  header.headerSize = sizeof(DataFileHeader);
  header.checksum = Checksum(&header, offsetof(DataFileHeader, checksum));
  buffer_ = std::make_unique_for_overwrite<uint8_t[]>(kWriteBuffer);
  std::memcpy(buffer_.get(), &header, sizeof header);
  // The header waits in the buffer like a frame, which puts the first frame's offset just past it.
  bufferFill_ = sizeof header;
  return S_OK;
}

HRESULT DataFileWriter::Failed(HRESULT hr) {
  if (FAILED(hr) && SUCCEEDED(failure_)) failure_ = hr;
  return hr;
}

HRESULT DataFileWriter::Flush() {
  if (bufferFill_ == 0) return S_OK;
  const HRESULT hr = file_.Write(buffer_.get(), bufferFill_);
  if (FAILED(hr)) return Failed(hr);
  flushedEnd_ += bufferFill_;
  bufferFill_ = 0;
  WroteUpTo(flushedEnd_);
  return S_OK;
}

// The data goes to the disk while the build goes on, on the store's data
// thread: each step is started as soon as it is written, and the step before
// it is waited for, so that the commit's sync finds at most two steps left.
void DataFileWriter::WroteUpTo(uint64_t end) {
  // With a step of 8 MiB, reaching 8 MiB starts 0 to 8; reaching 17 then starts 8 to 17 and waits
  // for 0 to 8. Durability does not rest on this: Sync in Complete sees to it.
  if (end - writebackStarted_ < kWritebackStep) return;
  file_.StartWriteback(writebackStarted_, end - writebackStarted_);
  if (writebackStarted_ > writebackWaited_) {
    file_.WaitWriteback(writebackWaited_, writebackStarted_ - writebackWaited_);
  }
  writebackWaited_ = writebackStarted_;
  writebackStarted_ = end;
}

// Copies or writes `data` before it returns. The caller fills in the entries except for offset and
// storedLength, which are set here, the same for each chunk of the frame.
HRESULT DataFileWriter::AppendFrame(const void* data, uint32_t size, const DataFileIndexEntry* chunks, size_t count,
                                    uint64_t* offset) {
  if (FAILED(failure_)) return failure_;
  if (finished_) return kInvalidState;
  HRESULT hr;
  // A direct write also needs the buffer emptied first: its bytes would otherwise land in the file
  // ahead of earlier frames, and the recorded offsets would be wrong.
  if (bufferFill_ + size > kWriteBuffer || size >= kDirectWrite) {
    if (FAILED(hr = Flush())) return hr;
  }
  *offset = flushedEnd_ + bufferFill_;
  if (size >= kDirectWrite) {
    if (FAILED(hr = file_.Write(data, size))) return Failed(hr);
    flushedEnd_ += size;
    WroteUpTo(flushedEnd_);
  } else {
    std::memcpy(buffer_.get() + bufferFill_, data, size);
    bufferFill_ += size;
  }
  for (size_t i = 0; i < count; ++i) {
    DataFileIndexEntry entry = chunks[i];
    entry.offset = *offset;
    entry.storedLength = size;
    index_.push_back(entry);
  }
  return S_OK;
}

// Serves frames that may still be in the buffer. The buffer is flushed whole and no frame is
// split, so a read within one frame lies on one side of flushedEnd_. With flushedEnd_ 1000 and 200
// bytes buffered, 50 bytes at 1150 are served and 51 refused.
HRESULT DataFileWriter::ReadAt(uint64_t offset, void* buffer, size_t size) const {
  if (offset >= flushedEnd_) {
    const uint64_t at = offset - flushedEnd_;
    if (at > bufferFill_ || bufferFill_ - at < size) return kFileCorrupt;
    std::memcpy(buffer, buffer_.get() + at, size);
    return S_OK;
  }
  return file_.ReadAt(offset, buffer, size);
}

// May be called again after success and gives the same id. With no file open or no chunk added it
// succeeds with *written false, and *id is left alone.
HRESULT DataFileWriter::Finish(DataFileRef* id, bool* written) {
  *written = false;
  if (FAILED(failure_)) return failure_;
  if (!finished_) {
    if (!file_.IsOpen()) return S_OK;
    if (index_.empty()) {
      Discard();
      return S_OK;
    }
    if (const HRESULT hr = Complete(); FAILED(hr)) return Failed(hr);
    finished_ = true;
  }
  *id = id_;
  *written = true;
  return S_OK;
}

// The index, the footer, the sync, the final name and the folder's sync.
HRESULT DataFileWriter::Complete() {
  // After the flush, flushedEnd_ is the end of the last frame, which is where the index begins.
  HRESULT hr = Flush();
  if (FAILED(hr)) return hr;
  DataFileFooter footer = {};
  std::memcpy(footer.magic, kDataFileIndexMagic, 8);
  footer.indexOffset = flushedEnd_;
  footer.count = index_.size();
  footer.indexChecksum = Checksum(index_.data(), index_.size() * sizeof(DataFileIndexEntry));
  footer.checksum = Checksum(&footer, offsetof(DataFileFooter, checksum));
  if (FAILED(hr = file_.Write(index_.data(), index_.size() * sizeof(DataFileIndexEntry)))) return hr;
  if (FAILED(hr = file_.Write(&footer, sizeof footer))) return hr;
  // Synced before the rename, so that the final name does not appear on a file whose contents may
  // still be lost.
  if (FAILED(hr = file_.Sync())) return hr;
  file_.Close();
  id_ = IdOfIndex(index_);
  // The name comes from the index, so a file already there under it has the same index and can be
  // replaced.
  if (FAILED(hr = ReplaceFile(temporaryPath_, JoinPath(folder_, DataFileName(id_))))) return hr;
  // Named now: the temporary is gone. A named file is left to gc, also when
  // the folder's sync fails: a writer of the same chunks may have made it.
  temporaryPath_.clear();
  return SyncDirectory(folder_);
}

// Can be called repeatedly, and before Create. Once the file has its final name, this only closes.
void DataFileWriter::Discard() {
  file_.Close();
  if (!temporaryPath_.empty()) RemoveFile(temporaryPath_);
  temporaryPath_.clear();
}

}  // namespace zarnfs
