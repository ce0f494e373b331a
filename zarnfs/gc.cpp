// Garbage collection: data files no image of the directory uses are removed;
// in data files some image still uses, the space of the chunks none uses is
// released where the file system can (they then read as zeros, which the
// writer's byte comparison never mistakes for the old content).
#include <map>
#include <set>
#include <string>

#include "errors.h"
#include "image_reader_impl.h"
#include "images_in_directory.h"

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
  std::map<PackKey, std::set<std::pair<uint64_t, uint32_t>>> live;
  for (const WideString& name : images) {
    ImageReader::Impl image;
    if (FAILED(hr = image.Load(directory, name, false))) return hr;
    // Its metadata blocks are chunks of the data files too.
    for (const ChunkRef& block : image.blocks()) {
      live[KeyOf(image.packs()[block.pack])].insert({block.offset, block.length});
    }
    for (uint32_t i = 0; i < image.Count(kSectionChunks); ++i) {
      ChunkRef chunk;
      if (FAILED(hr = image.Chunk(i, &chunk, false))) return hr;
      live[KeyOf(image.packs()[chunk.pack])].insert({chunk.offset, chunk.length});
    }
    ++report->imagesKept;
  }

  const WideString folder = DataFolderOf(directory);
  std::vector<WideString> files;
  if (FAILED(hr = ListFiles(folder, &files))) return hr;
  for (const WideString& file : files) {
    PackRef id;
    if (!ParsePackFileName(file, &id)) continue;
    const WideString path = JoinPath(folder, file);
    auto used = live.find(KeyOf(id));
    if (used == live.end()) {
      const uint64_t size = SizeOf(path);
      if (FAILED(hr = RemoveFile(path))) return hr;
      ++report->dataFilesRemoved;
      report->bytesFreed += size;
      continue;
    }
    PackReader pack;
    if (FAILED(pack.Open(path, &id))) continue;
    File writable;
    bool opened = false;
    for (const PackIndexEntry& entry : pack.index()) {
      if (used->second.count({entry.offset, entry.length}) != 0) continue;
      if (!opened) {
        if (FAILED(hr = File::OpenWrite(path, &writable))) return hr;
        opened = true;
      }
      hr = writable.ReleaseRange(entry.offset, entry.length);
      if (FAILED(hr)) return hr;
      if (hr == S_OK) report->bytesFreed += entry.length;
    }
  }
  if (FAILED(hr = RemoveStaleTemporaries(directory, report))) return hr;
  if (FAILED(hr = RemoveStaleTemporaries(folder, report))) return hr;
  return SyncDirectory(directory);
}

}  // namespace zarnfs
