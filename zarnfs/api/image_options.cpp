/*
 * Gathers the settings a build starts with. The host stores its choices in process-wide atomics
 * through the C entry points; CurrentImageOptions reads them into a plain struct, so later changes
 * do not touch options already taken. A compression level set by the host wins over the
 * environment, while the worker count comes from the environment or the core count.
 */
#include "zarnfs/api/image_options.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "zarnfs/codec/codec.h"
#include "zarnfs/format/errors.h"
#include "zarnfs/zarnfs.h"

namespace zarnfs {
namespace {

// Set by the host before a build, read when one starts: an atomic per option
// keeps each one well-defined if a host sets it from another thread.
std::atomic<bool> g_freshImage{false};
// kNoLevel until the host sets a level.
constexpr int kNoLevel = -1;
std::atomic<int> g_compressionLevel{kNoLevel};

}  // namespace

int LevelFromEnvironment(const char* text) {
  int level = kLevelDefault;
  // Set back to the default on failure, so the result does not depend on what the failed parse
  // left in `level`.
  if (text != nullptr && *text != 0 && FAILED(LevelFromText(text, &level))) level = kLevelDefault;
  return level;
}

unsigned WorkersFromEnvironment(const char* text, unsigned cores) {
  if (text != nullptr && *text != 0) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    // The whole text must be a number in range: "4x" stops at the x and falls through to the core
    // count, as does "0".
    if (*end == 0 && value >= 1 && value <= kMaxWorkers) return static_cast<unsigned>(value);
  }
  // hardware_concurrency may return 0 when the count is unknown; the lower bound makes that one
  // worker.
  return std::clamp(cores, 1u, kDefaultWorkers);
}

ImageOptions CurrentImageOptions() {
  ImageOptions options;
  options.freshImage = g_freshImage.load();
  // Loaded once, so the test and the use see the same value even if the host changes it in
  // between.
  const int level = g_compressionLevel.load();
  options.compressionLevel = level != kNoLevel ? level : LevelFromEnvironment(std::getenv("ZARNFS_COMPRESSION"));
  options.workers = WorkersFromEnvironment(std::getenv("ZARNFS_THREADS"), std::thread::hardware_concurrency());
  return options;
}

}  // namespace zarnfs

extern "C" HRESULT ZarnSetImageOption(uint32_t option, uint64_t value) {
  switch (option) {
    case ZARN_OPTION_FRESH_IMAGE:
      if (value > 1) return zarnfs::kInvalidParameter;
      zarnfs::g_freshImage.store(value == 1);
      return 0;
    case ZARN_OPTION_COMPRESSION_LEVEL:
      if (value == ZARN_COMPRESSION_UNSET) {
        zarnfs::g_compressionLevel.store(zarnfs::kNoLevel);
        return 0;
      }
      // Compared in 64 bits before narrowing: 4294967297 cast to int first could pass as 1.
      if (value > static_cast<uint64_t>(zarnfs::kMaxLevel)) return zarnfs::kInvalidParameter;
      zarnfs::g_compressionLevel.store(static_cast<int>(value));
      return 0;
    default:
      return zarnfs::kInvalidParameter;
  }
}

extern "C" HRESULT ZarnCompressionLevelFromText(const char* text, uint32_t* level) {
  if (text == nullptr || level == nullptr) return zarnfs::kInvalidParameter;
  int value = 0;
  const HRESULT hr = zarnfs::LevelFromText(text, &value);
  if (FAILED(hr)) return hr;
  *level = static_cast<uint32_t>(value);
  return 0;
}
