// Timing and scratch folders for the store's benchmarks.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/wide.h"
#include "zarnfs/zarnfs.h"

namespace bench {

namespace fs = std::filesystem;

inline double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

inline WideString Wide(const std::string& text) { return os::WidenForDisplay(text); }

// The folder a run writes in: argv[1], or a fresh one under the temp folder.
inline fs::path ScratchFolder(int argc, char** argv, const char* name) {
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  fs::path dir = base / (std::string(name) + "-" + std::to_string(std::rand()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

inline void Check(HRESULT hr, const char* what) {
  if (hr < 0) {
    std::fprintf(stderr, "%s failed: 0x%08X\n", what, static_cast<unsigned>(hr));
    std::exit(1);
  }
}

// 64 KiB pieces that never repeat (a counter in each) and are never zero.
class Payload {
 public:
  static constexpr uint32_t kPiece = 65536;
  Payload() : piece_(kPiece) {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (auto& b : piece_) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      b = static_cast<uint8_t>(state | 1);
    }
  }
  const uint8_t* Next() {
    ++counter_;
    std::memcpy(piece_.data(), &counter_, sizeof counter_);
    return piece_.data();
  }

 private:
  std::vector<uint8_t> piece_;
  uint64_t counter_ = 0;
};

}  // namespace bench
