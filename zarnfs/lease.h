// Leases: how gc knows what open readers use. Each open reader keeps one
// file in kDataFolder/kLeaseFolder naming the data files of the image it
// opened, with a shared lock on it for as long as it is open. A lease that
// gc can lock exclusively belongs to a reader that is gone (the system
// released its lock), and is removed. See FORMAT.md.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "file.h"
#include "format.h"

namespace zarnfs {

WideString LeaseFolderOf(const WideString& dataFolder);

class Lease {
 public:
  Lease() = default;
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Writes a lease on `packs` for the reader of `image` in `dataFolder` and
  // holds it until destroyed. The file appears whole and locked (it is
  // written and locked under a temporary name first).
  HRESULT Take(const WideString& dataFolder, const WideString& image, const std::vector<PackRef>& packs);

 private:
  File file_;
  WideString path_;
  WideString folder_;
};

// What the leases of a data folder hold.
struct LeasedData {
  std::unordered_set<std::string> packs;  // ids (16 bytes) of the data files live readers use
  uint64_t liveReaders = 0;
  uint64_t deadLeasesRemoved = 0;
};

// Reads every lease in `dataFolder`, removing those no reader holds. Fails
// when a live lease cannot be read: what its reader uses would not be known.
HRESULT CollectLeases(const WideString& dataFolder, LeasedData* leased);

}  // namespace zarnfs
