// The registry library (registry/library.h), opened by the registry commands
// when they run, from the folder the store's library was loaded from: the
// project's libraries lie together in the build tree and in an install.
#pragma once

#include <memory>

#include "registry/library.h"

namespace pelorin::tools {

class RegistryLibrary {
 public:
  // The library, or the command ends with exit code 1 after one line that
  // names the library and why it could not be loaded.
  static RegistryLibrary OpenOrFail();

  const registry::RegistryCalls& calls() const { return *calls_; }

 private:
  struct Closer {
    void operator()(void* handle) const;
  };

  RegistryLibrary(std::unique_ptr<void, Closer> handle, const registry::RegistryCalls* calls)
      : handle_(std::move(handle)), calls_(calls) {}

  std::unique_ptr<void, Closer> handle_;
  const registry::RegistryCalls* calls_;
};

}  // namespace pelorin::tools
