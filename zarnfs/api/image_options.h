// The process-wide options of ZarnSetImageOption, as a new image takes them.
#pragma once

#include <cstdint>

namespace zarnfs {

struct ImageOptions {
  bool freshImage = false;  // ZARN_OPTION_FRESH_IMAGE
  // ZARN_OPTION_COMPRESSION_LEVEL; when the host set none, the environment
  // variable ZARNFS_COMPRESSION, else kLevelDefault.
  int compressionLevel = 0;
  // The store's threads that compress a build's frames: ZARNFS_THREADS
  // (1 .. kMaxWorkers), else one per core up to kDefaultWorkers. The image
  // is the same bytes whatever the number.
  unsigned workers = 1;
};
inline constexpr unsigned kMaxWorkers = 64;
// Measured on /usr/share at the default level: 8 workers build as fast as
// 15 (the data thread is then the bound) in 117 MiB rather than 148 MiB,
// each worker's zstd state being a few MiB.
inline constexpr unsigned kDefaultWorkers = 8;

// The options in force now; ZarnCreateImage takes them once, so a change
// while an image is written does not reach it.
ImageOptions CurrentImageOptions();
// What the environment says of the level: `text` (ZARNFS_COMPRESSION's value,
// or null) as LevelFromText reads it, else kLevelDefault.
int LevelFromEnvironment(const char* text);
// What the environment says of the threads: `text` (ZARNFS_THREADS's value,
// or null) as a number 1 .. kMaxWorkers, else `cores` (at least 1, at most
// kDefaultWorkers).
unsigned WorkersFromEnvironment(const char* text, unsigned cores);

}  // namespace zarnfs
