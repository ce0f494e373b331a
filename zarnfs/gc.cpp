// Garbage collection: data files no image of the directory uses are removed;
// in data files some image still uses, the space of the chunks none uses is
// released where the file system can (they then read as zeros, which the
// writer's byte comparison never mistakes for the old content). Data files
// an open reader holds a lease on are left whole.
#include <map>
#include <set>
#include <string>

#include "errors.h"
#include "image_reader_impl.h"
#include "images_in_directory.h"
#include "lease.h"

namespace zarnfs {
namespace {

using PackKey = std::string;

PackKey KeyOf(const PackRef& id) { return PackKey(reinterpret_cast<const char*>(id.id), sizeof id.id); }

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

// Bytes of the chunks of a data file that no image uses.
uint64_t UnusedBytes(const PackReader& pack, const ChunkSet& used) {
  uint64_t bytes = 0;
  for (const PackIndexEntry& entry : pack.index()) {
    if (used.count({entry.offset, entry.length}) == 0) bytes += entry.length;
  }
  return bytes;
}

// Releases the space of the chunks of a data file that no image uses.
HRESULT ReleaseUnusedChunks(const WideString& path, const PackReader& pack, const ChunkSet& used,
                            GarbageReport* report) {
  File writable;
  for (const PackIndexEntry& entry : pack.index()) {
    if (used.count({entry.offset, entry.length}) != 0) continue;
    HRESULT hr = S_OK;
    if (!writable.IsOpen() && FAILED(hr = File::OpenWrite(path, &writable))) return hr;
    hr = writable.ReleaseRange(entry.offset, entry.length);
    if (FAILED(hr)) return hr;
    if (hr == S_OK) report->bytesFreed += entry.length;
  }
  return S_OK;
}

}  // namespace

HRESULT CollectGarbage(WideStringView directoryView, GarbageReport* report) {
  *report = GarbageReport{};
  const WideString directory = directoryView.empty() ? WideString(WIDE(".")) : WideString(directoryView);
  bool exists = false, isDirectory = false;
  HRESULT hr = PathExists(directory, &exists, &isDirectory);
  if (FAILED(hr)) return hr;
  if (!exists || !isDirectory) return kPathNotFound;

  // Every image must be readable: the data of one that is not would be lost.
  std::vector<WideString> images;
  if (FAILED(hr = ListImages(directory, &images))) return hr;
  std::map<PackKey, ChunkSet> live;
  for (const WideString& name : images) {
    ImageReader::Impl image;
    if (FAILED(hr = image.Load(directory, name, false))) return hr;
    for (const ChunkRef& chunk : image.chunks()) {
      live[KeyOf(image.packs()[chunk.pack])].insert({chunk.offset, chunk.length});
    }
    ++report->imagesKept;
  }

  // Leases are read after the images: a reader that opens from now on
  // opens an image just read (builds do not run alongside gc).
  const WideString folder = DataFolderOf(directory);
  LeasedData leased;
  if (FAILED(hr = CollectLeases(folder, &leased))) return hr;
  report->liveReaders = leased.liveReaders;
  report->deadLeasesRemoved = leased.deadLeasesRemoved;

  std::vector<WideString> files;
  if (FAILED(hr = ListFiles(folder, &files))) return hr;
  for (const WideString& file : files) {
    PackRef id;
    if (!ParsePackFileName(file, &id)) continue;
    const WideString path = JoinPath(folder, file);
    const bool isLeased = leased.packs.count(KeyOf(id)) != 0;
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
    PackReader pack;
    if (FAILED(pack.Open(path, &id))) continue;
    if (isLeased) {
      const uint64_t unused = UnusedBytes(pack, used->second);
      if (unused != 0) {
        ++report->dataFilesKept;
        report->bytesKept += unused;
      }
      continue;
    }
    if (FAILED(hr = ReleaseUnusedChunks(path, pack, used->second, report))) return hr;
  }
  if (FAILED(hr = RemoveStaleTemporaries(directory, report))) return hr;
  if (FAILED(hr = RemoveStaleTemporaries(folder, report))) return hr;
  if (FAILED(hr = RemoveStaleTemporaries(LeaseFolderOf(folder), report))) return hr;
  return SyncDirectory(directory);
}

}  // namespace zarnfs
