// An image brought into a directory from elsewhere (a pull), safe beside the
// other commands of the directory: from Begin until the ImageImport is
// destroyed, the image's name is held as a build holds it (a build of that
// name waits for the import to end, and Begin waits for one that runs), and
// gc of the directory keeps the data files named whole, those there already
// and those that arrive meanwhile.
//
// Begin before looking for the data files that are there already; destroy
// the import once the image file is in place under its name (or the import
// was given up). Used from one thread.
#pragma once

#include <memory>
#include <vector>

#include "zarnfs/reader.h"

namespace zarnfs {

class ZARNFS_API ImageImport {
 public:
  // ERROR_INVALID_NAME for a name that is not that of a file in `directory`
  // itself (empty, "." or "..", or with a separator).
  static HRESULT Begin(WideStringView directory, WideStringView imageName, const std::vector<DataFileId>& dataFiles,
                       std::unique_ptr<ImageImport>* import);
  ~ImageImport();
  ImageImport(const ImageImport&) = delete;
  ImageImport& operator=(const ImageImport&) = delete;

  class Impl;

 private:
  explicit ImageImport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarnfs
