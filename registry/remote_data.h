// The data files of an image in a registry, as a reader's data-file source:
// each chunk is fetched at its first read with an HTTP range request (the
// first few alone; later ones, once the data file's index is fetched, with the
// chunks of a window of the data file around them, so that a scan of the tree
// takes few requests; a scan has the next windows fetched by a few background
// threads), checked against its hash and kept in the chunk cache; what was read once is read again from the cache. A fetch that fails (the registry gone, a timeout, other bytes)
// fails the read and leaves a line on stderr.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "registry/chunk_cache.h"
#include "registry/client.h"
#include "registry/manifest.h"
#include "zarnfs/reader.h"

namespace pelorin::registry {

struct FetchCounters {
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> failures{0};
};

class RegistryDataFiles : public zarnfs::DataFileSource {
 public:
  RegistryDataFiles(std::shared_ptr<RegistryClient> client, std::vector<DataLayer> layers,
                    std::shared_ptr<ChunkCache> cache);
  HRESULT Open(const zarnfs::DataFileId& id, std::unique_ptr<zarnfs::DataFileBytes>* file) const override;
  const FetchCounters& counters() const { return *counters_; }

 private:
  std::shared_ptr<RegistryClient> client_;
  std::vector<DataLayer> layers_;
  std::shared_ptr<ChunkCache> cache_;
  std::shared_ptr<FetchCounters> counters_;
};

}  // namespace pelorin::registry
