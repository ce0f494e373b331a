// What `pelorin create` shows on a terminal while an image is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace pelorin::tools {

// Counts the entries of the tree at `root` (a Linux path), the root included,
// without following links; what cannot be read is left out. The total that
// progress is shown against.
uint64_t CountTreeEntries(const std::string& root);

// Receives the store's progress callbacks while it is installed and redraws
// one status line on stderr at most ten times a second, where the terminal
// takes it (ShowsProgress); the summary is plain text. Install() and the
// destructor switch the callback on and off; only one may be installed.
class CreateProgress {
 public:
  explicit CreateProgress(uint64_t expectedEntries);
  ~CreateProgress();
  CreateProgress(const CreateProgress&) = delete;
  CreateProgress& operator=(const CreateProgress&) = delete;

  void Install();
  // Ends the status line and prints entries, bytes, time and throughput.
  void PrintSummary();

  // The callback itself, for an operation that takes one of its own
  // (extract), with this object as its context.
  // Never asks the store to stop (returns 0).
  static int OnProgress(uint64_t entries, uint64_t bytes, void* context);

  uint64_t entries() const { return entries_; }
  uint64_t bytes() const { return bytes_; }

 private:
  void Draw(bool force);

  uint64_t expectedEntries_;
  uint64_t entries_ = 0;
  uint64_t bytes_ = 0;
  bool installed_ = false;
  bool drawsLine_ = false;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
};

// 1536 -> "1.5 KiB".
std::string FormatBytes(double bytes);

}  // namespace pelorin::tools
