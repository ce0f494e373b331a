// The store's two mount operations. On Linux an image becomes a read-only
// FUSE volume; Windows has no mount facility here yet.
#include "zarnfs/format/errors.h"
#include "zarnfs/zarnfs.h"

#if !defined(_WIN32)
#include "zarnfs/mount/volume_mount.h"
#endif

extern "C" {

#if defined(_WIN32)
HRESULT ZarnMountImage(const WCHAR*, const WCHAR*, uint32_t, const GUID*) {
  return zarnfs::kNotSupported;
}
HRESULT ZarnDismountImage(const GUID*) { return zarnfs::kNotSupported; }
#else
HRESULT ZarnMountImage(const WCHAR* directory, const WCHAR* fileName, uint32_t flags,
                       const GUID* volumeId) {
  return zarnfs::MountVolume(directory, fileName, flags, volumeId);
}
HRESULT ZarnDismountImage(const GUID* volumeId) { return zarnfs::DismountVolume(volumeId); }
#endif

}  // extern "C"
