#include "zarnfs/data/build_guard.h"

#include <algorithm>
#include <cstring>

#include "zarnfs/format/errors.h"
#include "zarnfs/data/data_file.h"

namespace zarnfs {
namespace {

bool HoldsFile(const WideString& path) {
  bool exists = false, isDirectory = false;
  return SUCCEEDED(PathExists(path, &exists, &isDirectory)) && exists && !isDirectory;
}

// A folder the build cannot write to fails here, as the image's failure,
// rather than at the first chunk of whichever file comes first.
HRESULT CheckTakesFiles(const WideString& folder) {
  const WideString probe = JoinPath(folder, TemporaryName(WIDE("probe")));
  File file;
  const HRESULT hr = File::CreateNew(probe, &file);
  if (FAILED(hr)) return hr;
  file.Close();
  return RemoveFile(probe);
}

bool SameDataFile(const DataFileRef& a, const DataFileRef& b) { return std::memcmp(a.id, b.id, sizeof a.id) == 0; }

}  // namespace

BuildGuard::~BuildGuard() {
  lease_.Drop();
  name_.Release();
  // Only what this build made, and only when nothing is in it.
  if (madeDataFolder_ && !committed_) RemoveEmptyDirectory(dataFolder_);
}

HRESULT BuildGuard::HoldName(const WideString& directory, const WideString& name, bool* committedMeanwhile) {
  *committedMeanwhile = false;
  dataFolder_ = DataFolderOf(directory);
  imagePath_ = JoinPath(directory, name);
  const bool existed = HoldsFile(imagePath_);
  HRESULT hr = MakeDirectory(dataFolder_, &madeDataFolder_);
  if (FAILED(hr)) return hr;
  // The lock makes the folder again if a failed first build of another
  // image took it away meanwhile; held, it keeps the folder from going.
  bool waited = false;
  if (FAILED(hr = name_.Acquire(dataFolder_, ImageLockName(name), LockMode::kExclusive, &waited))) return hr;
  if (FAILED(hr = CheckTakesFiles(dataFolder_))) return hr;
  *committedMeanwhile = (waited || !existed) && HoldsFile(imagePath_);
  return S_OK;
}

HRESULT BuildGuard::LeaseDataFiles(const std::function<HRESULT(std::vector<DataFileRef>*)>& loadBase,
                                   std::vector<WideString>* dataFiles) {
  FileLock dataLock;
  HRESULT hr = dataLock.Acquire(dataFolder_, kDataLockName,
                                LockMode::kShared);
  if (FAILED(hr)) return hr;
  std::vector<WideString> files;
  if (FAILED(hr = ListFiles(dataFolder_, &files))) return hr;
  std::vector<DataFileRef> leased;
  dataFiles->clear();
  for (WideString& file : files) {
    DataFileRef id;
    if (!ParseDataFileName(file, &id)) continue;
    leased.push_back(id);
    dataFiles->push_back(std::move(file));
  }
  // The base is read here too: another writer of the base's name may commit
  // meanwhile, and what the base read then uses must be leased as well.
  std::vector<DataFileRef> baseDataFiles;
  if (FAILED(hr = loadBase(&baseDataFiles))) return hr;
  for (const DataFileRef& dataFile : baseDataFiles) {
    if (std::none_of(leased.begin(), leased.end(), [&](const DataFileRef& p) { return SameDataFile(p, dataFile); })) {
      leased.push_back(dataFile);
    }
  }
  return TakeLease(leased);
}

HRESULT BuildGuard::LeasePulledDataFiles(const std::vector<DataFileRef>& dataFiles) {
  FileLock dataLock;
  const HRESULT hr = dataLock.Acquire(dataFolder_, kDataLockName,
                                      LockMode::kShared);
  return FAILED(hr) ? hr : TakeLease(dataFiles);
}

// Without data files there is nothing to keep, and no lease.
HRESULT BuildGuard::TakeLease(const std::vector<DataFileRef>& dataFiles) {
  if (dataFiles.empty()) return S_OK;
  return lease_.Take(dataFolder_, imagePath_, dataFiles, Lease::Holder::kWriter);
}

HRESULT BuildGuard::Commit(const std::function<HRESULT()>& publish) {
  FileLock dataLock;
  HRESULT hr = dataLock.Acquire(dataFolder_, kDataLockName,
                                LockMode::kShared);
  if (FAILED(hr) || FAILED(hr = publish())) return hr;
  committed_ = true;
  lease_.Drop();
  dataLock.Release();
  name_.Release();
  return S_OK;
}

}  // namespace zarnfs
