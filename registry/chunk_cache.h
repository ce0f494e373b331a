// Chunks fetched from a registry, kept on the local disk by content hash
// (FOLDER/chunks/<2 hex>/<32 hex>) within a size limit that counts the image
// files of mounts too (FOLDER/images/<digest>/), the least recently used
// removed first, and the last few in memory. A file's time is its last use
// (a hit sets it), so the order holds across mounts. Every chunk is checked
// against its hash when it comes back from the disk. Thread-safe.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "registry/status.h"

namespace pelorin::registry {

using ChunkBytes = std::shared_ptr<const std::vector<uint8_t>>;

class ChunkCache {
 public:
  ChunkCache(std::string folder, uint64_t limitBytes);
  // Creates the folder and takes stock of what earlier mounts left, removing
  // the oldest beyond the limit; `ownImage` (the digest's hex of this
  // mount's images/ folder) is marked used and never removed.
  Status Open(const std::string& ownImage = {});
  // The chunk with this hash and length, or null. A frame that is not
  // `hashed` (a compressed one, named by its place) is not checked here:
  // the reader checks its chunks once decompressed.
  ChunkBytes Get(const uint8_t hash[16], uint32_t length, bool hashed = true);
  // Keeps a chunk already checked against its hash (or a frame not hashed).
  void Put(const uint8_t hash[16], ChunkBytes bytes);
  // Drops what is kept under `hash`, in memory and on the disk: a frame the
  // reader refused as damaged.
  void Drop(const uint8_t hash[16]);

 private:
  struct Entry {
    uint64_t size = 0;
    std::list<std::string>::iterator age;
  };
  std::string PathOf(const std::string& hex) const;
  void Touch(const std::string& hex);
  void Forget(const std::string& hex);
  void Remember(const std::string& hex, uint64_t size);
  void KeepInMemory(const std::string& hex, ChunkBytes bytes);

  std::string folder_;
  uint64_t limit_;
  std::string pinned_;  // the key of this mount's image folder
  std::mutex mutex_;  // guards what follows
  std::list<std::string> oldestFirst_;
  std::unordered_map<std::string, Entry> onDisk_;
  uint64_t diskBytes_ = 0;
  std::list<std::pair<std::string, ChunkBytes>> recent_;  // newest first
  std::unordered_map<std::string, std::list<std::pair<std::string, ChunkBytes>>::iterator> recentByHash_;
  uint64_t recentBytes_ = 0;
};

// The default folder: $XDG_CACHE_HOME/pelorin (~/.cache/pelorin), or
// /var/cache/pelorin for root.
std::string DefaultCacheFolder();
inline constexpr uint64_t kDefaultCacheBytes = 2ull << 30;

std::string HexOf(const uint8_t* bytes, size_t size);

}  // namespace pelorin::registry
