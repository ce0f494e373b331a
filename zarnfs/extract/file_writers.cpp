#include "zarnfs/extract/file_writers.h"

#include <algorithm>
#include <new>
#include <utility>

#include "zarnfs/format/errors.h"

namespace zarnfs::extract {
namespace {

// Each writer reads a file's data through a buffer of this size.
constexpr size_t kBufferSize = 1u << 20;
// Writers, and how many files may wait for one (each holds an open
// descriptor).
constexpr unsigned kMostWriters = 8;
constexpr size_t kMostWaiting = 64;

}  // namespace

FileWriters::FileWriters(Work work) : work_(std::move(work)) {
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMostWriters);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Serve(); });
}

FileWriters::~FileWriters() {
  Stop();
  for (std::thread& thread : threads_) thread.join();
}

HRESULT FileWriters::Submit(FileJob job, const Tick& tick) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!room_.wait_for(lock, kProgressInterval, [this] { return stop_ || queue_.size() < kMostWaiting; })) {
    if (TickUnlocked(lock, tick)) break;
  }
  if (stop_) return kCancelled;
  queue_.push_back(std::move(job));
  waiting_.notify_one();
  return S_OK;
}

bool FileWriters::failed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return FAILED(failure_);
}

void FileWriters::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  stopping_.store(true);
  waiting_.notify_all();
  room_.notify_all();
}

HRESULT FileWriters::Wait(FailedEntry* failed, const Tick& tick) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!done_.wait_for(lock, kProgressInterval, [this] { return queue_.empty() && busy_ == 0; })) {
    TickUnlocked(lock, tick);
  }
  if (FAILED(failure_)) {
    *failed = failedEntry_;
    return failure_;
  }
  return stop_ ? kCancelled : S_OK;
}

// The tick, called without the lock; stops the writers when it says so.
bool FileWriters::TickUnlocked(std::unique_lock<std::mutex>& lock, const Tick& tick) {
  lock.unlock();
  const bool stop = tick();
  if (stop) Stop();
  lock.lock();
  return stop;
}

void FileWriters::Serve() {
  std::vector<uint8_t> buffer(kBufferSize);
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    waiting_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;
    FileJob job = std::move(queue_.front());
    queue_.pop_front();
    room_.notify_one();
    // After a failure or when stopping, the job is dropped: its descriptor
    // closes and its temporary goes, under the lock, as the job leaves.
    if (!stop_ && SUCCEEDED(failure_)) {
      ++busy_;
      lock.unlock();
      HRESULT hr;
      try {
        hr = work_(job, buffer);
      } catch (const std::bad_alloc&) {
        hr = kOutOfMemory;
      }
      job.fd.reset();
      job.temporary.Remove();
      lock.lock();
      --busy_;
      if (FAILED(hr) && SUCCEEDED(failure_) && hr != kCancelled) {
        failure_ = hr;
        failedEntry_ = std::move(job.failure);
      }
    }
    if (queue_.empty() && busy_ == 0) done_.notify_all();
  }
}

}  // namespace zarnfs::extract
