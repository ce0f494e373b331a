// The FUSE low-level operations that show one open image as a read-only
// Linux file system. One node id per image record (record id + 1, so the root
// record 0 is FUSE_ROOT_ID): every name of a hard-linked file is one inode.
#pragma once

#include <cstdint>
#include <string>

#include "zarnfs/reader.h"

namespace zarnfs {

struct VolumeOptions {
  uint32_t defaultUid = 0;  // owner of entries whose descriptor names no Unix user
  uint32_t defaultGid = 0;
  uint64_t imageBytes = 0;  // for statfs
  int readyFd = -1;  // the server's ready pipe: written once the kernel's INIT is answered
};

// The FUSE options of a read-only volume named `fsname` (its ',' and '\'
// escaped); other users may read it too where that needs no fuse.conf (root).
std::string ReadOnlyMountOptions(const std::string& fsname);

// Serves `reader` at `mountPoint` with FUSE options `fuseOptions` (the "-o"
// list) on several threads until the volume is unmounted or the server is
// told to stop. Returns 0 after a clean end, or the HRESULT of the step that
// failed before serving (with a line on stderr saying why); `options.readyFd`
// is then still open for the caller to pass the failure on.
HRESULT ServeVolume(const ImageReader& reader, const std::string& mountPoint,
                    const std::string& fuseOptions, const VolumeOptions& options);

}  // namespace zarnfs
