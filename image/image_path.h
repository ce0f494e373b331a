// Splitting an image file path into the directory that holds the image and
// the image's file name.
#pragma once

#include "platform/wide.h"

namespace pelorin {

struct ImagePathParts {
  WideString directory;  // never empty: "." for a bare file name
  WideString fileName;   // without a leading backslash
};

// C:\work\base.img gives C:\work and base.img; C:\base.img gives C:\ and
// base.img; base.img gives . and base.img. A failure of PathCchRemoveFileSpec
// (an empty path among others) leaves as a ResultException.
ImagePathParts SplitImagePath(const WideString& path);

}  // namespace pelorin
