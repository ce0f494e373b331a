/*
 * Picks the reader for an image file from the magic and version at its start, and holds what the
 * sources of all versions share. A file too short for those 16 bytes, with another magic or with
 * an unknown version is kBadFormat. The chosen function then reads the file again from its own
 * header on.
 */
#include "zarnfs/read/section_source.h"

#include <cstring>

#include "zarnfs/format/names.h"

namespace zarnfs {

bool NamesInOrder(uint32_t flags, WideStringView previous, WideStringView next) {
  // Equal names compare as 0 and are not in order, so a duplicate is refused along with a
  // misplaced name.
  if ((flags & kFlagCaseSensitiveNames) != 0) return CompareNamesExact(previous, next) < 0;
  return CompareNames(previous, next) < 0;
}

SectionSource::SectionSource(uint32_t version, const size_t (&elementSizes)[kSectionCount], const ChunkFetch& fetch)
    : fetch_(fetch), version_(version) {
  for (uint32_t s = 0; s < kSectionCount; ++s) elementSizes_[s] = static_cast<uint32_t>(elementSizes[s]);
}

HRESULT OpenSectionSource(const File& file, uint64_t fileSize, const ChunkFetch& fetch,
                          std::unique_ptr<SectionSource>* out) {
  // The start every version shares.
  struct {
    char magic[8];
    uint32_t version;
    uint32_t headerSize;
  } start;
  if (fileSize < sizeof start || FAILED(file.ReadAt(0, &start, sizeof start))) return kBadFormat;
  if (std::memcmp(start.magic, kImageMagic, sizeof kImageMagic) != 0) return kBadFormat;
  switch (start.version) {
    case kFormatVersion1:
      return OpenWholeSections(file, fileSize, fetch, out);
    case kFormatVersion2:
    case kFormatVersion:
      return OpenBlockSections(file, fileSize, start.version, fetch, out);
    default:
      return kBadFormat;
  }
}

}  // namespace zarnfs
