/*
 * Keeps a running byte count against a total and rewrites a single stderr line from it. Begin sets
 * the total and restarts the clock, Add feeds the count, and both go through Draw, which decides
 * whether to print; Clear wipes the line.
 */
#include "tools/registry_output.h"

#include <cstdio>

#include "tools/create_progress.h"

namespace pelorin::tools {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

// Rounds to whole seconds before choosing units, so 59.6 prints as "1 min 00 s"; 3725 prints as "1
// h 02 min", its seconds dropped.
std::string Duration(double seconds) {
  const long whole = static_cast<long>(seconds + 0.5);
  char text[32];
  if (whole < 60) {
    std::snprintf(text, sizeof text, "%ld s", whole);
  } else if (whole < 3600) {
    std::snprintf(text, sizeof text, "%ld min %02ld s", whole / 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld h %02ld min", whole / 3600, whole / 60 % 60);
  }
  return text;
}

}  // namespace

void TransferProgress::Begin(uint64_t total) {
  total_ = total;
  done_ = 0;
  start_ = std::chrono::steady_clock::now();
  Draw(true);
}

void TransferProgress::Add(uint64_t bytes) {
  done_ += bytes;
  Draw(false);
}

void TransferProgress::Draw(bool force) {
  if (!shown_) return;
  const auto now = std::chrono::steady_clock::now();
  // A skipped redraw loses no bytes: done_ already holds them for the next one.
  if (!force && drawn_ && now - lastDraw_ < kRedrawInterval) return;
  lastDraw_ = now;
  drawn_ = true;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0;
  const unsigned percent = total_ == 0 ? 100u : static_cast<unsigned>(done_ * 100 / total_);
  std::string line = verb_ + " " + std::to_string(percent) + "%  " + FormatBytes(static_cast<double>(done_)) +
                     " of " + FormatBytes(static_cast<double>(total_)) + "  " + FormatBytes(rate) + "/s";
  if (rate > 0 && done_ < total_) line += "  " + Duration(static_cast<double>(total_ - done_) / rate) + " left";
  // Erasing to the line's end keeps a shorter text from leaving the tail of a longer one.
  std::fprintf(stderr, "\r\033[K%s", line.c_str());
  std::fflush(stderr);
}

void TransferProgress::Clear() {
  if (!drawn_) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace pelorin::tools
