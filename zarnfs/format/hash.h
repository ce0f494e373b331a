// Content hashes of data chunks and checksums of on-disk structures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zarnfs {

// XXH3-128 of a chunk's bytes: how identical content is found. A match is
// confirmed by comparing the bytes before data is shared.
struct Hash128 {
  uint8_t bytes[16] = {};
  bool operator==(const Hash128& other) const { return std::memcmp(bytes, other.bytes, 16) == 0; }
  bool operator<(const Hash128& other) const { return std::memcmp(bytes, other.bytes, 16) < 0; }
};

struct Hash128Hasher {
  size_t operator()(const Hash128& h) const {
    uint64_t v;
    std::memcpy(&v, h.bytes, sizeof v);
    return static_cast<size_t>(v);
  }
};

Hash128 HashContent(const void* data, size_t size);

// XXH3-64 of a structure's bytes.
uint64_t Checksum(const void* data, size_t size);

}  // namespace zarnfs
