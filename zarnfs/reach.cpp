/*
 * Walks an image from record 0 with an explicit stack of record ids and adds up what it meets.
 * Each popped record adds its own size and its named streams' sizes, and its extents either add
 * zero bytes or name a chunk. Directories then offer their children for the stack. Totals are
 * added to the output without clearing it, so callers pass a fresh Reached, and a failure leaves
 * partial totals there.
 */
#include "reach.h"

#include <algorithm>

#include "format.h"

namespace zarnfs {

namespace {

HRESULT AddExtents(const ImageReader::Impl& image, uint32_t first, uint32_t count, Reached* out) {
  for (uint32_t i = first; i < first + count; ++i) {
    ExtentRef e;
    const HRESULT hr = image.Element(kSectionExtents, i, &e);
    if (FAILED(hr)) return hr;
    if (e.chunk == kNone) {
      out->zeroBytes += e.length;
    } else {
      out->chunks.push_back(e.chunk);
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
  HRESULT hr;
  while (!stack.empty()) {
    const uint32_t id = stack.back();
    stack.pop_back();
    ++out->records;
    RecordRef r;
    if (FAILED(hr = image.Record(id, &r))) return hr;
    out->logicalBytes += r.size;
    if (FAILED(hr = AddExtents(image, r.firstExtent, r.extentCount, out))) return hr;
    if (FAILED(hr = image.Streams(r, &streams))) return hr;
    for (const StreamEntry& s : streams) {
      out->logicalBytes += s.ref.size;
      if (FAILED(hr = AddExtents(image, s.ref.firstExtent, s.ref.extentCount, out))) return hr;
    }
    // Tested only after the streams, so a directory's own named streams are counted too.
    if ((r.attributes & kDirectoryAttribute) == 0) continue;
    if (FAILED(hr = image.Children(id, 0, kNone, &children))) return hr;
    out->names += children.size();
    for (const DirectoryEntry& child : children) {
      if (seen[child.recordId]++ == 0) stack.push_back(child.recordId);
    }
  }
  // std::unique drops only adjacent repeats, hence the sort: 5, 2, 5 becomes 2, 5, 5 and then 2,
  // 5.
  std::sort(out->chunks.begin(), out->chunks.end());
  out->chunks.erase(std::unique(out->chunks.begin(), out->chunks.end()), out->chunks.end());
  return S_OK;
}

}  // namespace zarnfs
