// XXH3-128 built for AVX2, called only where the processor has it (see
// hash.cpp). This file holds nothing but C code from the xxHash header, all of
// it static, so no AVX2 code can be shared with the rest of the library.
#include <stddef.h>
#include <string.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

void ZarnfsHashContentAvx2(const void* data, size_t size, unsigned char digest[16]) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits(data, size));
  memcpy(digest, canonical.digest, 16);
}
