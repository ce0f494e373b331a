// The one export of libpelorin-registry.so: its table of calls.
#include "registry/library.h"

#include <type_traits>

#include "registry/chunk_cache.h"
#include "registry/login.h"

namespace {

// Filled by position, so the order must match the fields of RegistryCalls. The table is constant
// and static, so callers may keep the pointer while the library is loaded.
constexpr pelorin::registry::RegistryCalls kCalls{
    pelorin::registry::kRegistryCallsVersion,
    pelorin::registry::PushImage,
    pelorin::registry::PullImage,
    pelorin::registry::MountFromRegistry,
    pelorin::registry::DefaultCacheFolder,
    pelorin::registry::LogIn,
    pelorin::registry::LogOut,
};

}  // namespace

// Named as kRegistryEntryName says.
extern "C" __attribute__((visibility("default"))) const pelorin::registry::RegistryCalls* PelorinRegistryCalls() {
  return &kCalls;
}

// A lookup by name checks no types; this stops the build instead.
static_assert(std::is_same_v<decltype(&PelorinRegistryCalls), pelorin::registry::RegistryEntry>);
