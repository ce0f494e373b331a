// Mounting an image straight from a registry. The command fetches the
// manifest and the image file (into the cache folder's images/<digest>/),
// writes what the server needs into the cache folder's mounts/, and starts
// pelorin-registry-server (beside the `pelorin` binary) through the store's
// MountServedVolume; the server reads data chunks from the registry as they
// are read.
#pragma once

#include <cstdint>
#include <string>

#include "platform/types.h"
#include "registry/chunk_cache.h"
#include "registry/client.h"
#include "registry/manifest.h"
#include "registry/reference.h"
#include "registry/status.h"

namespace pelorin::registry {

struct MountSettings {
  ClientOptions client;
  std::string cacheFolder;  // DefaultCacheFolder() when empty
  uint64_t cacheBytes = kDefaultCacheBytes;
  bool prefetch = false;  // fetch every chunk in the background
};

Status MountFromRegistry(const Reference& reference, const MountSettings& settings, const GUID& volume);

// What the server is handed (a JSON file, removed once read).
struct MountDescription {
  std::string reference;
  MountSettings settings;
  std::string imageDirectory;
  ImageManifest manifest;
};
Status ReadMountDescription(const std::string& path, MountDescription* description);

inline constexpr char kRegistryServerName[] = "pelorin-registry-server";

}  // namespace pelorin::registry
