// The format versions the store writes and reads, from the format's own
// constants, for the command's --version.
#include "zarnfs/format/format.h"
#include "zarnfs/reader.h"

namespace zarnfs {

FormatVersions StoreFormatVersions() {
  FormatVersions versions;
  // The reader takes every image version from the first to the one written.
  versions.imageWritten = kFormatVersion;
  versions.imageOldestRead = kFormatVersion1;
  versions.imageNewestRead = kFormatVersion;
  versions.dataFileWritten = kDataFileVersion;
  versions.dataFileOldestRead = kDataFileVersion;
  versions.dataFileNewestRead = kDataFileVersion;
  return versions;
}

}  // namespace zarnfs
