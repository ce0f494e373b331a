// One image file's sections as its format version lays them out. Version 1
// keeps them whole in the image file and is checked whole at open; versions
// 2 and 3 cut them into blocks stored as chunks of data files, each read and
// checked on its first use (version 3 adds the Linux section). The accessors
// of ImageReader::Impl read every section through a source and never ask
// which version they read: what differs between versions is here.
//
// Every const member may be called from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/wide.h"
#include "zarnfs/format/errors.h"
#include "zarnfs/format/format.h"
#include "zarnfs/io/file.h"

namespace zarnfs {

class ChunkFetch;

inline bool IsDirectory(const RecordRef& record) { return (record.attributes & kDirectoryAttribute) != 0; }

inline bool RangeFits(uint64_t first, uint64_t count, uint64_t total) {
  return first <= total && count <= total - first;
}

// Names of one directory (or one record's streams) ascend strictly: by
// upper-cased units alone, or, in an image whose `flags` say it holds names
// differing only in case, by upper-cased units and then exact units.
bool NamesInOrder(uint32_t flags, WideStringView previous, WideStringView next);

class SectionSource {
 public:
  virtual ~SectionSource() = default;
  SectionSource(const SectionSource&) = delete;
  SectionSource& operator=(const SectionSource&) = delete;

  uint32_t version() const { return version_; }
  uint32_t flags() const { return flags_; }
  // Elements of a section (bytes for the blob heap), and the bytes of one.
  uint64_t Count(Section section) const { return counts_[section]; }
  uint32_t ElementSize(Section section) const { return elementSizes_[section]; }
  // The data file table, checked at open.
  const std::vector<DataFileRef>& dataFiles() const { return dataFiles_; }
  // Whether `ref`, of `unitSize`-byte units, lies inside the blob heap (an
  // empty one too).
  bool BlobFits(const BlobRef& ref, size_t unitSize) const {
    const uint64_t heap = counts_[kSectionBlobs];
    const uint64_t bytes = static_cast<uint64_t>(ref.length) * unitSize;
    return ref.offset <= heap && bytes <= heap - ref.offset;
  }

  // `size` checked bytes at `offset` of a section; kFileCorrupt for a range
  // that does not lie inside it, or bytes that fail their check.
  HRESULT ReadBytes(Section section, uint64_t offset, size_t size, void* out) const {
    if (size == 0) return S_OK;
    const uint64_t total = counts_[section] * elementSizes_[section];
    if (offset > total || size > total - offset) return kFileCorrupt;
    return CopyBytes(section, offset, size, static_cast<uint8_t*>(out));
  }

  // What the version checks once the data files are open: `all` of them,
  // or (gc) only those that hold metadata blocks.
  virtual HRESULT CheckInDataFiles(bool all) const = 0;
  // The version's rule for the place a directory record gives itself (its
  // parent, and the entry naming it), checked each time the record is read.
  virtual HRESULT CheckDirectoryRecord(uint32_t id, const RecordRef& record) const = 0;
  // The version's rule for `child`, named by entry `entry` of `directory`:
  // a directory reached through an entry must name it back.
  virtual HRESULT CheckChildPlace(uint32_t directory, uint32_t entry, const RecordRef& child) const = 0;
  // Whether the whole child range of `directory` is still to be checked
  // (version 1: never, it was at open); DirectoryChecked says it has been.
  virtual bool DirectoryNeedsCheck(uint32_t directory) const = 0;
  virtual void DirectoryChecked(uint32_t directory) const = 0;
  // Where the metadata blocks are, each a chunk of a data file (version 1:
  // none, and all-zero sections).
  virtual const std::vector<ChunkRef>& blocks() const = 0;
  virtual const SectionBlocks& sectionBlocks(Section section) const = 0;
  // Reads every metadata block again and checks its hash.
  virtual HRESULT VerifyBlocks() const = 0;

 protected:
  // `elementSizes`: the bytes of an element of each section in this
  // version; `fetch` gives the chunks of the image's data files once they are
  // open, and outlives the source.
  SectionSource(uint32_t version, const size_t (&elementSizes)[kSectionCount], const ChunkFetch& fetch);

  const ChunkFetch& fetch_;
  uint32_t flags_ = 0;
  uint64_t counts_[kSectionCount] = {};
  std::vector<DataFileRef> dataFiles_;

 private:
  // `size` bytes at `offset`, a range ReadBytes has found inside the section.
  virtual HRESULT CopyBytes(Section section, uint64_t offset, size_t size, uint8_t* out) const = 0;

  uint32_t version_;
  uint32_t elementSizes_[kSectionCount];
};

// The one place the version of an image file is read: its magic and version,
// then its header and sections as that version lays them out, checked as
// the version requires at open. kBadFormat for what is not an image, or of a
// version this reader does not know.
HRESULT OpenSectionSource(const File& file, uint64_t fileSize, const ChunkFetch& fetch,
                          std::unique_ptr<SectionSource>* out);

// Each version's own, for OpenSectionSource: version 1, and versions 2 and 3.
HRESULT OpenWholeSections(const File& file, uint64_t fileSize, const ChunkFetch& fetch,
                          std::unique_ptr<SectionSource>* out);
HRESULT OpenBlockSections(const File& file, uint64_t fileSize, uint32_t version, const ChunkFetch& fetch,
                          std::unique_ptr<SectionSource>* out);

}  // namespace zarnfs
