// Extract: the entries of an image written into a directory, each as the
// mount shows it (zarnfs/view/entry_view.h): one walk (walk.h) over the
// destination the directory is (destination.h).
#include "zarnfs/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>

#include "platform/errno_codes.h"
#include "platform/layout/ntfs_xattrs.h"
#include "platform/unique_fd.h"
#include "zarnfs/extract/destination.h"
#include "zarnfs/extract/walk.h"
#include "zarnfs/format/errors.h"

namespace zarnfs {
namespace extract {

std::unique_ptr<Destination> OpenDestination(int directory, const ImageReader& reader) {
  if (::fgetxattr(directory, layout::kNtfsAttrib, nullptr, 0) >= 0) return MakeNtfsVolume(reader);
  return MakeLinuxDirectory(reader, ::geteuid() == 0);
}

namespace {

// Makes the destination when missing and opens it.
HRESULT OpenDirectory(const std::string& path, os::UniqueFd* directory) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return codes::HresultFromErrno(errno);
  // The destination itself is the user's: a link to it is followed.
  directory->reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return directory->valid() ? S_OK : codes::HresultFromErrno(errno);
}

HRESULT Extract(const ImageReader& reader, const std::string& path, const ExtractOptions& options,
                ExtractReport* report) {
  os::UniqueFd directory;
  HRESULT hr = OpenDirectory(path, &directory);
  if (FAILED(hr)) return hr;
  std::unique_ptr<Destination> destination = OpenDestination(directory.get(), reader);
  Walk walk(reader, options, destination.get(), report);
  hr = walk.Run(directory.get());
  if (FAILED(hr)) {
    report->failedEntry = walk.failed().path;
    report->failedAttribute = walk.failed().attribute;
  }
  return hr;
}

}  // namespace
}  // namespace extract

HRESULT ExtractImage(const ImageReader& reader, const std::string& destination, const ExtractOptions& options,
                     ExtractReport* report) {
  *report = ExtractReport();
  try {
    return extract::Extract(reader, destination, options, report);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

}  // namespace zarnfs
