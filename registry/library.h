// The registry's work as the shared library libpelorin-registry.so hands it
// to the `pelorin` command, which opens it only when a registry command runs:
// libcurl, OpenSSL and their libraries are then mapped by that command alone.
// The library exports one function, kRegistryEntryName, that returns its
// table of calls. Both sides are built together from these headers; the
// version names a table whose calls or argument types have changed.
#pragma once

#include <cstdint>
#include <string>

#include "platform/types.h"
#include "registry/auth.h"
#include "registry/client.h"
#include "registry/reference.h"
#include "registry/registry_mount.h"
#include "registry/status.h"
#include "registry/transfer.h"

namespace pelorin::registry {

inline constexpr char kRegistryLibraryName[] = "libpelorin-registry.so";
inline constexpr char kRegistryEntryName[] = "PelorinRegistryCalls";
inline constexpr uint32_t kRegistryCallsVersion = 2;

struct RegistryCalls {
  uint32_t version;  // kRegistryCallsVersion of the library's build
  Status (*pushImage)(const std::string& imagePath, const Reference& reference, const TransferSettings& settings,
                      PushReport* report);
  Status (*pullImage)(const Reference& reference, const std::string& directory, const TransferSettings& settings,
                      PullReport* report);
  Status (*mountFromRegistry)(const Reference& reference, const MountSettings& settings, const GUID& volume);
  std::string (*defaultCacheFolder)();
  Status (*logIn)(const std::string& host, const ClientOptions& options, const Credentials& credentials,
                  std::string* file);
  Status (*logOut)(const std::string& host, std::string* file, bool* removed);
};

// The type of the library's one export.
using RegistryEntry = const RegistryCalls* (*)();

}  // namespace pelorin::registry
