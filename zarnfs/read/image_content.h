// The content of one image file, shared by the reader API, by gc and by the
// writer when it starts from a base image.
//
// Its sections come from the source of its format version (section_source.h:
// version 1 read and checked whole at open, versions 2 and 3 by blocks, each
// read and checked against its hash on first use and kept), and its chunks
// through the one fetch (chunk_fetch.h). Every accessor checks what it returns
// (references in range, names valid and ordered, a directory reached only
// from its parent), so no unchecked byte and no bad reference leaves it. Every
// const member may be called from several threads at once; the accessors are
// those of an image that Load opened.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "zarnfs/data/data_file.h"
#include "zarnfs/data/lease.h"
#include "zarnfs/format/errors.h"
#include "zarnfs/format/format.h"
#include "zarnfs/read/chunk_fetch.h"
#include "zarnfs/read/section_source.h"
#include "zarnfs/reader.h"

namespace zarnfs {

// A named stream of a record, its name read and checked.
struct StreamEntry {
  StreamRef ref;
  WideString name;
};

// Hidden on Linux, where a nested class would take the visibility of
// ImageReader: only ImageReader itself leaves the library.
#if defined(_WIN32)
class ImageReader::Impl {
#else
class __attribute__((visibility("hidden"))) ImageReader::Impl {
#endif
 public:
  Impl() = default;
  ~Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Reads `folder\name` and checks what open checks, with its data files
  // from `source` when given. Without `openDataFiles` only the data files that
  // hold metadata are opened.
  HRESULT Load(const WideString& folder, const WideString& name, bool openDataFiles = true,
               std::shared_ptr<const DataFileSource> source = nullptr);
  // Holds a lease on the data files this image uses until destroyed, so that
  // gc frees none of them while this reader is open.
  void TakeLease();

  // The image folder.
  const WideString& directory() const { return folder_; }
  const WideString& name() const { return name_; }
  uint32_t version() const { return sections_ != nullptr ? sections_->version() : 0; }
  uint32_t flags() const { return sections_->flags(); }
  uint64_t Count(Section section) const { return sections_->Count(section); }
  uint32_t ElementSize(Section section) const { return sections_->ElementSize(section); }
  uint32_t RecordCount() const { return static_cast<uint32_t>(Count(kSectionRecords)); }
  const std::vector<DataFileRef>& dataFiles() const { return sections_->dataFiles(); }
  // Data file `i` of the data file table as opened (checked) by Load, or null.
  const DataFileReader* OpenedDataFile(size_t i) const { return fetch_.DataFile(i); }
  const std::vector<WideString>& lineage() const { return lineage_; }
  // Versions 2 and 3: where the metadata blocks are (each a chunk of a data
  // file); version 1 has none.
  const std::vector<ChunkRef>& blocks() const { return sections_->blocks(); }
  const SectionBlocks& sectionBlocks(Section section) const { return sections_->sectionBlocks(section); }

  // A record, checked on its own: every reference it holds in range.
  HRESULT Record(uint32_t id, RecordRef* record) const;
  // A chunk reference inside its data file (which must be open), or only
  // the reference (`inData` false: gc, which does not open data files).
  HRESULT Chunk(uint32_t index, ChunkRef* chunk, bool inData = true) const;
  HRESULT Name(const BlobRef& ref, WideString* name) const;
  // The record's buffers, each checked as the writer checks them.
  HRESULT SecurityOf(const RecordRef& record, std::vector<uint8_t>* bytes) const;
  HRESULT SecuritySize(const RecordRef& record, uint32_t* size) const;
  HRESULT ReparseOf(const RecordRef& record, std::vector<uint8_t>* bytes) const;
  HRESULT EaOf(const RecordRef& record, std::vector<uint8_t>* bytes) const;
  // Version 3: the record's reference into the heap for its Linux metadata
  // (inside the heap; empty when it has none), and the metadata, checked.
  HRESULT LinuxRef(uint32_t record, BlobRef* ref) const;
  HRESULT LinuxOf(uint32_t record, std::vector<uint8_t>* bytes) const;

  // The names of a directory, in order. The whole range is checked on its
  // first use (names valid and strictly ascending, records in range); each
  // directory child is checked to name this directory as its parent.
  // `count` names from the `first` on (kNone: all).
  HRESULT Children(uint32_t directory, uint32_t first, uint32_t count,
                   std::vector<DirectoryEntry>* entries) const;
  HRESULT FindChild(uint32_t directory, WideStringView name, uint32_t* record) const;
  HRESULT Streams(const RecordRef& record, std::vector<StreamEntry>* streams) const;
  HRESULT FindStream(uint32_t record, WideStringView name, StreamRef* stream) const;
  // Reads a stream of `record` (named in the log line of a damaged chunk).
  // Every chunk is checked against its content hash the first time any of
  // its bytes are read; 0x80070570 when it does not match.
  HRESULT ReadExtents(uint32_t record, uint32_t firstExtent, uint32_t extentCount, uint64_t size,
                      uint64_t offset, void* buffer, size_t length, size_t* bytesRead) const;
  // The bytes the data extents of a stream take: its zero extents take none.
  HRESULT StoredBytes(uint32_t firstExtent, uint32_t extentCount, uint64_t size, uint64_t* stored) const;
  // From `offset` on, where the first data (`hole` false) or the first zero
  // extent (`hole` true) of a stream begins, its end counting as a hole;
  // ERROR_HANDLE_EOF for an offset at or past the end, or when no data follows.
  HRESULT SeekExtents(uint32_t firstExtent, uint32_t extentCount, uint64_t size, uint64_t offset, bool hole,
                      uint64_t* found) const;
  // Reads a whole chunk and checks it, whether or not it was checked before;
  // a damaged one is logged as a chunk of `record`.
  HRESULT ReadChunk(uint32_t record, uint32_t chunk, void* buffer) const;
  // The path of a record from the root, '\\'-joined (one of its names).
  WideString PathOf(uint32_t record) const;
  // Reads every metadata block again and checks its hash (version 1: none).
  HRESULT VerifyBlocks() const;

  // Raw checked bytes of a section (versions 2 and 3: through its blocks).
  HRESULT ReadBytes(Section section, uint64_t offset, size_t size, void* out) const {
    return sections_->ReadBytes(section, offset, size, out);
  }
  template <typename T>
  HRESULT Element(Section section, uint64_t index, T* out) const {
    if (index >= Count(section)) return kFileCorrupt;
    return ReadBytes(section, index * sizeof(T), sizeof(T), out);
  }

 private:
  HRESULT OpenDataFiles(const DataFileSource& source, bool all);
  HRESULT LoadLineage();
  // The extent of a stream that holds `offset`, found by halving; the
  // stream's first and last extents are checked to span it.
  HRESULT FindExtent(uint32_t firstExtent, uint32_t extentCount, uint64_t size, uint64_t offset,
                     uint32_t* index, ExtentRef* extent) const;
  // Whether `extent` is a well-formed piece of a stream of `size` bytes that
  // starts where the one before it ended.
  bool ExtentFollows(const ExtentRef& extent, uint64_t expected, uint64_t size) const;
  bool InOrder(WideStringView previous, WideStringView next) const { return NamesInOrder(flags(), previous, next); }
  bool BlobFits(const BlobRef& ref, size_t unitSize) const { return sections_->BlobFits(ref, unitSize); }
  HRESULT CheckDirectory(uint32_t directory, const RecordRef& record) const;
  HRESULT ChildAt(uint32_t directory, uint32_t entry, uint32_t* record) const;
  HRESULT BufferOf(const BlobRef& ref, std::vector<uint8_t>* bytes) const;
  HRESULT ReadChunkPart(uint32_t record, uint32_t index, const ChunkRef& chunk, uint64_t at, uint8_t* out,
                        size_t n) const;
  HRESULT FetchData(uint32_t record, uint32_t index, const ChunkRef& chunk, uint8_t* whole) const;
  bool IsChecked(uint32_t chunk) const;
  void MarkChecked(uint32_t chunk) const;
  void LogDamage(uint32_t record, uint32_t index, const ChunkRef& chunk, const char* what) const;

  WideString folder_;
  WideString name_;
  // The data files, opened by Load after the sections and read by them:
  // declared first, so that they outlive the sections.
  ChunkFetch fetch_;
  std::unique_ptr<SectionSource> sections_;
  std::vector<WideString> lineage_;
  // One bit per chunk, set once its bytes matched its hash: a chunk is
  // checked once however often it is read, and readers on many threads
  // look the bits up without a lock.
  std::unique_ptr<std::atomic<uint64_t>[]> checked_;
  std::unique_ptr<Lease> lease_;
};

}  // namespace zarnfs
