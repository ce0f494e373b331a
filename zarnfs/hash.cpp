#include "hash.h"

// On Windows xxHash is compiled in from its header; on Linux the system
// library provides it. Both give the same values.
#if defined(_WIN32)
#define XXH_INLINE_ALL
#endif
#include <xxhash.h>

namespace zarnfs {

Hash128 HashContent(const void* data, size_t size) {
  const XXH128_hash_t h = XXH3_128bits(data, size);
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, h);
  Hash128 out;
  std::memcpy(out.bytes, canonical.digest, sizeof out.bytes);
  return out;
}

uint64_t Checksum(const void* data, size_t size) { return XXH3_64bits(data, size); }

}  // namespace zarnfs
