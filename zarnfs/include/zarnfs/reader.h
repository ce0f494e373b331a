// Reading ZARNFS images: the C++ interface for the mount, the command line and
// the tests.
//
// An ImageReader is made by ImageReader::Open, which checks the image's header
// and tables and its data files; a damaged one gives a failed HRESULT and no
// reader. Every call then checks what it hands out before it does (each block
// of metadata against its hash on first use, every reference, name and the
// shape of the tree along the way), so a corrupt or hostile part of an image
// gives ERROR_FILE_CORRUPT when it is used, never its bytes. Images of the
// first format version are checked whole at Open, as before. Every const
// member may be called from any number of threads at once. Data reads are
// positional and re-check every offset they use. The failures named below are
// the HRESULT_FROM_WIN32 forms of those errors.
//
// Entries are named by record ids: 0 is the root; hard links of one file share
// one id. Ids are dense (0 .. RecordCount()-1) and stable for the image file,
// so a mount can derive inode numbers from them; an image extended in place
// may hold ids that no entry names.
//
// Paths are names joined by '\' or '/', without a leading separator; the empty
// path is the root. Names are kept as written; names that differ only in case
// are distinct entries (as NTFS holds POSIX-namespace names). A name finds
// the entry of exactly that name, else the one entry whose name equals it
// without regard to case (FORMAT.md, Names).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zarnfs/zarnfs.h"

// Strings of UTF-16 code units, as the project's platform/wide.h declares them
// too (the same types, so both headers may be seen together).
using WideString = std::basic_string<WCHAR>;
using WideStringView = std::basic_string_view<WCHAR>;

namespace zarnfs {

// Everything the record of one entry holds but its buffers and streams.
struct EntryInfo {
  uint32_t recordId = 0;
  uint32_t attributes = 0;  // FILE_ATTRIBUTE_* bits as written
  uint32_t linkCount = 0;   // names of this record in the image; 1 for a directory
  bool isDirectory = false;  // FILE_ATTRIBUTE_DIRECTORY is set
  uint64_t size = 0;         // bytes of the unnamed data stream
  int64_t creationTime = 0;  // FILETIME values
  int64_t lastWriteTime = 0;
  int64_t changeTime = 0;
  int64_t lastAccessTime = 0;
  uint32_t securityDescriptorSize = 0;
  uint32_t reparseDataSize = 0;
  uint32_t eaBufferSize = 0;
  uint32_t reparseTag = 0;  // 0 without reparse data
  uint32_t streamCount = 0;  // named streams
  uint32_t childCount = 0;   // entries of a directory
  uint32_t linuxMetadataSize = 0;  // 0 when the entry has no Linux metadata
};

struct DirectoryEntry {
  WideString name;  // as written, case kept
  uint32_t recordId = 0;
};

struct NamedStreamInfo {
  WideString name;  // without the leading ':' and without ":$DATA"
  uint64_t size = 0;
};

// Totals of one image, for `pelorin info`.
struct ImageSummary {
  uint64_t entries = 0;         // names (directory entries) plus the root
  uint64_t records = 0;         // distinct records (files and directories)
  uint64_t logicalBytes = 0;    // sizes of all streams of all records
  uint64_t storedBytes = 0;     // bytes of distinct data chunks the image uses
  uint64_t zeroBytes = 0;       // bytes held as zero runs, which take no space
  uint64_t sharedBytes = 0;     // of storedBytes, chunks another image of the directory uses too
  uint64_t uniqueBytes = 0;     // of storedBytes, chunks only this image uses
  uint64_t compressedBytes = 0; // what the frames of those chunks take in the data files, each frame once
  std::vector<WideString> baseImages;  // the image it was made from first, then that one's base, ...
};

// The identity of a data file: the XXH3-128 of its index, as the image's table
// of data files holds it.
struct DataFileId {
  uint8_t bytes[16] = {};
};

// One frame of a data file (the stored bytes of one or more chunks): where
// it lies and, when `hashed`, the XXH3-128 of those bytes (a frame that is
// one chunk stored as it is). Other frames are checked by the reader once
// decompressed; their `hash` is a key that names them (their data file and
// place), for a cache.
struct ChunkPlace {
  uint64_t offset = 0;
  uint32_t length = 0;
  uint8_t hash[16] = {};
  bool hashed = true;
};

// The bytes of one data file as a reader sees them. Every member may be
// called from several threads at once.
class ZARNFS_API DataFileBytes {
 public:
  virtual ~DataFileBytes();
  virtual HRESULT Size(uint64_t* size) const = 0;
  // Exactly `size` bytes at `offset`, or a failure.
  virtual HRESULT ReadAt(uint64_t offset, void* buffer, size_t size) const = 0;
  // `size` bytes at `offset` inside `chunk`. A source that fetches whole
  // frames checks each hashed one by its hash first; this one reads the range.
  virtual HRESULT ReadChunk(const ChunkPlace& chunk, uint64_t offset, void* buffer,
                            size_t size) const;
  // The reader found the bytes of `frame` (one that is not `hashed`) damaged:
  // they did not decompress, or a chunk of them does not match its hash. A
  // source that keeps copies drops its own, so that the next read fetches
  // the frame again. This one keeps none.
  virtual void Refused(const ChunkPlace& frame) const;
  // Whether every chunk this source serves is checked against the image's
  // own hash of it before a reader uses it (the source checks stored frames
  // as it fetches them; the reader checks what it decompresses). A reader
  // opens such a file by its header and footer and leaves its index unread:
  // the index's checksum and identity would add nothing to those checks, and
  // a source that fetches lazily would fetch it whole. This one is not.
  virtual bool ChecksEachChunk() const;
};

// Where a reader finds the data files of an image, by id. The default is the
// image's own directory (DIR/zarnfs.data/<id>.zpk).
class ZARNFS_API DataFileSource {
 public:
  virtual ~DataFileSource();
  // 0x80070002 when there is no such data file.
  virtual HRESULT Open(const DataFileId& id, std::unique_ptr<DataFileBytes>* file) const = 0;
};

// The path of data file `id` of the images in `directory`.
ZARNFS_API WideString DataFilePath(WideStringView directory, const DataFileId& id);
// The frames of a data file as its index lists them (one place for the
// chunks of one frame), in the order of the file, once the file is checked
// as a reader checks it (and found to be data file `expected`, when given).
// For a source that fetches many frames at once.
ZARNFS_API HRESULT ListDataFileChunks(const DataFileBytes& file, const DataFileId* expected,
                                      std::vector<ChunkPlace>* chunks);
// Whether `data` has the content hash `hash` (XXH3-128, as chunks are named).
ZARNFS_API bool ChunkHashMatches(const void* data, size_t size, const uint8_t hash[16]);

class ZARNFS_API ImageReader {
 public:
  // Opens `directory\name`. ERROR_FILE_NOT_FOUND when the file is missing;
  // ERROR_BAD_FORMAT when it is not an image; ERROR_FILE_CORRUPT when it is
  // damaged (a checksum, an offset or a data file that does not match).
  static HRESULT Open(WideStringView directory, WideStringView name,
                      std::unique_ptr<ImageReader>* reader);
  // Same, from a path to the image file ("dir\name"; a bare name is in the
  // current directory).
  static HRESULT OpenPath(WideStringView imagePath, std::unique_ptr<ImageReader>* reader);
  // Same, with the data files taken from `source` instead of the directory.
  static HRESULT Open(WideStringView directory, WideStringView name,
                      std::shared_ptr<const DataFileSource> source,
                      std::unique_ptr<ImageReader>* reader);

  ~ImageReader();
  ImageReader(const ImageReader&) = delete;
  ImageReader& operator=(const ImageReader&) = delete;

  uint32_t RootId() const { return 0; }
  uint32_t RecordCount() const;

  // ERROR_FILE_NOT_FOUND when a name is missing, ERROR_PATH_NOT_FOUND when a
  // parent is not a directory, ERROR_INVALID_NAME for a malformed path.
  HRESULT Lookup(WideStringView path, uint32_t* recordId) const;
  // One name in directory `directoryId`; ERROR_FILE_NOT_FOUND when missing,
  // ERROR_DIRECTORY when `directoryId` is not a directory.
  HRESULT LookupChild(uint32_t directoryId, WideStringView name, uint32_t* recordId) const;
  // The entries of a directory, in the image's order (by upper-cased name,
  // then exact name).
  HRESULT ListDirectory(uint32_t directoryId, std::vector<DirectoryEntry>* entries) const;
  // Entries `first` .. `first + count - 1` of that order (fewer at its end),
  // for listings served in pieces.
  HRESULT ListDirectoryPart(uint32_t directoryId, uint32_t first, uint32_t count,
                            std::vector<DirectoryEntry>* entries) const;

  // ERROR_INVALID_PARAMETER for an id out of range.
  HRESULT GetEntry(uint32_t recordId, EntryInfo* info) const;
  // Copies of the buffers handed to ZarnCreateFile; empty when there were none.
  HRESULT GetSecurityDescriptor(uint32_t recordId, std::vector<uint8_t>* bytes) const;
  HRESULT GetReparseData(uint32_t recordId, std::vector<uint8_t>* bytes) const;
  HRESULT GetExtendedAttributes(uint32_t recordId, std::vector<uint8_t>* bytes) const;
  // The entry's Linux metadata as ZarnSetLinuxMetadata took it, checked
  // (layout in FORMAT.md); empty when it has none (every entry of an image
  // of version 1 or 2).
  HRESULT GetLinuxMetadata(uint32_t recordId, std::vector<uint8_t>* bytes) const;

  HRESULT ListStreams(uint32_t recordId, std::vector<NamedStreamInfo>* streams) const;

  // The data files the image uses, in the order of its table.
  std::vector<DataFileId> DataFiles() const;

  // Reads up to `length` bytes of the unnamed stream at `offset` into `buffer`;
  // `*bytesRead` is 0 at or past the end. Thread-safe.
  HRESULT ReadData(uint32_t recordId, uint64_t offset, void* buffer, size_t length,
                   size_t* bytesRead) const;
  // The same for the named stream `streamName`; ERROR_FILE_NOT_FOUND when it is missing.
  HRESULT ReadStream(uint32_t recordId, WideStringView streamName, uint64_t offset, void* buffer,
                     size_t length, size_t* bytesRead) const;

  // Where the unnamed stream's data is stored. Its zero runs take no space
  // and read as zeros: they are its holes, as lseek's SEEK_HOLE finds them.
  // The bytes its data takes (its size less its zero runs).
  HRESULT GetStoredSize(uint32_t recordId, uint64_t* storedBytes) const;
  // From `offset` on, the first byte of data (`hole` false) or of a hole
  // (`hole` true); the end of the stream counts as a hole. ERROR_HANDLE_EOF
  // for an offset at or past the end, and when no data follows it.
  HRESULT SeekDataOrHole(uint32_t recordId, uint64_t offset, bool hole, uint64_t* found) const;

  // Reads every metadata block and data chunk the image lists and checks it
  // against its hash.
  // ERROR_FILE_CORRUPT at the first mismatch or unreadable chunk.
  HRESULT Verify() const;

  // Totals; sharing is measured against the other images of the directory.
  HRESULT Summarize(ImageSummary* summary) const;

  class Impl;

 private:
  explicit ImageReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What CollectGarbage did.
struct GarbageReport {
  uint64_t imagesKept = 0;
  uint64_t dataFilesRemoved = 0;
  uint64_t bytesFreed = 0;    // of data files removed and of chunks released
  uint64_t temporariesRemoved = 0;  // left by builds whose process is gone
  // Open readers (mounts among them) hold leases on the data files of the
  // images they opened, also of an image file replaced since; running builds
  // and pulls on those they may take chunks from or bring in: those data
  // files are kept whole.
  uint64_t liveReaders = 0;
  uint64_t liveWriters = 0;         // running builds and pulls
  uint64_t deadLeasesRemoved = 0;   // leases of readers and writers whose process is gone
  uint64_t dataFilesKept = 0;       // data files kept whole for them that gc would have freed
  uint64_t bytesKept = 0;           // of those, the bytes no image of the directory uses
  // The image that could not be read, when that ended the run (its name in
  // the directory): nothing was removed.
  WideString failedImage;
};

// Removes the data in `directory` that no image of the directory references
// and no open reader, running build or pull holds a lease on. Safe beside
// them: it waits for those in a step that must not see it (a build listing
// the data files it may use or naming what it commits, a reader opening),
// and holds them back until it is done.
ZARNFS_API HRESULT CollectGarbage(WideStringView directory, GarbageReport* report);

// The versions of the image file and data file formats this store writes,
// and the range of each it reads.
struct FormatVersions {
  uint32_t imageWritten = 0;
  uint32_t imageOldestRead = 0;
  uint32_t imageNewestRead = 0;
  uint32_t dataFileWritten = 0;
  uint32_t dataFileOldestRead = 0;
  uint32_t dataFileNewestRead = 0;
};
ZARNFS_API FormatVersions StoreFormatVersions();

// The message text of an HRESULT the store or the platform returns, for the
// command line ("The system cannot find the file specified.").
ZARNFS_API WideString DescribeResult(HRESULT hr);

}  // namespace zarnfs

extern "C" {
// Progress of image writing, process-wide: after each entry created, after
// each megabyte of data and once before the commit, `callback(entries, bytes,
// context)` is called on the writing thread with the totals of the image
// being written. It returns 0 to go on; any other value asks the store to
// stop: the call that reported fails with ERROR_CANCELLED, and so does every
// later call on that image until ZarnCloseImage, which (the image not being
// committed) leaves nothing of it behind. A null callback switches it off.
// Not to be changed while an image is being written.
typedef int (*ZarnProgressCallback)(uint64_t entries, uint64_t bytes, void* context);
ZARNFS_API void ZarnSetProgressCallback(ZarnProgressCallback callback, void* context);
}
