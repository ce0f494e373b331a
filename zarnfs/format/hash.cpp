#include "zarnfs/format/hash.h"

#include <new>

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

ChecksumStream::ChecksumStream() : state_(XXH3_createState()) {
  if (state_ == nullptr) throw std::bad_alloc();
  XXH3_64bits_reset(static_cast<XXH3_state_t*>(state_));
}

ChecksumStream::~ChecksumStream() { XXH3_freeState(static_cast<XXH3_state_t*>(state_)); }

void ChecksumStream::Add(const void* data, size_t size) {
  if (size != 0) XXH3_64bits_update(static_cast<XXH3_state_t*>(state_), data, size);
}

uint64_t ChecksumStream::Value() const {
  return XXH3_64bits_digest(static_cast<const XXH3_state_t*>(state_));
}

}  // namespace zarnfs
