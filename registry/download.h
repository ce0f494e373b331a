// One blob from a registry into a local file, through TARGET.zarn-partial:
// what an earlier run left there is kept and the rest asked for with a
// Range, so that a pull cut off and run again fetches what is missing. The
// blob is renamed over its target only once its size and digest are right
// and the caller's check of the whole file passed; bytes that are not the
// blob's are removed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "registry/client.h"
#include "registry/local_file.h"
#include "registry/manifest.h"
#include "registry/status.h"

namespace pelorin::registry {

struct DownloadCounts {
  uint64_t fetched = 0;  // bytes received in this run that were kept
  uint64_t resumed = 0;  // bytes an earlier run had left
  uint64_t resent = 0;   // bytes received again (a registry that ignored the Range)
};

// `check` (when set) is given the partial file's path once the blob is
// whole; `progress` gets the bytes as they come and those found held.
Status DownloadBlob(RegistryClient& client, const BlobRef& blob, const std::string& target, mode_t mode,
                    const std::function<Status(const std::string&)>& check,
                    const std::function<void(uint64_t)>& progress, DownloadCounts* counts);

}  // namespace pelorin::registry
