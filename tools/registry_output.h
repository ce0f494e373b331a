// What the registry commands show: progress on a terminal (bytes, rate,
// time left) redrawn on stderr.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace pelorin::tools {

// Draws one status line on stderr at most ten times a second, while shown.
class TransferProgress {
 public:
  TransferProgress(std::string verb, bool shown) : verb_(std::move(verb)), shown_(shown) {}
  ~TransferProgress() { Clear(); }
  TransferProgress(const TransferProgress&) = delete;
  TransferProgress& operator=(const TransferProgress&) = delete;

  void Begin(uint64_t total);
  void Add(uint64_t bytes);
  // Removes the status line (before a summary or a failure line).
  void Clear();

 private:
  void Draw(bool force);

  std::string verb_;
  bool shown_;
  bool drawn_ = false;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace pelorin::tools
