// The parsed, checked content of one image file, shared by the reader API and
// by the writer when it starts from a base image.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "format.h"
#include "lease.h"
#include "pack.h"
#include "zarnfs/reader.h"

namespace zarnfs {

// Hidden on Linux, where a nested class would take the visibility of
// ImageReader: only ImageReader itself leaves the library.
#if defined(_WIN32)
class ImageReader::Impl {
#else
class __attribute__((visibility("hidden"))) ImageReader::Impl {
#endif
 public:
  // Reads and checks `directory\name` and, with `openPacks`, opens and
  // checks the data files it uses, from `source` when given.
  HRESULT Load(const WideString& directory, const WideString& name, bool openPacks = true,
               std::shared_ptr<const DataFileSource> source = nullptr);
  // Holds a lease on the data files this image uses until destroyed, so that
  // gc frees none of them while this reader is open.
  void TakeLease();

  const WideString& directory() const { return directory_; }
  const WideString& name() const { return name_; }
  const std::vector<PackRef>& packs() const { return packs_; }
  const std::vector<ChunkRef>& chunks() const { return chunks_; }
  const std::vector<ExtentRef>& extents() const { return extents_; }
  const std::vector<StreamRef>& streams() const { return streams_; }
  const std::vector<RecordRef>& records() const { return records_; }
  const std::vector<EntryRef>& entries() const { return entries_; }
  const std::vector<WideString>& entryNames() const { return entryNames_; }
  const std::vector<WideString>& streamNames() const { return streamNames_; }
  const std::vector<WideString>& lineage() const { return lineage_; }
  std::vector<uint8_t> Blob(const BlobRef& ref) const;
  std::vector<uint8_t> SecurityOf(const RecordRef& record) const;

  HRESULT FindChild(uint32_t directory, WideStringView name, uint32_t* record) const;
  HRESULT FindStream(uint32_t record, WideStringView name, const StreamRef** stream) const;
  // Reads a stream of `record` (named in the log line of a damaged chunk).
  // Every chunk is checked against its content hash the first time any of
  // its bytes are read; 0x80070570 when it does not match.
  HRESULT ReadExtents(uint32_t record, uint32_t firstExtent, uint32_t extentCount, uint64_t size,
                      uint64_t offset, void* buffer, size_t length, size_t* bytesRead) const;
  // Reads a whole chunk and checks it, whether or not it was checked before.
  HRESULT ReadChunk(uint32_t chunk, void* buffer) const;
  // The path of a record from the root, '\'-joined (one of its names).
  WideString PathOf(uint32_t record) const;

 private:
  HRESULT ParseHeader(uint64_t fileSize);
  HRESULT LoadSections(const File& file);
  HRESULT CheckBlobs() const;
  HRESULT CheckChunksAndExtents() const;
  HRESULT CheckStreamExtents(uint32_t first, uint32_t count, uint64_t size) const;
  HRESULT CheckRecords();
  HRESULT CheckTree();
  HRESULT OpenPacks(const DataFileSource& source);
  bool BlobFits(const BlobRef& ref, size_t unitSize) const;
  HRESULT ReadChunkPart(uint32_t record, uint32_t chunk, uint64_t at, uint8_t* out, size_t n) const;
  HRESULT CheckChunk(uint32_t record, uint32_t chunk, const uint8_t* bytes) const;
  bool IsChecked(uint32_t chunk) const;
  void MarkChecked(uint32_t chunk) const;
  void LogDamage(uint32_t record, uint32_t chunk, const char* what) const;
  bool InOrder(WideStringView previous, WideStringView next) const;
  WideString NameAt(const BlobRef& ref) const;

  WideString directory_;
  WideString name_;
  ImageHeader header_ = {};
  std::vector<PackRef> packs_;
  std::vector<ChunkRef> chunks_;
  std::vector<ExtentRef> extents_;
  std::vector<StreamRef> streams_;
  std::vector<BlobRef> security_;
  std::vector<RecordRef> records_;
  std::vector<EntryRef> entries_;
  std::vector<BlobRef> lineageRefs_;
  std::vector<uint8_t> blobs_;
  std::vector<WideString> entryNames_;
  std::vector<WideString> streamNames_;
  std::vector<WideString> lineage_;
  std::vector<std::unique_ptr<PackReader>> packFiles_;
  // One bit per chunk, set once its bytes matched its hash: a chunk is
  // checked once however often it is read, and readers on many threads
  // look the bits up without a lock.
  std::unique_ptr<std::atomic<uint64_t>[]> checked_;
  std::unique_ptr<Lease> lease_;
};

}  // namespace zarnfs
