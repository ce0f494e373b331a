// Volumes served by a program other than the store's own mount server: one
// that reads an image through a data-file source of its own (a registry, for
// one). Linux only.
#pragma once

#include "zarnfs/zarnfs.h"

#if !defined(_WIN32)
namespace zarnfs {

// Starts `server SOURCE MOUNT-POINT {GUID}` (an absolute path) as
// ZarnMountImage starts the store's server: with the ready pipe as descriptor
// 3 and its output in the volume's log, and returns once it serves. The
// volume is then dismounted with ZarnDismountImage like any other.
ZARNFS_API HRESULT MountServedVolume(const char* server, const char* source, const GUID* volumeId);

}  // namespace zarnfs
#endif
