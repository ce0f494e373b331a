/*
 * Walks an image depth-first from record 0 with an explicit stack, adding up names, records and
 * sizes and listing the chunks in use. For a record taken from the stack, AddExtents splits the
 * extents of its data and of its named streams into zero bytes and chunk uses; a directory then
 * pushes its children. After the walk the uses are sorted and folded into distinct chunks. Totals
 * are added to `out` as the walk goes, so it must start zeroed, and a failure leaves it partly
 * filled.
 */
#include "zarnfs/read/reach.h"

#include <algorithm>

#include "zarnfs/format/format.h"

namespace zarnfs {

namespace {

struct ChunkUse {
  uint32_t chunk;
  uint32_t record;
};

HRESULT AddExtents(const ImageReader::Impl& image, uint32_t record, uint32_t first, uint32_t count,
                   Reached* out, std::vector<ChunkUse>* uses) {
  for (uint32_t i = first; i < first + count; ++i) {
    ExtentRef e;
    const HRESULT hr = image.Element(kSectionExtents, i, &e);
    if (FAILED(hr)) return hr;
    if (e.chunk == kNone) {
      out->zeroBytes += e.length;
    } else {
      uses->push_back({e.chunk, record});
    }
  }
  return S_OK;
}

}  // namespace

HRESULT Reach(const ImageReader::Impl& image, Reached* out) {
  std::vector<uint8_t> seen(image.RecordCount(), 0);
  std::vector<uint32_t> stack{0};
  seen[0] = 1;
  std::vector<DirectoryEntry> children;
  std::vector<StreamEntry> streams;
  std::vector<ChunkUse> uses;
  HRESULT hr;
  while (!stack.empty()) {
    const uint32_t id = stack.back();
    stack.pop_back();
    ++out->records;
    RecordRef r;
    if (FAILED(hr = image.Record(id, &r))) return hr;
    out->logicalBytes += r.size;
    if (FAILED(hr = AddExtents(image, id, r.firstExtent, r.extentCount, out, &uses))) return hr;
    if (FAILED(hr = image.Streams(r, &streams))) return hr;
    for (const StreamEntry& s : streams) {
      out->logicalBytes += s.ref.size;
      if (FAILED(hr = AddExtents(image, id, s.ref.firstExtent, s.ref.extentCount, out, &uses))) return hr;
    }
    if ((r.attributes & kDirectoryAttribute) == 0) continue;
    if (FAILED(hr = image.Children(id, 0, kNone, &children))) return hr;
    out->names += children.size();
    for (const DirectoryEntry& child : children) {
      if (seen[child.recordId]++ == 0) stack.push_back(child.recordId);
    }
  }
  // Sorting by chunk and then by record puts equal chunks side by side, lowest record first: the
  // uses (7, 4), (3, 9), (7, 2) give chunks 3, 7 and chunkUsers 9, 2.
  std::sort(uses.begin(), uses.end(), [](const ChunkUse& a, const ChunkUse& b) {
    return a.chunk != b.chunk ? a.chunk < b.chunk : a.record < b.record;
  });
  for (const ChunkUse& use : uses) {
    if (!out->chunks.empty() && out->chunks.back() == use.chunk) continue;
    out->chunks.push_back(use.chunk);
    out->chunkUsers.push_back(use.record);
  }
  return S_OK;
}

}  // namespace zarnfs
