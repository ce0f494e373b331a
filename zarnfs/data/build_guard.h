// What keeps a build or a pull safe beside the other commands of its folder
// (FORMAT.md, "Locks"):
//
// - the image's name, held from before the base is read until the commit, so
//   that a second writer of that name waits and then builds over what the
//   first committed, and no addition is lost;
// - a lease on every data file the writer may take chunks from or brings in,
//   written under the data lock together with the listing it names, so that
//   gc, which holds that lock for its whole run, frees none of them and no
//   range in them until the writer's image is committed;
// - the data lock again while the commit names its data file and its image,
//   so that gc sees both or neither.
//
// Used from one thread; the name is let go when the guard is destroyed, also
// without a commit. A build that made the data folder and leaves no image
// removes it again when it is empty.
#pragma once

#include <functional>
#include <vector>

#include "zarnfs/io/file.h"
#include "zarnfs/format/format.h"
#include "zarnfs/data/lease.h"
#include "zarnfs/data/lock.h"

namespace zarnfs {

class BuildGuard {
 public:
  BuildGuard() = default;
  ~BuildGuard();
  BuildGuard(const BuildGuard&) = delete;
  BuildGuard& operator=(const BuildGuard&) = delete;

  // Makes the data folder of `directory`, shows that it takes a new file,
  // and holds image `name`'s name, waiting for the writer that holds it.
  // `*committedMeanwhile` is true when the name holds an image now that it
  // did not hold when the call began, or that the writer waited for
  // committed: a build asked to start empty builds over it, since its caller
  // chose to before that image existed.
  HRESULT HoldName(const WideString& directory, const WideString& name, bool* committedMeanwhile);

  // Under the data lock: lists the data folder's data files into
  // `*dataFiles`, runs `loadBase` (which adds the data files the base uses),
  // and leases them all.
  HRESULT LeaseDataFiles(const std::function<HRESULT(std::vector<DataFileRef>*)>& loadBase,
                         std::vector<WideString>* dataFiles);
  // Under the data lock: leases `dataFiles` (a pull's, which need not be there).
  HRESULT LeasePulledDataFiles(const std::vector<DataFileRef>& dataFiles);

  // Runs `publish`, which gives the data file and the image their names,
  // under the data lock; once it succeeded, drops the lease there and lets
  // the name go.
  HRESULT Commit(const std::function<HRESULT()>& publish);

 private:
  HRESULT TakeLease(const std::vector<DataFileRef>& dataFiles);

  WideString dataFolder_;
  WideString imagePath_;
  FileLock name_;
  Lease lease_;
  bool madeDataFolder_ = false;
  bool committed_ = false;
};

}  // namespace zarnfs
