#include "registry/chunk_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "registry/local_file.h"
#include "zarnfs/reader.h"

namespace pelorin::registry {
namespace {

namespace fs = std::filesystem;
// The last chunks served stay in memory: a chunk is read in many pieces.
constexpr uint64_t kRecentBytes = 64u << 20;
// Keys of image folders (the others are chunk hashes).
constexpr char kImages[] = "images/";
// Older temporaries are left by mounts that ended while writing them.
constexpr std::chrono::minutes kStaleTemporary{10};

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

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

std::string ChunkCache::PathOf(const std::string& key) const {
  if (key.compare(0, sizeof kImages - 1, kImages) == 0) return folder_ + "/" + key;
  return folder_ + "/chunks/" + key.substr(0, 2) + "/" + key;
}

Status ChunkCache::Open(const std::string& ownImage) {
  // The cache holds what mounts read, which their files' modes may have
  // kept from other users: it is the user's alone.
  Status status = MakePrivateFolder(folder_);
  if (!status.ok()) return status;
  if (!(status = MakePrivateFolder(folder_ + "/chunks")).ok()) return status;
  if (!(status = MakePrivateFolder(folder_ + "/" + kImages)).ok()) return status;
  // Every folder a chunk can go to, once: a write then needs no check.
  for (unsigned prefix = 0; prefix < 256; ++prefix) {
    const uint8_t byte = static_cast<uint8_t>(prefix);
    const std::string path = folder_ + "/chunks/" + HexOf(&byte, 1);
    if (mkdir(path.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) {
      return Failure(kWriteFailed, path + ": " + std::strerror(errno));
    }
  }
  std::error_code error;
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
  // The image files of mounts (images/<digest>/NAME), aged by their folder.
  if (!ownImage.empty()) {
    pinned_ = kImages + ownImage;
    utimensat(AT_FDCWD, PathOf(pinned_).c_str(), nullptr, 0);
  }
  for (const fs::directory_entry& image : fs::directory_iterator(folder_ + "/" + kImages, error)) {
    std::error_code inner;
    if (!image.is_directory(inner)) continue;
    uint64_t size = 0;
    for (const fs::directory_entry& file : fs::directory_iterator(image.path(), inner)) {
      if (file.is_regular_file(inner)) size += file.file_size(inner);
    }
    found.push_back({image.last_write_time(inner), kImages + image.path().filename().string(), size});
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
  // The oldest go first; the newest stays, and so does this mount's image.
  auto oldest = oldestFirst_.begin();
  while (diskBytes_ > limit_ && std::next(oldest) != oldestFirst_.end()) {
    if (*oldest == pinned_) {
      ++oldest;
      continue;
    }
    const std::string key = *oldest++;
    std::error_code error;
    fs::remove_all(PathOf(key), error);
    Forget(key);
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

ChunkBytes ChunkCache::Get(const uint8_t hash[16], uint32_t length, bool hashed) {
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
  if (!whole || (hashed && !zarnfs::ChunkHashMatches(bytes->data(), length, hash))) {
    std::error_code error;
    fs::remove(PathOf(hex), error);
    Forget(hex);
    return nullptr;
  }
  // The file's time is its age for the next mount that opens the cache.
  utimensat(AT_FDCWD, PathOf(hex).c_str(), nullptr, 0);
  Touch(hex);
  KeepInMemory(hex, bytes);
  return bytes;
}

void ChunkCache::Drop(const uint8_t hash[16]) {
  const std::string hex = HexOf(hash, 16);
  std::lock_guard<std::mutex> lock(mutex_);
  auto recent = recentByHash_.find(hex);
  if (recent != recentByHash_.end()) {
    recentBytes_ -= recent->second->second->size();
    recent_.erase(recent->second);
    recentByHash_.erase(recent);
  }
  if (onDisk_.count(hex) != 0) {
    unlink(PathOf(hex).c_str());
    Forget(hex);
  }
}

void ChunkCache::Put(const uint8_t hash[16], ChunkBytes bytes) {
  const std::string hex = HexOf(hash, 16);
  const std::string path = PathOf(hex);
  // Written in place, no temporary: a chunk that was cut short (or that
  // another writer has not finished) fails its hash when read and is
  // fetched again. An existing file is some writer's copy of the same bytes.
  bool kept = false;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
  if (fd >= 0) {
    kept = WriteAll(fd, bytes->data(), bytes->size());
    close(fd);
    if (!kept) unlink(path.c_str());
  } else {
    kept = errno == EEXIST;
  }
  // A cache that cannot be written still serves from memory.
  std::lock_guard<std::mutex> lock(mutex_);
  if (kept) Remember(hex, bytes->size());
  KeepInMemory(hex, std::move(bytes));
}

}  // namespace pelorin::registry
