#include "tools/registry_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "zarnfs/mount_names.h"

namespace pelorin::tools {
namespace {

// The registry library's path: in the folder of libzarnfs.so as loaded, or
// the bare name (the loader's search) if that cannot be told.
std::string LibraryPath() {
  Dl_info info{};
  const std::string name = registry::kRegistryLibraryName;
  if (dladdr(reinterpret_cast<void*>(&zarnfs::MountRoot), &info) == 0 || info.dli_fname == nullptr) return name;
  const std::string store = info.dli_fname;
  const size_t slash = store.rfind('/');
  return slash == std::string::npos ? name : store.substr(0, slash + 1) + name;
}

// `why` is prefixed with the path unless it names it, as dlerror() mostly does.
[[noreturn]] void FailLoading(const std::string& path, const std::string& why) {
  const std::string text = why.find(path) == std::string::npos ? path + ": " + why : why;
  std::fprintf(stderr, "pelorin: the registry commands cannot load %s: %s\n", registry::kRegistryLibraryName,
               text.c_str());
  throw CLI::RuntimeError(1);
}

std::string LastError() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown failure";
}

}  // namespace

void RegistryLibrary::Closer::operator()(void* handle) const { dlclose(handle); }

RegistryLibrary RegistryLibrary::OpenOrFail() {
  const std::string path = LibraryPath();
  // Resolved in full now, so that a missing symbol fails here rather than in
  // the middle of a transfer; never unmapped, so that libcurl and OpenSSL
  // keep their state and exit handlers until the process ends.
  std::unique_ptr<void, Closer> handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
  if (!handle) FailLoading(path, LastError());
  const auto entry = reinterpret_cast<registry::RegistryEntry>(dlsym(handle.get(), registry::kRegistryEntryName));
  if (entry == nullptr) FailLoading(path, LastError());
  const registry::RegistryCalls* calls = entry();
  if (calls == nullptr || calls->version != registry::kRegistryCallsVersion) {
    FailLoading(path, "its calls are of version " + std::to_string(calls == nullptr ? 0 : calls->version) +
                          ", this pelorin's of " + std::to_string(registry::kRegistryCallsVersion));
  }
  return RegistryLibrary(std::move(handle), calls);
}

}  // namespace pelorin::tools
