// The store's one codec: a frame (the bytes of one or more chunks) is stored
// compressed with zstd, or as it is when compression would not shrink it.
//
// The content hash of a chunk is always taken over its uncompressed bytes, so
// the level changes how many bytes a frame takes in a data file, never which
// chunks are the same.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/types.h"

namespace zarnfs {

// How a frame's bytes are stored (the value is what a chunk entry holds).
enum class Codec : uint8_t {
  kStored = 0,  // the frame's bytes as they are
  kZstd = 1,    // one zstd frame
};
bool IsKnownCodec(uint8_t value);

// The most bytes a frame decompresses to: no frame's length beyond this is
// believed, so no buffer is ever sized from outside input past it.
inline constexpr uint32_t kMaxFrameLength = 4u << 20;

// Compression levels: 0 stores every frame as it is; 1 .. kMaxLevel are
// zstd's levels. The names are those of `--compression` and of the store's
// option, chosen by measurement on /usr/share (852.8 MB of file data,
// `pelorin create --compression N`): level 6 stores 263.9 MB in 3.4 s, below
// mksquashfs's gzip (269.3 MB) at a third of its time; level 15 stores
// 251.4 MB in 11.9 s, about mksquashfs -comp zstd's time (12.1 s for
// 250.4 MB), where level 17 needs 21 s for 247.2 MB.
inline constexpr int kLevelNone = 0;
inline constexpr int kLevelFast = 1;
inline constexpr int kLevelDefault = 6;
inline constexpr int kLevelBest = 15;
inline constexpr int kMaxLevel = 22;
bool IsValidLevel(int level);
// "none", "fast", "default", "best" or a number 0 .. kMaxLevel;
// kInvalidParameter for anything else (*level untouched).
HRESULT LevelFromText(const char* text, int* level);

// Compresses and decompresses frames. Each thread that compresses or
// decompresses keeps one of its own: it owns zstd's working state, made on
// first use and kept for the next frame, so a worker allocates it once. Not
// to be used by two threads at once.
class FrameCodec {
 public:
  FrameCodec();
  ~FrameCodec();
  FrameCodec(const FrameCodec&) = delete;
  FrameCodec& operator=(const FrameCodec&) = delete;

  // Compresses the frame `data` (1 .. kMaxFrameLength bytes) at `level`.
  // On success *codec says how it is to be stored: kZstd, with the bytes to
  // store in *compressed (fewer than `size`); or kStored, when the level is
  // none or compression did not shrink it, with *compressed empty: the bytes
  // to store are the frame's own. The same frame at the same level gives the
  // same bytes whatever this codec compressed before. Fails with
  // kInvalidParameter for a bad level or size and kOutOfMemory when zstd's
  // state cannot be had; *compressed and *codec are then unspecified.
  HRESULT Compress(int level, const uint8_t* data, uint32_t size, std::vector<uint8_t>* compressed,
                   Codec* codec);

  // Decompresses a frame's stored bytes into `out`, which holds
  // `frameLength` bytes. Succeeds only when the stored bytes are exactly one
  // frame of `codec` that gives exactly `frameLength` bytes; anything else
  // (an unknown codec, damaged, truncated or trailing bytes, a frame that
  // gives more or fewer bytes, a frameLength of 0 or past kMaxFrameLength) is
  // kFileCorrupt, and `out` is then unspecified. kOutOfMemory when zstd's
  // state cannot be had. Never writes past `out + frameLength`.
  HRESULT Decompress(Codec codec, const uint8_t* stored, uint32_t storedSize, uint8_t* out,
                     uint32_t frameLength);

  // The bytes zstd's state takes now (it grows with the level and the frame
  // size, up to tens of MiB at the heaviest levels).
  size_t MemoryUse() const;

 private:
  struct Contexts;
  std::unique_ptr<Contexts> contexts_;
};

}  // namespace zarnfs
