// Leases: how gc knows what open readers, running builds and pulls use. Each
// keeps one file in the data folder's kLeaseFolder naming the data files of the
// image it opened (a reader) or the data files it may take chunks from or
// brings in (a writer), with a shared lock on it for as long as it is open. A
// lease that gc can lock exclusively belongs to a process that is gone (the
// system released its lock), and is removed. See FORMAT.md.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "zarnfs/io/file.h"
#include "zarnfs/format/format.h"

namespace zarnfs {

WideString LeaseFolderOf(const WideString& dataFolder);

class Lease {
 public:
  Lease() = default;
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  enum class Holder { kReader, kWriter };

  // Writes a lease on `dataFiles` for the reader or writer of `image` in
  // `dataFolder` and holds it until Drop or destruction. The file appears
  // whole and locked (it is written and locked under a temporary name first).
  HRESULT Take(const WideString& dataFolder, const WideString& image, const std::vector<DataFileRef>& dataFiles,
               Holder holder = Holder::kReader);
  bool IsHeld() const { return file_.IsOpen(); }
  // Removes the lease (and the lease folder with the last one).
  void Drop();

 private:
  File file_;
  WideString path_;
  WideString folder_;
};

// What the leases of a data folder hold.
struct LeasedData {
  std::unordered_set<std::string> dataFiles;  // ids (16 bytes) of the data files live readers use
  uint64_t liveReaders = 0;
  uint64_t liveWriters = 0;
  uint64_t deadLeasesRemoved = 0;
};

// Reads every lease in `dataFolder`, removing those no reader holds. Fails
// when a live lease cannot be read: what its reader uses would not be known.
HRESULT CollectLeases(const WideString& dataFolder, LeasedData* leased);

}  // namespace zarnfs
