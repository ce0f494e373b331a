// Jobs handed out to worker threads by one thread, and handed back to it in
// the order it gave them, whatever order they finish in: the data thread
// hands frames to compress and writes them back in its own order, so an
// image is the same bytes at one worker and at many.
//
// Each job is given with a weight (its bytes, say), and the jobs in flight
// (given and not taken back) weigh at most the pool's capacity, which bounds
// the memory they hold: a weight in bytes rather than a count of jobs lets
// many small frames run beside a slow large one. A job's work returns a code; a failed job is
// taken back in its turn with its code, and so is every job after it, with
// the same code: those not started by then are never run, so that nothing
// after a failure is written. Nothing waits by spinning.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/types.h"
#include "zarnfs/format/errors.h"

namespace zarnfs {

template <typename Job>
class OrderedPool {
 public:
  // Runs one job on worker thread number `worker` (0 .. workers - 1), so that
  // each worker can keep state of its own (its FrameCodec) in the caller's
  // array. std::bad_alloc and std::length_error become kOutOfMemory.
  using Work = std::function<HRESULT(Job& job, unsigned worker)>;

  OrderedPool() = default;
  ~OrderedPool() { Stop(); }
  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  // Starts `workers` threads (1 or more) for jobs in flight of at most
  // `capacity` in weight (1 or more). kInvalidParameter for a zero,
  // kInvalidState when started already, kOutOfMemory when a thread cannot be
  // had (none is left running then).
  HRESULT Start(unsigned workers, size_t capacity, Work work) {
    if (workers == 0 || capacity == 0 || !work) return kInvalidParameter;
    if (!threads_.empty()) return kInvalidState;
    work_ = std::move(work);
    capacity_ = capacity;
    try {
      for (unsigned worker = 0; worker < workers; ++worker) {
        threads_.emplace_back([this, worker] { Run(worker); });
      }
    } catch (const std::system_error&) {
      Stop();
      return kOutOfMemory;
    }
    return S_OK;
  }

  // The rest is for the one thread that gives and takes jobs.

  // The number of jobs in flight.
  size_t InFlight() const {
    std::lock_guard<std::mutex> guard(lock_);
    return inOrder_.size();
  }
  // Whether a job of `weight` may be given now: it fits beside the jobs in
  // flight, or none is in flight (so a job heavier than the capacity goes
  // alone).
  bool HasRoomFor(size_t weight) const {
    std::lock_guard<std::mutex> guard(lock_);
    return RoomFor(weight);
  }

  // Gives `job` to the workers, after every job given before it. Refused
  // with kInvalidState when not started, stopped or without room for it
  // (take one back first); after a failed job has been taken back, refused
  // with its code.
  HRESULT Submit(Job job, size_t weight = 1) {
    std::lock_guard<std::mutex> guard(lock_);
    if (FAILED(taken_)) return taken_;
    if (threads_.empty() || stopping_ || !RoomFor(weight)) return kInvalidState;
    auto slot = std::make_unique<Slot>();
    slot->job = std::move(job);
    slot->sequence = nextSequence_++;
    slot->weight = weight;
    weight_ += weight;
    inOrder_.push_back(std::move(slot));
    workGiven_.notify_one();
    return S_OK;
  }

  // Waits for the oldest job in flight, moves it to *job and returns its code
  // (see above for the jobs after a failed one). kInvalidState when none is
  // in flight.
  HRESULT Take(Job* job) {
    std::unique_lock<std::mutex> guard(lock_);
    if (inOrder_.empty()) return kInvalidState;
    jobDone_.wait(guard, [this] { return inOrder_.front()->done; });
    return TakeFront(job);
  }

  // Take without waiting: *taken false (and S_OK) when the oldest job is not
  // done yet or none is in flight.
  HRESULT TakeIfDone(Job* job, bool* taken) {
    std::lock_guard<std::mutex> guard(lock_);
    *taken = !inOrder_.empty() && inOrder_.front()->done;
    return *taken ? TakeFront(job) : S_OK;
  }

  // Lets the running jobs finish and ends the workers; the jobs in flight
  // are dropped. The pool takes no job after it. Called by the destructor.
  void Stop() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
      workGiven_.notify_all();
    }
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    std::lock_guard<std::mutex> guard(lock_);
    inOrder_.clear();
    weight_ = 0;
  }

 private:
  struct Slot {
    Job job{};
    uint64_t sequence = 0;
    size_t weight = 0;
    bool done = false;
    HRESULT code = S_OK;
  };

  // Called with the lock held.
  bool RoomFor(size_t weight) const { return inOrder_.empty() || (weight_ <= capacity_ && capacity_ - weight_ >= weight); }

  // Called with the lock held, the front job done.
  HRESULT TakeFront(Job* job) {
    std::unique_ptr<Slot> slot = std::move(inOrder_.front());
    inOrder_.pop_front();
    ++frontSequence_;
    weight_ -= slot->weight;
    *job = std::move(slot->job);
    const HRESULT code = slot->sequence > failedSequence_ ? failure_ : slot->code;
    if (FAILED(code) && SUCCEEDED(taken_)) taken_ = code;
    return code;
  }

  void Run(unsigned worker) {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      workGiven_.wait(guard, [this] { return stopping_ || nextToRun_ < frontSequence_ + inOrder_.size(); });
      if (stopping_) return;
      Slot* slot = inOrder_[static_cast<size_t>(nextToRun_ - frontSequence_)].get();
      ++nextToRun_;
      // A job after a failed one is not worth its work: it is never written.
      HRESULT code = failure_;
      if (slot->sequence < failedSequence_) {
        guard.unlock();
        code = RunOne(slot->job, worker);
        guard.lock();
      }
      slot->code = code;
      slot->done = true;
      if (FAILED(code) && slot->sequence < failedSequence_) {
        failedSequence_ = slot->sequence;
        failure_ = code;
      }
      jobDone_.notify_all();
    }
  }

  HRESULT RunOne(Job& job, unsigned worker) {
    try {
      return work_(job, worker);
    } catch (const std::bad_alloc&) {
      return kOutOfMemory;
    } catch (const std::length_error&) {
      return kOutOfMemory;
    }
  }

  Work work_;
  size_t capacity_ = 0;
  std::vector<std::thread> threads_;

  mutable std::mutex lock_;
  std::condition_variable workGiven_;  // a job to run, or stopping_
  std::condition_variable jobDone_;
  // The jobs in flight, oldest first: each Slot stays where it is while a
  // worker runs its job, whatever the deque does around it.
  std::deque<std::unique_ptr<Slot>> inOrder_;
  size_t weight_ = 0;           // of the jobs in flight
  uint64_t nextSequence_ = 0;   // of the next job given
  uint64_t frontSequence_ = 0;  // of inOrder_.front()
  uint64_t nextToRun_ = 0;      // the next job a worker takes up
  // The earliest failed job so far (UINT64_MAX: none) and its code.
  uint64_t failedSequence_ = UINT64_MAX;
  HRESULT failure_ = S_OK;
  // The first failure taken back.
  HRESULT taken_ = S_OK;
  bool stopping_ = false;
};

}  // namespace zarnfs
