/*
 * Cuts the last component off a working copy of the path, then takes the file name from what the
 * cut removed.
 */
#include "image/image_path.h"

#include "platform/seam.h"
#include "result/report.h"

namespace pelorin {

ImagePathParts SplitImagePath(const WideString& path) {
  WideString working = path;
  // The size excludes the terminator, so an empty path is refused.
  const HRESULT hr = os::PathCchRemoveFileSpec(working.data(), path.size());
  if (FAILED(hr)) {
    RaiseCode(PELORIN_CALLER, __LINE__, PELORIN_FILE, hr);
  }
  working.resize(os::WideLength(working.c_str()));

  ImagePathParts parts;
  parts.fileName = path.substr(working.size());
  // For C:\work\base.img the removed part is \base.img, which loses its backslash; for C:\base.img
  // the directory keeps it.
  if (!parts.fileName.empty() && parts.fileName.front() == WCHAR('\\')) {
    parts.fileName.erase(0, 1);
  }
  parts.directory = working.empty() ? WideString(WIDE(".")) : std::move(working);
  return parts;
}

}  // namespace pelorin
