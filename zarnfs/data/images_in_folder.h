// Finding the images of a directory: the files in it that start with the
// image magic and are not temporaries.
#pragma once

#include <vector>

#include "platform/wide.h"

namespace zarnfs {

HRESULT ListImages(const WideString& directory, std::vector<WideString>* names);

}  // namespace zarnfs
