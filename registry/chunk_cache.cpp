#include "registry/chunk_cache.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "zarnfs/reader.h"

namespace pelorin::registry {
namespace {

namespace fs = std::filesystem;
// The last chunks served stay in memory: a chunk is read in many pieces.
constexpr uint64_t kRecentBytes = 64u << 20;
// Older temporaries are left by mounts that ended while writing them.
constexpr std::chrono::minutes kStaleTemporary{10};

}  // namespace

std::string HexOf(const uint8_t* bytes, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 15]);
  }
  return text;
}

std::string DefaultCacheFolder() {
  if (geteuid() == 0) return "/var/cache/pelorin";
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/pelorin";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "/tmp") + "/.cache/pelorin";
}

ChunkCache::ChunkCache(std::string folder, uint64_t limitBytes)
    : folder_(std::move(folder)), limit_(limitBytes) {}

std::string ChunkCache::PathOf(const std::string& hex) const {
  return folder_ + "/chunks/" + hex.substr(0, 2) + "/" + hex;
}

Status ChunkCache::Open() {
  std::error_code error;
  fs::create_directories(folder_ + "/chunks", error);
  if (error) return Failure(kWriteFailed, folder_ + "/chunks: " + error.message());
  struct Found {
    fs::file_time_type time;
    std::string hex;
    uint64_t size;
  };
  std::vector<Found> found;
  for (const fs::directory_entry& prefix : fs::directory_iterator(folder_ + "/chunks", error)) {
    std::error_code inner;
    for (const fs::directory_entry& file : fs::directory_iterator(prefix.path(), inner)) {
      const std::string name = file.path().filename().string();
      // A chunk a mount was writing when it ended.
      if (name.find(".tmp-") != std::string::npos &&
          file.last_write_time(inner) < fs::file_time_type::clock::now() - kStaleTemporary) {
        fs::remove(file.path(), inner);
        continue;
      }
      if (name.size() != 32 || !file.is_regular_file(inner)) continue;
      found.push_back({file.last_write_time(inner), name, file.file_size(inner)});
    }
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.time < b.time; });
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Found& f : found) Remember(f.hex, f.size);
  return Ok();
}

// Callers hold the lock.
void ChunkCache::Remember(const std::string& hex, uint64_t size) {
  if (onDisk_.count(hex) != 0) return;
  oldestFirst_.push_back(hex);
  onDisk_[hex] = Entry{size, std::prev(oldestFirst_.end())};
  diskBytes_ += size;
  while (diskBytes_ > limit_ && oldestFirst_.size() > 1) {
    const std::string oldest = oldestFirst_.front();
    std::error_code error;
    fs::remove(PathOf(oldest), error);
    Forget(oldest);
  }
}

void ChunkCache::Forget(const std::string& hex) {
  auto it = onDisk_.find(hex);
  if (it == onDisk_.end()) return;
  diskBytes_ -= it->second.size;
  oldestFirst_.erase(it->second.age);
  onDisk_.erase(it);
}

void ChunkCache::Touch(const std::string& hex) {
  auto it = onDisk_.find(hex);
  if (it == onDisk_.end()) return;
  oldestFirst_.splice(oldestFirst_.end(), oldestFirst_, it->second.age);
}

void ChunkCache::KeepInMemory(const std::string& hex, ChunkBytes bytes) {
  auto known = recentByHash_.find(hex);
  if (known != recentByHash_.end()) {
    recent_.splice(recent_.begin(), recent_, known->second);
    return;
  }
  recentBytes_ += bytes->size();
  recent_.emplace_front(hex, std::move(bytes));
  recentByHash_[hex] = recent_.begin();
  while (recentBytes_ > kRecentBytes && recent_.size() > 1) {
    recentBytes_ -= recent_.back().second->size();
    recentByHash_.erase(recent_.back().first);
    recent_.pop_back();
  }
}

ChunkBytes ChunkCache::Get(const uint8_t hash[16], uint32_t length) {
  const std::string hex = HexOf(hash, 16);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto recent = recentByHash_.find(hex);
    if (recent != recentByHash_.end() && recent->second->second->size() == length) {
      recent_.splice(recent_.begin(), recent_, recent->second);
      return recent->second->second;
    }
    if (onDisk_.count(hex) == 0) return nullptr;
  }
  auto bytes = std::make_shared<std::vector<uint8_t>>(length);
  std::ifstream in(PathOf(hex), std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes->data()), length);
  const bool whole = in.gcount() == static_cast<std::streamsize>(length) && in.peek() == EOF;
  std::lock_guard<std::mutex> lock(mutex_);
  // A chunk that changed on the disk is dropped and fetched again.
  if (!whole || !zarnfs::ChunkHashMatches(bytes->data(), length, hash)) {
    std::error_code error;
    fs::remove(PathOf(hex), error);
    Forget(hex);
    return nullptr;
  }
  Touch(hex);
  KeepInMemory(hex, bytes);
  return bytes;
}

void ChunkCache::Put(const uint8_t hash[16], ChunkBytes bytes) {
  const std::string hex = HexOf(hash, 16);
  const std::string path = PathOf(hex);
  const std::string temporary = path + ".tmp-" + std::to_string(getpid()) + "-" +
                                std::to_string(reinterpret_cast<uintptr_t>(bytes.get()));
  std::error_code error;
  fs::create_directories(folder_ + "/chunks/" + hex.substr(0, 2), error);
  bool written = false;
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    written = static_cast<bool>(out.flush());
  }
  // A cache that cannot be written still serves from memory.
  if (written) fs::rename(temporary, path, error);
  const bool kept = written && !error;
  if (!kept) fs::remove(temporary, error);
  std::lock_guard<std::mutex> lock(mutex_);
  if (kept) Remember(hex, bytes->size());
  KeepInMemory(hex, std::move(bytes));
}

}  // namespace pelorin::registry
