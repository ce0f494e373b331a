/*
 * Shows on stderr how far the creation of an image has come, and sums it up at the end.
 * CountTreeEntries gives an estimate of the total, Install registers the object with the store,
 * and each callback stores the latest counts and may redraw the line. The store holds a bare
 * pointer to the object, so it must stay in place until its destructor removes the callback.
 */
#include "tools/create_progress.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "tools/command_support.h"
#include "zarnfs/reader.h"

namespace pelorin::tools {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

uint64_t CountTreeEntries(const std::string& root) {
  namespace fs = std::filesystem;
  std::error_code error;
  // The root counts as one entry. An error ends the walk with the count so far, so the result may
  // be too low.
  uint64_t count = 1;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

std::string FormatBytes(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  size_t unit = 0;
  // 1536 becomes "1.5 KiB". TiB is the last unit, so larger values just grow in number.
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof(text), unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

CreateProgress::CreateProgress(uint64_t expectedEntries)
    : expectedEntries_(expectedEntries), drawsLine_(ShowsProgress()), start_(std::chrono::steady_clock::now()) {}

CreateProgress::~CreateProgress() {
  if (installed_) {
    ZarnSetProgressCallback(nullptr, nullptr);
  }
}

void CreateProgress::Install() {
  // Restarts the clock, so time spent between construction and here does not lower the rate.
  start_ = std::chrono::steady_clock::now();
  ZarnSetProgressCallback(&CreateProgress::OnProgress, this);
  installed_ = true;
}

int CreateProgress::OnProgress(uint64_t entries, uint64_t bytes, void* context) {
  auto* self = static_cast<CreateProgress*>(context);
  // Stored even when no line is drawn, because PrintSummary needs them.
  self->entries_ = entries;
  self->bytes_ = bytes;
  self->Draw(false);
  return 0;
}

void CreateProgress::Draw(bool force) {
  if (!drawsLine_) return;
  const auto now = std::chrono::steady_clock::now();
  // The first call always draws. An update skipped here is not lost, as the next draw uses the
  // newest counts.
  if (!force && drawn_ && now - lastDraw_ < kRedrawInterval) {
    return;
  }
  lastDraw_ = now;
  drawn_ = true;
  // The total grows when the estimate was too low: 50 of 200 shows 25%, while 210 against 200
  // shows 210/210 and 100%.
  const uint64_t shownTotal = entries_ > expectedEntries_ ? entries_ : expectedEntries_;
  const unsigned percent =
      shownTotal == 0 ? 100u : static_cast<unsigned>(entries_ * 100 / shownTotal);
  // Returns to the line's start and erases it, so a shorter text leaves no remains.
  std::fprintf(stderr, "\r\033[K%3u%%  %llu/%llu entries  %s", percent,
               static_cast<unsigned long long>(entries_),
               static_cast<unsigned long long>(shownTotal), FormatBytes(double(bytes_)).c_str());
  std::fflush(stderr);
}

void CreateProgress::PrintSummary() {
  const double seconds = Seconds(std::chrono::steady_clock::now() - start_);
  // Erases the status line only if there was one, which keeps control sequences out of redirected
  // output.
  if (drawn_) {
    std::fprintf(stderr, "\r\033[K");
  }
  const double rate = seconds > 0 ? double(bytes_) / seconds : 0;
  std::fprintf(stderr, "%llu entries, %s in %.2f s (%s/s)\n",
               static_cast<unsigned long long>(entries_), FormatBytes(double(bytes_)).c_str(),
               seconds, FormatBytes(rate).c_str());
}

}  // namespace pelorin::tools
