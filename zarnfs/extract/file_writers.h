// The threads that write files' data and metadata while the walk goes on,
// so that reading the image and writing the files overlap.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "zarnfs/extract/destination.h"
#include "zarnfs/extract/temporary.h"

namespace zarnfs::extract {

// How often a walk that waits for the writers is ticked (and so may be told
// to stop).
inline constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// The entry a failure was met on: its path below the destination in Linux
// form ("" for the destination itself), and the attribute whose write
// failed ("" for none).
struct FailedEntry {
  std::string path;
  std::string attribute;
};

// A file created by the walk under its temporary name, whose data and
// metadata are still to write before it is renamed to `name`.
struct FileJob {
  os::UniqueFd fd;
  Temporary temporary;
  std::string name;
  PlannedEntry entry;
  FailedEntry failure;  // `path` set by the walk; `attribute` by the work that fails on one
};

// Runs `work` for each job submitted, on threads of its own. After the
// first failure, or once asked to stop, the rest is dropped (each dropped
// file's temporary removed); the destructor stops and joins. While the walk
// waits here it is ticked every kProgressInterval: a tick that returns true
// stops the writers.
class FileWriters {
 public:
  using Work = std::function<HRESULT(FileJob& job, std::vector<uint8_t>& buffer)>;
  using Tick = std::function<bool()>;

  explicit FileWriters(Work work);
  ~FileWriters();
  FileWriters(const FileWriters&) = delete;
  FileWriters& operator=(const FileWriters&) = delete;

  // Queues `job`, waiting for room; ERROR_CANCELLED (the job dropped) when
  // a tick stopped the writers meanwhile.
  HRESULT Submit(FileJob job, const Tick& tick);

  bool failed();

  // Whether the files being written are to be given up: a writer asks
  // between buffers.
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }

  // Drops what is queued and has the files being written given up.
  void Stop();

  // Waits until every file submitted is written or given up; the first
  // failure and its entry, or ERROR_CANCELLED when a tick stopped the
  // writers.
  HRESULT Wait(FailedEntry* failed, const Tick& tick);

 private:
  bool TickUnlocked(std::unique_lock<std::mutex>& lock, const Tick& tick);
  void Serve();

  Work work_;
  std::mutex mutex_;
  std::condition_variable waiting_;  // a job came, or stop
  std::condition_variable room_;     // the queue has room, or stop
  std::condition_variable done_;     // nothing queued, nothing busy
  std::deque<FileJob> queue_;
  size_t busy_ = 0;
  bool stop_ = false;
  std::atomic<bool> stopping_{false};
  HRESULT failure_ = S_OK;
  FailedEntry failedEntry_;
  std::vector<std::thread> threads_;
};

}  // namespace zarnfs::extract
