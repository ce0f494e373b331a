#include "zarnfs/format/hash.h"

// xxHash is compiled in from its header on both targets. The content hash,
// which every byte written passes through, also has an AVX2 build, chosen at
// run time; both give the same values.
#define XXH_INLINE_ALL
#include <xxhash.h>

#if defined(ZARNFS_HASH_AVX2)
void ZarnfsHashContentAvx2(const void* data, size_t size, unsigned char digest[16]);
#endif

namespace zarnfs {
namespace {

#if defined(ZARNFS_HASH_AVX2)
const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

Hash128 HashContent(const void* data, size_t size) {
  Hash128 out;
#if defined(ZARNFS_HASH_AVX2)
  if (kHasAvx2) {
    ZarnfsHashContentAvx2(data, size, out.bytes);
    return out;
  }
#endif
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits(data, size));
  std::memcpy(out.bytes, canonical.digest, sizeof out.bytes);
  return out;
}

uint64_t Checksum(const void* data, size_t size) { return XXH3_64bits(data, size); }

}  // namespace zarnfs
