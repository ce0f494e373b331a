// Data files: the chunks the images of one directory share, in the data
// folder beside them (ZARNFS_DATA_FOLDER). A data file is written once, under a temporary
// name, and renamed to the hex form of its identity (the XXH3-128 of its
// index) when complete; after that only gc touches it.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "zarnfs/io/file.h"
#include "zarnfs/format/format.h"
#include "zarnfs/format/hash.h"
#include "zarnfs/reader.h"

namespace zarnfs {

// Makes elements without clearing them: an index read from a file is
// overwritten whole, so its memory is written once, not twice.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) {}
  template <class U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// A data file's index, in the order written.
using DataFileIndex = std::vector<DataFileIndexEntry, UninitializedAllocator<DataFileIndexEntry>>;

WideString DataFolderOf(const WideString& directory);
WideString DataFileName(const DataFileRef& id);
bool ParseDataFileName(WideStringView name, DataFileRef* id);
bool IsTemporaryName(WideStringView name, uint32_t* processId);
WideString TemporaryName(WideStringView base);
// `bytes` bytes that differ between calls and processes, in hex: for names only.
WideString RandomHex(size_t bytes);

// Whether a data file entry (or chunk entry) holds sound frame fields: the
// chunk inside its frame, the frame at most kMaxFrameLength bytes, a known
// codec (stored frames as long stored as not), the stored bytes inside the
// chunk area, which ends at `dataEnd`.
bool FrameFieldsValid(uint64_t offset, uint32_t storedLength, uint32_t length, uint32_t frameOffset,
                      uint32_t frameLength, uint8_t codec, uint64_t dataEnd);
// Whether the entry's frame is the chunk itself, stored as it is.
bool IsWholeChunkFrame(const DataFileIndexEntry& entry);
// The place of the entry's frame in data file `dataFile`: a frame that is
// one chunk stored as it is goes by the chunk's hash; any other has no hash
// of its own (hashed false) and a key made of where it lies.
ChunkPlace FramePlace(const DataFileRef& dataFile, const DataFileIndexEntry& entry);

// The data files of one directory, as a reader's source.
class LocalDataFiles : public DataFileSource {
 public:
  explicit LocalDataFiles(WideString directory) : directory_(std::move(directory)) {}
  HRESULT Open(const DataFileId& id, std::unique_ptr<DataFileBytes>* file) const override;

 private:
  WideString directory_;
};

// A complete data file, checked when opened: header, footer, index checksum,
// identity, and every index entry inside the chunk area. A file whose bytes
// check each chunk (DataFileBytes::ChecksEachChunk), opened as the expected
// one, has its header and footer checked and its index left unread.
class DataFileReader {
 public:
  // kFileNotFound when missing; kFileCorrupt when damaged or not the expected one
  // (when `expected` is given).
  HRESULT Open(const WideString& path, const DataFileRef* expected);
  HRESULT Open(std::unique_ptr<DataFileBytes> bytes, const DataFileRef* expected);
  const DataFileRef& id() const { return id_; }
  uint64_t dataEnd() const { return dataEnd_; }
  // Whether index() is the file's index (else it is empty: left unread).
  bool indexRead() const { return indexRead_; }
  const DataFileIndex& index() const { return index_; }
  // The index, taken out: the reader has none left.
  DataFileIndex TakeIndex() { return std::move(index_); }
  HRESULT ReadAt(uint64_t offset, void* buffer, size_t size) const {
    return bytes_->ReadAt(offset, buffer, size);
  }
  HRESULT ReadChunk(const ChunkPlace& chunk, uint64_t offset, void* buffer, size_t size) const {
    return bytes_->ReadChunk(chunk, offset, buffer, size);
  }
  void Refused(const ChunkPlace& frame) const { bytes_->Refused(frame); }

 private:
  std::unique_ptr<DataFileBytes> bytes_;
  DataFileRef id_ = {};
  uint64_t dataEnd_ = 0;
  bool indexRead_ = false;
  DataFileIndex index_;
};

// The data file one image build appends its new chunks to. Appends are
// buffered into large writes.
//
// The first failure to write, sync or name the file is the writer's for
// good: every later Append and Finish returns it. What a failed write left
// in the file is not known, nor whether a failed sync lost written pages
// (a sync tried again may succeed without them), so the file is never
// completed after one; the build that owns it fails and is built again.
class DataFileWriter {
 public:
  ~DataFileWriter();
  HRESULT Create(const WideString& dataFolder);
  // Appends one frame's stored bytes and an index entry for each of its
  // `count` chunks (their offset and storedLength are set here). kInvalidState
  // once the file is finished.
  HRESULT AppendFrame(const void* data, uint32_t size, const DataFileIndexEntry* chunks, size_t count,
                      uint64_t* offset);
  // Reads back a frame appended before (to confirm identical content).
  HRESULT ReadAt(uint64_t offset, void* buffer, size_t size) const;
  // Writes the index and footer, makes the file durable and gives it its
  // final name, durably. Without chunks there is no file and `*written` is
  // false. Once it succeeded, it gives the same again.
  HRESULT Finish(DataFileRef* id, bool* written);
  // Removes the temporary file of an unfinished build.
  void Discard();

 private:
  HRESULT Flush();
  HRESULT Complete();
  HRESULT Failed(HRESULT hr);
  void WroteUpTo(uint64_t end);

  WideString folder_;
  WideString temporaryPath_;
  File file_;
  std::unique_ptr<uint8_t[]> buffer_;  // kWriteBuffer bytes, not cleared when made
  size_t bufferFill_ = 0;
  uint64_t flushedEnd_ = 0;
  uint64_t writebackStarted_ = 0;
  uint64_t writebackWaited_ = 0;
  DataFileIndex index_;
  HRESULT failure_ = S_OK;
  DataFileRef id_ = {};
  bool finished_ = false;
};

}  // namespace zarnfs
