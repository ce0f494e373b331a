// The serving side of a mount: what a mount server needs to show one open
// image as a read-only FUSE volume and to tell the mounting call how it went
// (the launching side is served_mount.h). The store's own server and the
// registry's serve through it. Linux only.
//
// Nothing here is exported from the store's library: a server links the
// serving library (zarnfs_serving, the FUSE operations) with the store's core,
// from which the volume takes its view of an entry.
#pragma once

#include <cstdint>
#include <string>

#include "zarnfs/reader.h"

#if !defined(_WIN32)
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
// is then still open for the caller to pass the failure on (SendResult).
HRESULT ServeVolume(const ImageReader& reader, const std::string& mountPoint,
                    const std::string& fuseOptions, const VolumeOptions& options);

// The ready pipe, descriptor `fd`, on which the mounting call waits: first
// the server's process id, then one HRESULT, 0 once the volume serves.
//
// The first step of a server: forks, and the process that was started exits,
// so the server belongs to no caller; the server sends its pid on `fd` and
// leaves the working directory. Returns only in the server: false, with the
// failure sent, when it cannot fork.
bool DetachServer(int fd);

// Sends `result` and closes `fd`; a closed pipe (the caller gave up) is
// ignored, and so is `fd` -1 (the result was sent).
void SendResult(int fd, HRESULT result);

}  // namespace zarnfs
#endif
