// A stream's extents as reads, sizes and seeks see them. The extents a call
// touches are checked as it goes: the stream's first one starts at 0 and its
// last one ends at its size, the one found holds the offset, each next one
// starts where the one before ended, and each data extent is exactly its
// chunk, inside its data file.
#include <algorithm>
#include <cstring>

#include "zarnfs/read/image_content.h"

namespace zarnfs {

// The extent of a stream that holds `offset`, found by halving; the
// stream's first and last extents are checked to span it.
HRESULT ImageReader::Impl::FindExtent(uint32_t firstExtent, uint32_t extentCount, uint64_t size,
                                     uint64_t offset, uint32_t* index, ExtentRef* extent) const {
  if (extentCount == 0) return kFileCorrupt;
  ExtentRef first, last;
  HRESULT hr = Element(kSectionExtents, firstExtent, &first);
  if (FAILED(hr) || FAILED(hr = Element(kSectionExtents, firstExtent + extentCount - 1, &last))) return hr;
  if (first.streamOffset != 0 || last.streamOffset > size || last.length != size - last.streamOffset) {
    return kFileCorrupt;
  }
  // The last extent that starts at or before `offset`.
  uint32_t low = firstExtent, high = firstExtent + extentCount;
  while (high - low > 1) {
    const uint32_t middle = low + (high - low) / 2;
    ExtentRef e;
    if (FAILED(hr = Element(kSectionExtents, middle, &e))) return hr;
    if (e.streamOffset <= offset) {
      low = middle;
    } else {
      high = middle;
    }
  }
  if (FAILED(hr = Element(kSectionExtents, low, extent))) return hr;
  if (extent->streamOffset > offset) return kFileCorrupt;
  *index = low;
  return S_OK;
}

bool ImageReader::Impl::ExtentFollows(const ExtentRef& extent, uint64_t expected, uint64_t size) const {
  return extent.streamOffset == expected && extent.length != 0 && extent.reserved == 0 &&
         extent.length <= size - extent.streamOffset &&
         (extent.chunk == kNone || extent.chunk < Count(kSectionChunks));
}

HRESULT ImageReader::Impl::ReadExtents(uint32_t record, uint32_t firstExtent, uint32_t extentCount,
                                       uint64_t size, uint64_t offset, void* buffer, size_t length,
                                       size_t* bytesRead) const {
  *bytesRead = 0;
  if (offset >= size || length == 0) return S_OK;
  uint32_t low = 0;
  ExtentRef e;
  HRESULT hr = FindExtent(firstExtent, extentCount, size, offset, &low, &e);
  if (FAILED(hr)) return hr;
  const uint64_t want = std::min<uint64_t>(length, size - offset);
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t done = 0;
  uint64_t expected = e.streamOffset;
  for (uint32_t i = low; done < want; ++i) {
    if (i >= firstExtent + extentCount) return kFileCorrupt;
    if (i != low && FAILED(hr = Element(kSectionExtents, i, &e))) return hr;
    if (!ExtentFollows(e, expected, size)) return kFileCorrupt;
    expected += e.length;
    const uint64_t at = offset + done;
    if (at >= expected) continue;
    const uint64_t inExtent = at - e.streamOffset;
    const uint64_t n = std::min<uint64_t>(e.length - inExtent, want - done);
    if (e.chunk == kNone) {
      std::memset(out + done, 0, static_cast<size_t>(n));
    } else {
      ChunkRef chunk;
      if (FAILED(hr = Chunk(e.chunk, &chunk))) return hr;
      if (chunk.length != e.length) return kFileCorrupt;
      if (FAILED(hr = ReadChunkPart(record, e.chunk, chunk, inExtent, out + done, static_cast<size_t>(n)))) {
        return hr;
      }
    }
    done += n;
  }
  *bytesRead = static_cast<size_t>(done);
  return S_OK;
}

// Every extent is read, in runs of a block's worth, and checked to follow the
// one before, so that the total is that of the stream the reads would see.
HRESULT ImageReader::Impl::StoredBytes(uint32_t firstExtent, uint32_t extentCount, uint64_t size,
                                       uint64_t* stored) const {
  *stored = 0;
  if (size == 0) return S_OK;
  if (extentCount == 0 || !RangeFits(firstExtent, extentCount, Count(kSectionExtents))) return kFileCorrupt;
  constexpr uint32_t kRun = 512;
  ExtentRef run[kRun];
  uint64_t expected = 0;
  for (uint32_t done = 0; done < extentCount;) {
    const uint32_t n = std::min(kRun, extentCount - done);
    HRESULT hr = ReadBytes(kSectionExtents, uint64_t{firstExtent + done} * sizeof(ExtentRef), n * sizeof(ExtentRef), run);
    if (FAILED(hr)) return hr;
    for (uint32_t i = 0; i < n; ++i) {
      if (!ExtentFollows(run[i], expected, size)) return kFileCorrupt;
      expected += run[i].length;
      if (run[i].chunk != kNone) *stored += run[i].length;
    }
    done += n;
  }
  return expected == size ? S_OK : kFileCorrupt;
}

HRESULT ImageReader::Impl::SeekExtents(uint32_t firstExtent, uint32_t extentCount, uint64_t size,
                                       uint64_t offset, bool hole, uint64_t* found) const {
  *found = 0;
  if (offset >= size) return kHandleEof;
  uint32_t i = 0;
  ExtentRef e;
  HRESULT hr = FindExtent(firstExtent, extentCount, size, offset, &i, &e);
  if (FAILED(hr)) return hr;
  for (uint64_t expected = e.streamOffset;; ++i) {
    if (i >= firstExtent + extentCount) break;
    if (FAILED(hr = Element(kSectionExtents, i, &e))) return hr;
    if (!ExtentFollows(e, expected, size)) return kFileCorrupt;
    expected += e.length;
    if ((e.chunk == kNone) == hole) {
      *found = std::max(offset, e.streamOffset);
      return S_OK;
    }
  }
  // The end of a stream counts as a hole; no data follows there.
  if (!hole) return kHandleEof;
  *found = size;
  return S_OK;
}

}  // namespace zarnfs
