// The on-disk layout of image files and data files (see FORMAT.md). All
// integers are little-endian; the structures are copied to and from the file
// as they are, which the static_asserts below pin down.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarnfs {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the format is little-endian");

// The image file version the writer writes; the reader also reads
// kFormatVersion2 and kFormatVersion1. Data files are written as
// kDataFileVersion (frames) and read also as kDataFileVersion1.
inline constexpr uint32_t kFormatVersion = 3;
inline constexpr uint32_t kFormatVersion2 = 2;
inline constexpr uint32_t kFormatVersion1 = 1;
inline constexpr uint32_t kDataFileVersion = 2;
inline constexpr uint32_t kDataFileVersion1 = 1;
inline constexpr uint32_t kNone = 0xFFFFFFFFu;
// A record is a directory when this attribute bit (FILE_ATTRIBUTE_DIRECTORY) is set.
inline constexpr uint32_t kDirectoryAttribute = 0x10;
inline constexpr char kImageMagic[8] = {'Z', 'A', 'R', 'N', 'I', 'M', 'G', '1'};
inline constexpr char kDataFileMagic[8] = {'Z', 'A', 'R', 'N', 'P', 'A', 'K', '1'};
inline constexpr char kDataFileIndexMagic[8] = {'Z', 'A', 'R', 'N', 'I', 'D', 'X', '1'};

// The data files the images of a folder share are in its data folder
// (ZARNFS_DATA_FOLDER), each named by its identity in hex and this.
inline constexpr char kDataFileSuffix[] = ".zpk";
// Open readers' leases, in the data folder (see zarnfs/data/lease.h).
inline constexpr char kLeaseFolder[] = "leases";
inline constexpr char kLeaseSuffix[] = ".lease";
inline constexpr char kLeaseMagic[] = "ZARNLEASE1";
// Temporary files carry this marker, the writer's process id and a random tag.
inline constexpr char kTemporaryMarker[] = ".zarn-tmp-";

// No chunk is longer than kChunkSize; zero runs are found in aligned units
// of kZeroUnit bytes (the cuts between them are made by content: see
// zarnfs/write/chunker.h).
inline constexpr uint32_t kChunkSize = 1u << 20;
inline constexpr uint32_t kZeroUnit = 64u << 10;

// Limits the reader and the writer both hold to (and, for reparse data, the
// system's: layout::kMaximumReparseDataBufferSize).
inline constexpr uint32_t kMaxNameUnits = 255;
inline constexpr uint32_t kMaxSecurityDescriptor = 64u << 10;
inline constexpr uint32_t kMaxEaBuffer = 64u << 10;
inline constexpr uint64_t kMaxStreamSize = 1ull << 62;

// Header flags. An image whose directory (or record's named streams) holds
// names that differ only in letter case carries kFlagCaseSensitiveNames; its
// names are then ordered by upper-cased units, then exact units. A reader
// refuses any flag it does not know.
inline constexpr uint32_t kFlagCaseSensitiveNames = 0x1;
inline constexpr uint32_t kKnownFlags = kFlagCaseSensitiveNames;

enum Section : uint32_t {
  kSectionDataFiles,
  kSectionChunks,
  kSectionExtents,
  kSectionStreams,
  kSectionSecurity,
  kSectionRecords,
  kSectionEntries,
  kSectionLineage,
  kSectionBlobs,
  kSectionLinux,  // version 3: records' Linux metadata, blob references by record
  kSectionCount
};
// Versions 1 and 2 have the sections before kSectionLinux.
inline constexpr uint32_t kSectionCountV2 = kSectionLinux;

struct SectionRef {
  uint64_t offset;    // from the start of the file, a multiple of 8
  uint64_t size;      // bytes
  uint64_t count;     // elements (bytes for the blob heap)
  uint64_t checksum;  // XXH3-64 of the section's bytes
};
static_assert(offsetof(SectionRef, offset) == 0);
static_assert(offsetof(SectionRef, size) == 8);
static_assert(offsetof(SectionRef, count) == 16);
static_assert(offsetof(SectionRef, checksum) == 24);
static_assert(sizeof(SectionRef) == 32);

struct ImageHeader {
  char magic[8];
  uint32_t version;
  uint32_t headerSize;  // sizeof(ImageHeader)
  uint64_t fileSize;
  uint32_t rootRecord;  // 0
  uint32_t flags;       // kFlag* bits
  SectionRef sections[kSectionCountV2];
  uint64_t reserved;
  uint64_t checksum;  // XXH3-64 of the header's bytes before this field
};
static_assert(offsetof(ImageHeader, magic) == 0);
static_assert(offsetof(ImageHeader, version) == 8);
static_assert(offsetof(ImageHeader, headerSize) == 12);
static_assert(offsetof(ImageHeader, fileSize) == 16);
static_assert(offsetof(ImageHeader, rootRecord) == 24);
static_assert(offsetof(ImageHeader, flags) == 28);
static_assert(offsetof(ImageHeader, sections) == 32);
static_assert(offsetof(ImageHeader, reserved) == 320);
static_assert(offsetof(ImageHeader, checksum) == 328);
static_assert(sizeof(ImageHeader) == 336);

// One data file the image uses, by its identity (also its file name in hex).
struct DataFileRef {
  uint8_t id[16];
};
static_assert(sizeof(DataFileRef) == 16);

// A chunk of a data file. Chunks are stored in frames: a frame is
// `storedLength` bytes at `offset` of the data file, which its codec
// (zarnfs/codec/codec.h) turns into `frameLength` bytes; the chunk is the
// `length` bytes at `frameOffset` of those. A frame stored as it is (codec 0)
// has storedLength == frameLength. Versions 1 and 2 had ChunkRefV2, which a
// reader widens to this: a frame of its own, stored as it is.
struct ChunkRef {
  uint8_t hash[16];       // XXH3-128 of the chunk's uncompressed bytes
  uint64_t offset;        // of its frame, in the data file
  uint32_t storedLength;  // of its frame, in the data file
  uint32_t dataFile;      // index into the data file table
  uint32_t length;        // of the chunk: 1 .. kChunkSize
  uint32_t frameOffset;   // of the chunk, in its frame's uncompressed bytes
  uint32_t frameLength;   // the frame's uncompressed bytes
  uint8_t codec;          // how the frame is stored (Codec)
  uint8_t reserved[3];    // 0
};
static_assert(offsetof(ChunkRef, hash) == 0);
static_assert(offsetof(ChunkRef, offset) == 16);
static_assert(offsetof(ChunkRef, storedLength) == 24);
static_assert(offsetof(ChunkRef, dataFile) == 28);
static_assert(offsetof(ChunkRef, length) == 32);
static_assert(offsetof(ChunkRef, frameOffset) == 36);
static_assert(offsetof(ChunkRef, frameLength) == 40);
static_assert(offsetof(ChunkRef, codec) == 44);
static_assert(offsetof(ChunkRef, reserved) == 45);
static_assert(sizeof(ChunkRef) == 48);

// The chunk entry of versions 1 and 2: the chunk's bytes as they are.
struct ChunkRefV2 {
  uint8_t hash[16];  // XXH3-128 of the chunk's bytes
  uint64_t offset;   // in the data file
  uint32_t length;   // 1 .. kChunkSize
  uint32_t dataFile;     // index into the data file table
};
static_assert(offsetof(ChunkRefV2, hash) == 0);
static_assert(offsetof(ChunkRefV2, offset) == 16);
static_assert(offsetof(ChunkRefV2, length) == 24);
static_assert(offsetof(ChunkRefV2, dataFile) == 28);
static_assert(sizeof(ChunkRefV2) == 32);

// A chunk entry of version 1 or 2 in the form of version 3: a frame that is
// the chunk, stored as it is.
inline ChunkRef WidenChunkRef(const ChunkRefV2& old) {
  ChunkRef ref = {};
  for (size_t i = 0; i < sizeof ref.hash; ++i) ref.hash[i] = old.hash[i];
  ref.offset = old.offset;
  ref.storedLength = old.length;
  ref.dataFile = old.dataFile;
  ref.length = old.length;
  ref.frameOffset = 0;
  ref.frameLength = old.length;
  ref.codec = 0;
  return ref;
}

// A piece of a stream: a chunk's bytes, or (chunk == kNone) zeros.
struct ExtentRef {
  uint64_t streamOffset;
  uint64_t length;
  uint32_t chunk;
  uint32_t reserved;
};
static_assert(offsetof(ExtentRef, streamOffset) == 0);
static_assert(offsetof(ExtentRef, length) == 8);
static_assert(offsetof(ExtentRef, chunk) == 16);
static_assert(offsetof(ExtentRef, reserved) == 20);
static_assert(sizeof(ExtentRef) == 24);

struct BlobRef {
  uint32_t offset;  // into the blob heap
  uint32_t length;  // bytes (names: UTF-16 units)
};
static_assert(offsetof(BlobRef, offset) == 0);
static_assert(offsetof(BlobRef, length) == 4);
static_assert(sizeof(BlobRef) == 8);

// A named stream of a record.
struct StreamRef {
  uint64_t size;
  BlobRef name;  // UTF-16 units
  uint32_t firstExtent;
  uint32_t extentCount;
};
static_assert(offsetof(StreamRef, size) == 0);
static_assert(offsetof(StreamRef, name) == 8);
static_assert(offsetof(StreamRef, firstExtent) == 16);
static_assert(offsetof(StreamRef, extentCount) == 20);
static_assert(sizeof(StreamRef) == 24);

// One file or directory, shared by all its names.
struct RecordRef {
  uint32_t attributes;
  uint32_t linkCount;
  int64_t creationTime;
  int64_t lastWriteTime;
  int64_t changeTime;
  int64_t lastAccessTime;
  uint64_t size;  // of the unnamed stream
  uint32_t firstExtent;  // version 2 directories: the entry naming it (root: kNone)
  uint32_t extentCount;
  uint32_t security;  // index into the security table, or kNone
  uint32_t firstStream;
  uint32_t streamCount;
  uint32_t firstChild;  // directories: their entries
  uint32_t childCount;
  BlobRef reparse;
  BlobRef ea;
  uint32_t parent;  // version 2 directories: the directory holding it; else 0
};
static_assert(offsetof(RecordRef, attributes) == 0);
static_assert(offsetof(RecordRef, linkCount) == 4);
static_assert(offsetof(RecordRef, creationTime) == 8);
static_assert(offsetof(RecordRef, lastWriteTime) == 16);
static_assert(offsetof(RecordRef, changeTime) == 24);
static_assert(offsetof(RecordRef, lastAccessTime) == 32);
static_assert(offsetof(RecordRef, size) == 40);
static_assert(offsetof(RecordRef, firstExtent) == 48);
static_assert(offsetof(RecordRef, extentCount) == 52);
static_assert(offsetof(RecordRef, security) == 56);
static_assert(offsetof(RecordRef, firstStream) == 60);
static_assert(offsetof(RecordRef, streamCount) == 64);
static_assert(offsetof(RecordRef, firstChild) == 68);
static_assert(offsetof(RecordRef, childCount) == 72);
static_assert(offsetof(RecordRef, reparse) == 76);
static_assert(offsetof(RecordRef, ea) == 84);
static_assert(offsetof(RecordRef, parent) == 92);
static_assert(sizeof(RecordRef) == 96);

// One name in a directory.
struct EntryRef {
  BlobRef name;  // UTF-16 units
  uint32_t record;
  uint32_t reserved;
};
static_assert(offsetof(EntryRef, name) == 0);
static_assert(offsetof(EntryRef, record) == 8);
static_assert(offsetof(EntryRef, reserved) == 12);
static_assert(sizeof(EntryRef) == 16);

// Version 2: every section but the data file table is cut into blocks of
// kBlockSize bytes (whole elements: see BlockBytes), each stored as a chunk
// of a data file and found through the block table of the image file.
inline constexpr uint32_t kBlockSize = 64u << 10;

struct SectionBlocks {
  uint64_t size;        // bytes
  uint64_t count;       // elements (bytes for the blob heap)
  uint32_t firstBlock;  // into the block table
  uint32_t blockCount;  // ceil(size / BlockBytes)
};
static_assert(offsetof(SectionBlocks, size) == 0);
static_assert(offsetof(SectionBlocks, count) == 8);
static_assert(offsetof(SectionBlocks, firstBlock) == 16);
static_assert(offsetof(SectionBlocks, blockCount) == 20);
static_assert(sizeof(SectionBlocks) == 24);

// Followed by the data file table (dataFileCount DataFileRefs) and the block table
// (blockCount ChunkRefs); the file ends there.
struct ImageHeaderV2 {
  char magic[8];
  uint32_t version;     // 2
  uint32_t headerSize;  // sizeof(ImageHeaderV2)
  uint64_t fileSize;
  uint32_t rootRecord;  // 0
  uint32_t flags;       // kFlag* bits
  uint32_t dataFileCount;
  uint32_t blockCount;
  SectionBlocks sections[kSectionCountV2];  // kSectionDataFiles: all zero
  uint64_t tablesChecksum;  // XXH3-64 of the data file and block tables
  uint64_t checksum;        // XXH3-64 of the header's bytes before this field
};
static_assert(offsetof(ImageHeaderV2, magic) == 0);
static_assert(offsetof(ImageHeaderV2, version) == 8);
static_assert(offsetof(ImageHeaderV2, headerSize) == 12);
static_assert(offsetof(ImageHeaderV2, fileSize) == 16);
static_assert(offsetof(ImageHeaderV2, rootRecord) == 24);
static_assert(offsetof(ImageHeaderV2, flags) == 28);
static_assert(offsetof(ImageHeaderV2, dataFileCount) == 32);
static_assert(offsetof(ImageHeaderV2, blockCount) == 36);
static_assert(offsetof(ImageHeaderV2, sections) == 40);
static_assert(offsetof(ImageHeaderV2, tablesChecksum) == 256);
static_assert(offsetof(ImageHeaderV2, checksum) == 264);
static_assert(sizeof(ImageHeaderV2) == 272);

// Version 3: version 2 with the Linux section, whose element i is the blob of
// record i's Linux metadata (layout in platform/layout/linux_metadata.h), an
// empty reference when it has none. It ends at the last record that has
// some: records past its end have none.
struct ImageHeaderV3 {
  char magic[8];
  uint32_t version;     // 3
  uint32_t headerSize;  // sizeof(ImageHeaderV3)
  uint64_t fileSize;
  uint32_t rootRecord;  // 0
  uint32_t flags;       // kFlag* bits
  uint32_t dataFileCount;
  uint32_t blockCount;
  SectionBlocks sections[kSectionCount];  // kSectionDataFiles: all zero
  uint64_t tablesChecksum;  // XXH3-64 of the data file and block tables
  uint64_t checksum;        // XXH3-64 of the header's bytes before this field
};
static_assert(offsetof(ImageHeaderV3, magic) == 0);
static_assert(offsetof(ImageHeaderV3, version) == 8);
static_assert(offsetof(ImageHeaderV3, headerSize) == 12);
static_assert(offsetof(ImageHeaderV3, fileSize) == 16);
static_assert(offsetof(ImageHeaderV3, rootRecord) == 24);
static_assert(offsetof(ImageHeaderV3, flags) == 28);
static_assert(offsetof(ImageHeaderV3, dataFileCount) == 32);
static_assert(offsetof(ImageHeaderV3, blockCount) == 36);
static_assert(offsetof(ImageHeaderV3, sections) == 40);
static_assert(offsetof(ImageHeaderV3, tablesChecksum) == 280);
static_assert(offsetof(ImageHeaderV3, checksum) == 288);
static_assert(sizeof(ImageHeaderV3) == 296);

inline constexpr size_t kElementSize[kSectionCount] = {
    sizeof(DataFileRef),   sizeof(ChunkRef), sizeof(ExtentRef), sizeof(StreamRef), sizeof(BlobRef),
    sizeof(RecordRef), sizeof(EntryRef), sizeof(BlobRef),   1,                 sizeof(BlobRef)};
// Versions 1 and 2: chunk entries of 32 bytes (ChunkRefV2).
inline constexpr size_t kElementSizeV2[kSectionCount] = {
    sizeof(DataFileRef),   sizeof(ChunkRefV2), sizeof(ExtentRef), sizeof(StreamRef), sizeof(BlobRef),
    sizeof(RecordRef), sizeof(EntryRef), sizeof(BlobRef),   1,                 sizeof(BlobRef)};

// The bytes of each full block of a section of elements of `elementSize`
// bytes: whole elements only, so that no element straddles two blocks.
inline constexpr uint32_t BlockBytesOf(size_t elementSize) {
  return static_cast<uint32_t>(kBlockSize / elementSize * elementSize);
}
// Those of version 3.
inline constexpr uint32_t BlockBytes(uint32_t section) { return BlockBytesOf(kElementSize[section]); }

// Data files: a header, the chunks back to back, the index, the footer.
struct DataFileHeader {
  char magic[8];
  uint32_t version;
  uint32_t headerSize;
  uint64_t reserved;
  uint64_t checksum;  // of the 24 bytes before it
};
static_assert(offsetof(DataFileHeader, magic) == 0);
static_assert(offsetof(DataFileHeader, version) == 8);
static_assert(offsetof(DataFileHeader, headerSize) == 12);
static_assert(offsetof(DataFileHeader, reserved) == 16);
static_assert(offsetof(DataFileHeader, checksum) == 24);
static_assert(sizeof(DataFileHeader) == 32);

// Version 2: one entry per chunk, as ChunkRef without the data file (the
// chunks of one frame have one entry each, with the same frame fields).
struct DataFileIndexEntry {
  uint8_t hash[16];
  uint64_t offset;        // of the frame
  uint32_t storedLength;  // of the frame
  uint32_t reserved;      // 0
  uint32_t length;
  uint32_t frameOffset;
  uint32_t frameLength;
  uint8_t codec;
  uint8_t reserved2[3];  // 0
};
static_assert(offsetof(DataFileIndexEntry, hash) == 0);
static_assert(offsetof(DataFileIndexEntry, offset) == 16);
static_assert(offsetof(DataFileIndexEntry, storedLength) == 24);
static_assert(offsetof(DataFileIndexEntry, reserved) == 28);
static_assert(offsetof(DataFileIndexEntry, length) == 32);
static_assert(offsetof(DataFileIndexEntry, frameOffset) == 36);
static_assert(offsetof(DataFileIndexEntry, frameLength) == 40);
static_assert(offsetof(DataFileIndexEntry, codec) == 44);
static_assert(offsetof(DataFileIndexEntry, reserved2) == 45);
static_assert(sizeof(DataFileIndexEntry) == 48);

// Version 1: each chunk as it is.
// The place of a chunk that a chunk entry, a data file index entry and the
// writer's own record of a chunk all hold under the same names: its frame's
// offset and stored length, its length, its offset in the frame, the frame's
// length and how the frame is stored. The hash is copied by each caller (the
// writer keeps it in a type of its own).
template <typename To, typename From>
void CopyChunkPlace(const From& from, To* to) {
  to->offset = from.offset;
  to->storedLength = from.storedLength;
  to->length = from.length;
  to->frameOffset = from.frameOffset;
  to->frameLength = from.frameLength;
  to->codec = from.codec;
}

struct DataFileIndexEntryV1 {
  uint8_t hash[16];
  uint64_t offset;
  uint32_t length;
  uint32_t reserved;
};
static_assert(offsetof(DataFileIndexEntryV1, hash) == 0);
static_assert(offsetof(DataFileIndexEntryV1, offset) == 16);
static_assert(offsetof(DataFileIndexEntryV1, length) == 24);
static_assert(offsetof(DataFileIndexEntryV1, reserved) == 28);
static_assert(sizeof(DataFileIndexEntryV1) == 32);

struct DataFileFooter {
  char magic[8];
  uint64_t indexOffset;  // = end of the chunk data
  uint64_t count;
  uint64_t indexChecksum;  // XXH3-64 of the index
  uint64_t reserved;
  uint64_t checksum;  // of the 40 bytes before it
};
static_assert(offsetof(DataFileFooter, magic) == 0);
static_assert(offsetof(DataFileFooter, indexOffset) == 8);
static_assert(offsetof(DataFileFooter, count) == 16);
static_assert(offsetof(DataFileFooter, indexChecksum) == 24);
static_assert(offsetof(DataFileFooter, reserved) == 32);
static_assert(offsetof(DataFileFooter, checksum) == 40);
static_assert(sizeof(DataFileFooter) == 48);

}  // namespace zarnfs
