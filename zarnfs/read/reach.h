// The walk of an image from its root that info, verify and gc share.
#pragma once

#include <cstdint>
#include <vector>

#include "zarnfs/read/image_content.h"

namespace zarnfs {

// What a walk from the root reaches: each record once, and the chunks its
// streams use. An image extended in place may hold records and chunks that
// nothing reaches any more; they are not counted.
struct Reached {
  uint64_t names = 0;
  uint64_t records = 0;
  uint64_t logicalBytes = 0;
  uint64_t zeroBytes = 0;
  std::vector<uint32_t> chunks;  // sorted, distinct
  std::vector<uint32_t> chunkUsers;  // beside each chunk, a record that uses it (for the log)
};

HRESULT Reach(const ImageReader::Impl& image, Reached* out);

}  // namespace zarnfs
