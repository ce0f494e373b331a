// Image paths of the mount on Linux. The names of the mount root and of each
// volume's files are in zarnfs/mount_names.h.
#pragma once

#include <string>

#include "platform/types.h"
#include "zarnfs/mount_names.h"

namespace zarnfs {

// The store's path form ('\' or '/' between names, a leading '\' for the
// root, each name in its Windows form: platform/linux_names.h) to an
// absolute Linux path; relative paths start at the working directory. false
// for a unit that has no Linux form.
bool NativeImagePath(const WCHAR* directory, const WCHAR* fileName, std::string* path);

}  // namespace zarnfs
