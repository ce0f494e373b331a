// Mounting and dismounting volumes on Linux: a mount server process of its
// own per volume (zarnfs-mount-server, installed beside the library), found
// again by dismount through the record it leaves in the mount root.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace zarnfs {

// Returns once the server serves the volume, or with the failure.
HRESULT MountVolume(const WCHAR* directory, const WCHAR* fileName, uint32_t flags,
                    const GUID* volumeId);

// Unmounts (lazily when busy), ends the server, removes the mount directory.
HRESULT DismountVolume(const GUID* volumeId);

}  // namespace zarnfs
