// Garbage collection: data files no image of the folder uses are removed;
// in data files some image still uses, the space of the chunks none uses is
// released where the file system can (they then read as zeros, which the
// writer's byte comparison never mistakes for the old content). Data files
// an open reader or a running build or pull holds a lease on are left whole.
//
// gc holds the data lock exclusively for its whole run: builds list the data
// files they lease, and name what they commit, under the same lock shared,
// so a run sees every lease and every image as they are before or after.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zarnfs/format/errors.h"
#include "zarnfs/api/gc.h"
#include "zarnfs/read/image_content.h"
#include "zarnfs/data/images_in_folder.h"
#include "zarnfs/data/lease.h"
#include "zarnfs/data/lock.h"
#include "zarnfs/read/reach.h"

namespace zarnfs {
namespace {

using DataFileKey = std::string;

DataFileKey KeyOf(const DataFileRef& id) { return DataFileKey(reinterpret_cast<const char*>(id.id), sizeof id.id); }

uint64_t SizeOf(const WideString& path) {
  File file;
  uint64_t size = 0;
  if (SUCCEEDED(File::OpenRead(path, &file))) file.Size(&size);
  return size;
}

// Temporaries of a build whose process is gone.
HRESULT RemoveStaleTemporaries(const WideString& folder, GarbageReport* report) {
  std::vector<WideString> files;
  const HRESULT hr = ListFiles(folder, &files);
  if (FAILED(hr)) return hr;
  for (const WideString& file : files) {
    uint32_t pid = 0;
    if (!IsTemporaryName(file, &pid) || pid == CurrentProcessId() || ProcessIsAlive(pid)) continue;
    const WideString path = JoinPath(folder, file);
    const uint64_t size = SizeOf(path);
    if (SUCCEEDED(RemoveFile(path))) {
      ++report->temporariesRemoved;
      report->bytesFreed += size;
    }
  }
  return S_OK;
}

using ChunkSet = std::set<std::pair<uint64_t, uint32_t>>;

// Bytes of the frames of a data file that no image uses (a frame is used
// when any of its chunks is). `used` is a copy: frames counted join it.
uint64_t UnusedBytes(const DataFileReader& dataFile, ChunkSet used) {
  uint64_t bytes = 0;
  for (const DataFileIndexEntry& entry : dataFile.index()) {
    // A frame holds one or more chunks: its stored bytes count once.
    if (used.count({entry.offset, entry.storedLength}) == 0 && used.insert({entry.offset, entry.storedLength}).second) {
      bytes += entry.storedLength;
    }
  }
  return bytes;
}

// The ranges of the chunks of a data file that no image uses, in file order,
// those that touch made one so that the blocks they share are released too.
std::vector<std::pair<uint64_t, uint64_t>> UnusedRanges(const DataFileReader& dataFile, const ChunkSet& used) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // offset, end
  for (const DataFileIndexEntry& entry : dataFile.index()) {
    if (used.count({entry.offset, entry.storedLength}) == 0) {
      ranges.emplace_back(entry.offset, entry.offset + entry.storedLength);
    }
  }
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (const auto& range : ranges) {
    if (!merged.empty() && range.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

// Releases the space of the chunks of a data file that no image uses,
// counting only the space the file held there (a range released by an
// earlier run frees nothing more).
HRESULT ReleaseUnusedChunks(const WideString& path, const DataFileReader& dataFile, const ChunkSet& used,
                            GarbageReport* report) {
  File writable;
  for (const auto& [offset, end] : UnusedRanges(dataFile, used)) {
    HRESULT hr = S_OK;
    if (!writable.IsOpen() && FAILED(hr = File::OpenWrite(path, &writable))) return hr;
    uint64_t before = 0;
    if (FAILED(hr = writable.AllocatedBytes(offset, end - offset, &before))) return hr;
    if (before == 0) continue;
    hr = writable.ReleaseRange(offset, end - offset);
    if (FAILED(hr)) return hr;
    if (hr != S_OK) continue;
    uint64_t after = 0;
    if (FAILED(hr = writable.AllocatedBytes(offset, end - offset, &after))) return hr;
    if (after < before) report->bytesFreed += before - after;
  }
  return S_OK;
}

// Adds the chunks image `name` uses, its metadata blocks included.
HRESULT AddLiveChunks(const WideString& imageFolder, const WideString& name, std::map<DataFileKey, ChunkSet>* live) {
  ImageReader::Impl image;
  HRESULT hr = image.Load(imageFolder, name, false);
  if (FAILED(hr)) return hr;
  // Every data file the image lists must be there for it to open, also one
  // none of whose chunks it reaches any more (an extension that replaced all
  // its base's entries keeps the base's table): such a file stays, emptied.
  for (const DataFileRef& id : image.dataFiles()) (*live)[KeyOf(id)];
  // Its metadata blocks are chunks of the data files too.
  for (const ChunkRef& block : image.blocks()) {
    (*live)[KeyOf(image.dataFiles()[block.dataFile])].insert({block.offset, block.storedLength});
  }
  // The chunks its entries use, by a walk from its root: an image extended in
  // place may list chunks of entries it replaced, which need not be kept.
  Reached reached;
  if (FAILED(hr = Reach(image, &reached))) return hr;
  for (uint32_t i : reached.chunks) {
    ChunkRef chunk;
    if (FAILED(hr = image.Chunk(i, &chunk, false))) return hr;
    (*live)[KeyOf(image.dataFiles()[chunk.dataFile])].insert({chunk.offset, chunk.storedLength});
  }
  return S_OK;
}

// The name locks a killed build left: one nobody holds is removed.
void RemoveStaleNameLocks(const WideString& dataFolder) {
  std::vector<WideString> files;
  if (FAILED(ListFiles(LockFolderOf(dataFolder), &files))) return;
  for (const WideString& file : files) {
    if (!IsImageLockName(file)) continue;
    FileLock stale;
    bool held = false;
    if (SUCCEEDED(stale.TryAcquire(dataFolder, file, LockMode::kExclusive, &held)) && held) stale.Release();
  }
}

HRESULT CollectUnderLock(const WideString& imageFolder, GarbageReport* report,
                         const std::function<void()>& beforeFreeing) {
  // Every image must be readable: the data of one that is not would be lost.
  std::vector<WideString> images;
  HRESULT hr = ListImages(imageFolder, &images);
  if (FAILED(hr)) return hr;
  std::map<DataFileKey, ChunkSet> live;
  for (const WideString& name : images) {
    if (FAILED(hr = AddLiveChunks(imageFolder, name, &live))) {
      report->failedImage = name;
      return hr;
    }
    ++report->imagesKept;
  }

  const WideString dataFolder = DataFolderOf(imageFolder);
  LeasedData leased;
  if (FAILED(hr = CollectLeases(dataFolder, &leased))) return hr;
  report->liveReaders = leased.liveReaders;
  report->liveWriters = leased.liveWriters;
  report->deadLeasesRemoved = leased.deadLeasesRemoved;
  if (beforeFreeing) beforeFreeing();

  std::vector<WideString> files;
  if (FAILED(hr = ListFiles(dataFolder, &files))) return hr;
  for (const WideString& file : files) {
    DataFileRef id;
    if (!ParseDataFileName(file, &id)) continue;
    const WideString path = JoinPath(dataFolder, file);
    const bool isLeased = leased.dataFiles.count(KeyOf(id)) != 0;
    auto used = live.find(KeyOf(id));
    if (used == live.end()) {
      const uint64_t size = SizeOf(path);
      if (isLeased) {
        ++report->dataFilesKept;
        report->bytesKept += size;
        continue;
      }
      if (FAILED(hr = RemoveFile(path))) return hr;
      ++report->dataFilesRemoved;
      report->bytesFreed += size;
      continue;
    }
    DataFileReader dataFile;
    if (FAILED(dataFile.Open(path, &id))) continue;
    if (isLeased) {
      const uint64_t unused = UnusedBytes(dataFile, used->second);
      if (unused != 0) {
        ++report->dataFilesKept;
        report->bytesKept += unused;
      }
      continue;
    }
    if (FAILED(hr = ReleaseUnusedChunks(path, dataFile, used->second, report))) return hr;
  }
  if (FAILED(hr = RemoveStaleTemporaries(imageFolder, report))) return hr;
  if (FAILED(hr = RemoveStaleTemporaries(dataFolder, report))) return hr;
  if (FAILED(hr = RemoveStaleTemporaries(LeaseFolderOf(dataFolder), report))) return hr;
  RemoveStaleNameLocks(dataFolder);
  return SyncDirectory(imageFolder);
}

}  // namespace

HRESULT CollectGarbage(WideStringView directory, GarbageReport* report) {
  return CollectGarbage(directory, report, nullptr);
}

HRESULT CollectGarbage(WideStringView imageFolderView, GarbageReport* report,
                       const std::function<void()>& beforeFreeing) {
  *report = GarbageReport{};
  const WideString imageFolder = imageFolderView.empty() ? WideString(WIDE(".")) : WideString(imageFolderView);
  bool exists = false, isDirectory = false;
  HRESULT hr = PathExists(imageFolder, &exists, &isDirectory);
  if (FAILED(hr)) return hr;
  if (!exists || !isDirectory) return kPathNotFound;
  // Waits for the builds, pulls and readers in the middle of a step that
  // must not see gc, and holds them back until it is done.
  const WideString dataFolder = DataFolderOf(imageFolder);
  bool madeFolder = false;
  FileLock lock;
  hr = MakeDirectory(dataFolder, &madeFolder);
  if (SUCCEEDED(hr)) hr = lock.Acquire(dataFolder, kDataLockName, LockMode::kExclusive);
  // Where this process may only read, it frees nothing either.
  if (hr == kAccessDenied) hr = lock.AcquireToRead(dataFolder, kDataLockName, LockMode::kExclusive);
  if (FAILED(hr)) return hr;
  hr = CollectUnderLock(imageFolder, report, beforeFreeing);
  lock.Release();
  if (madeFolder) RemoveEmptyDirectory(dataFolder);
  return hr;
}

}  // namespace zarnfs
