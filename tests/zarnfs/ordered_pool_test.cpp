// The ordered pool of the write path: jobs come back in the order they were
// given whatever order they finish in, no more than the capacity are in
// flight by weight, a failure comes back in its turn and stops what comes after it,
// and the pool ends cleanly with jobs still in it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "tests/zarnfs/store_fixture.h"
#include "zarnfs/codec/codec.h"
#include "zarnfs/format/errors.h"
#include "zarnfs/write/ordered_pool.h"

namespace zarnfs_test {
namespace {

using zarnfs::OrderedPool;

// A door jobs wait at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    changed_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
};

struct Numbered {
  int number = -1;
  int result = 0;
};

// Frames compressed on the pool, as the data thread will have them: the
// bytes written, in order, must not depend on the number of workers.
struct FrameJob {
  std::vector<uint8_t> frame;
  int level = 0;
  std::vector<uint8_t> compressed;
  zarnfs::Codec codec = zarnfs::Codec::kStored;
};

// `capacity` in bytes of frames.
std::vector<uint8_t> CompressAll(unsigned workers, size_t capacity, const std::vector<FrameJob>& jobs) {
  std::vector<zarnfs::FrameCodec> codecs(workers);
  OrderedPool<FrameJob> pool;
  EXPECT_EQ(Hex(pool.Start(workers, capacity,
                           [&](FrameJob& job, unsigned worker) {
                             return codecs[worker].Compress(job.level, job.frame.data(),
                                                            static_cast<uint32_t>(job.frame.size()),
                                                            &job.compressed, &job.codec);
                           })),
            Hex(S_OK));
  std::vector<uint8_t> written;
  auto write = [&](const FrameJob& done) {
    written.push_back(static_cast<uint8_t>(done.codec));
    const std::vector<uint8_t>& bytes = done.codec == zarnfs::Codec::kZstd ? done.compressed : done.frame;
    written.insert(written.end(), bytes.begin(), bytes.end());
  };
  for (const FrameJob& job : jobs) {
    FrameJob done;
    while (!pool.HasRoomFor(job.frame.size())) {
      EXPECT_EQ(Hex(pool.Take(&done)), Hex(S_OK));
      write(done);
    }
    EXPECT_EQ(Hex(pool.Submit(job, job.frame.size())), Hex(S_OK));
    bool taken = true;
    while (taken) {
      EXPECT_EQ(Hex(pool.TakeIfDone(&done, &taken)), Hex(S_OK));
      if (taken) write(done);
    }
  }
  while (pool.InFlight() > 0) {
    FrameJob done;
    EXPECT_EQ(Hex(pool.Take(&done)), Hex(S_OK));
    write(done);
  }
  return written;
}

TEST(OrderedPoolTest, TheBytesAreTheSameAtOneWorkerAndAtMany) {
  std::mt19937 gen(21);
  std::vector<FrameJob> jobs;
  for (int i = 0; i < 120; ++i) {
    FrameJob job;
    const size_t size = 1 + gen() % (300 << 10);
    job.frame = i % 3 == 0 ? RandomBytes(size, i) : std::vector<uint8_t>(size, static_cast<uint8_t>('a' + i % 7));
    for (size_t at = 0; at + 8 < job.frame.size(); at += 1 + gen() % 4096) job.frame[at] = static_cast<uint8_t>(gen());
    job.level = 1 + static_cast<int>(gen() % 12);
    jobs.push_back(std::move(job));
  }
  // One frame at a time, and many beside each other.
  const std::vector<uint8_t> one = CompressAll(1, 1, jobs);
  EXPECT_TRUE(CompressAll(15, 8 << 20, jobs) == one);
  EXPECT_TRUE(CompressAll(4, 1 << 20, jobs) == one);
}

// The first job is held until all the others are done, so they finish out
// of order; they still come back in order.
TEST(OrderedPoolTest, JobsComeBackInTheOrderGiven) {
  constexpr int kJobs = 8;
  Gate first;
  std::atomic<int> finished{0};
  OrderedPool<Numbered> pool;
  ASSERT_EQ(Hex(pool.Start(4, kJobs, [&](Numbered& job, unsigned) {
              if (job.number == 0) first.Pass();
              job.result = job.number * 10;
              if (++finished == kJobs - 1) first.Open();
              return S_OK;
            })),
            Hex(S_OK));
  for (int i = 0; i < kJobs; ++i) ASSERT_EQ(Hex(pool.Submit({i, 0})), Hex(S_OK));
  for (int i = 0; i < kJobs; ++i) {
    Numbered done;
    ASSERT_EQ(Hex(pool.Take(&done)), Hex(S_OK));
    EXPECT_EQ(done.number, i);
    EXPECT_EQ(done.result, i * 10);
  }
  EXPECT_EQ(pool.InFlight(), 0u);
  Numbered none;
  EXPECT_EQ(Hex(pool.Take(&none)), Hex(zarnfs::kInvalidState));
}

TEST(OrderedPoolTest, NoMoreThanTheCapacityIsInFlight) {
  Gate gate;
  OrderedPool<Numbered> pool;
  ASSERT_EQ(Hex(pool.Start(2, 10, [&](Numbered&, unsigned) {
              gate.Pass();
              return S_OK;
            })),
            Hex(S_OK));
  // Weights 4, 4 and 2 fill the capacity of 10.
  ASSERT_EQ(Hex(pool.Submit({0, 0}, 4)), Hex(S_OK));
  ASSERT_EQ(Hex(pool.Submit({1, 0}, 4)), Hex(S_OK));
  EXPECT_FALSE(pool.HasRoomFor(3));
  EXPECT_EQ(Hex(pool.Submit({2, 0}, 3)), Hex(zarnfs::kInvalidState));
  ASSERT_EQ(Hex(pool.Submit({2, 0}, 2)), Hex(S_OK));
  EXPECT_FALSE(pool.HasRoomFor(1));
  EXPECT_EQ(Hex(pool.Submit({3, 0}, 1)), Hex(zarnfs::kInvalidState));
  bool taken = true;
  Numbered done;
  EXPECT_EQ(Hex(pool.TakeIfDone(&done, &taken)), Hex(S_OK));
  EXPECT_FALSE(taken);
  gate.Open();
  ASSERT_EQ(Hex(pool.Take(&done)), Hex(S_OK));
  EXPECT_EQ(done.number, 0);
  EXPECT_TRUE(pool.HasRoomFor(4));
  EXPECT_FALSE(pool.HasRoomFor(5));
  ASSERT_EQ(Hex(pool.Submit({3, 0}, 4)), Hex(S_OK));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(Hex(pool.Take(&done)), Hex(S_OK));
    EXPECT_EQ(done.number, i);
  }
  // A job heavier than the whole capacity goes alone.
  EXPECT_TRUE(pool.HasRoomFor(25));
  ASSERT_EQ(Hex(pool.Submit({4, 0}, 25)), Hex(S_OK));
  EXPECT_FALSE(pool.HasRoomFor(1));
  EXPECT_EQ(Hex(pool.Submit({5, 0}, 1)), Hex(zarnfs::kInvalidState));
  ASSERT_EQ(Hex(pool.Take(&done)), Hex(S_OK));
  EXPECT_EQ(done.number, 4);
  EXPECT_EQ(pool.InFlight(), 0u);
}

// One worker runs the jobs in order, so the ones after the failure are
// known not to have run.
TEST(OrderedPoolTest, AFailureComesBackInItsTurnAndStopsWhatComesAfter) {
  constexpr int kJobs = 10, kFailing = 4;
  Gate gate;
  std::atomic<int> ran{0};
  OrderedPool<Numbered> pool;
  ASSERT_EQ(Hex(pool.Start(1, kJobs, [&](Numbered& job, unsigned) {
              gate.Pass();
              ++ran;
              return job.number == kFailing ? zarnfs::kDiskFull : S_OK;
            })),
            Hex(S_OK));
  for (int i = 0; i < kJobs; ++i) ASSERT_EQ(Hex(pool.Submit({i, 0})), Hex(S_OK));
  gate.Open();
  for (int i = 0; i < kJobs; ++i) {
    Numbered done;
    EXPECT_EQ(Hex(pool.Take(&done)), Hex(i < kFailing ? S_OK : zarnfs::kDiskFull)) << i;
    EXPECT_EQ(done.number, i);
  }
  EXPECT_EQ(ran.load(), kFailing + 1);
  EXPECT_EQ(Hex(pool.Submit({kJobs, 0})), Hex(zarnfs::kDiskFull));
}

// A later job that fails first does not pass over an earlier one that
// fails after it: the earliest failure in order is the one returned.
TEST(OrderedPoolTest, TheEarliestFailureInOrderWins) {
  Gate early;
  OrderedPool<Numbered> pool;
  ASSERT_EQ(Hex(pool.Start(2, 4, [&](Numbered& job, unsigned) {
              if (job.number == 1) {
                early.Pass();
                return zarnfs::kFileCorrupt;
              }
              if (job.number == 2) {
                early.Open();
                return zarnfs::kDiskFull;
              }
              return S_OK;
            })),
            Hex(S_OK));
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Hex(pool.Submit({i, 0})), Hex(S_OK));
  const HRESULT expected[] = {S_OK, zarnfs::kFileCorrupt, zarnfs::kFileCorrupt, zarnfs::kFileCorrupt};
  for (int i = 0; i < 4; ++i) {
    Numbered done;
    EXPECT_EQ(Hex(pool.Take(&done)), Hex(expected[i])) << i;
  }
}

TEST(OrderedPoolTest, RunningOutOfMemoryIsAFailureLikeAnother) {
  OrderedPool<Numbered> pool;
  ASSERT_EQ(Hex(pool.Start(3, 4, [](Numbered& job, unsigned) -> HRESULT {
              if (job.number == 1) throw std::bad_alloc();
              return S_OK;
            })),
            Hex(S_OK));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Hex(pool.Submit({i, 0})), Hex(S_OK));
  Numbered done;
  EXPECT_EQ(Hex(pool.Take(&done)), Hex(S_OK));
  EXPECT_EQ(Hex(pool.Take(&done)), Hex(zarnfs::kOutOfMemory));
  EXPECT_EQ(Hex(pool.Take(&done)), Hex(zarnfs::kOutOfMemory));
}

TEST(OrderedPoolTest, StartIsCheckedAndTheWorkersEndWithJobsInFlight) {
  auto nothing = [](Numbered&, unsigned) { return S_OK; };
  {
    OrderedPool<Numbered> pool;
    EXPECT_EQ(Hex(pool.Submit({0, 0})), Hex(zarnfs::kInvalidState)) << "not started";
    EXPECT_EQ(Hex(pool.Start(0, 4, nothing)), Hex(zarnfs::kInvalidParameter));
    EXPECT_EQ(Hex(pool.Start(4, 0, nothing)), Hex(zarnfs::kInvalidParameter));
    EXPECT_EQ(Hex(pool.Start(4, 4, nullptr)), Hex(zarnfs::kInvalidParameter));
    ASSERT_EQ(Hex(pool.Start(4, 4, nothing)), Hex(S_OK));
    EXPECT_EQ(Hex(pool.Start(4, 4, nothing)), Hex(zarnfs::kInvalidState));
  }
  // Stopped with jobs running, done and never started: each job's memory is
  // freed (the sanitizer build would say otherwise) and nothing hangs.
  Gate gate;
  std::atomic<int> ran{0};
  {
    OrderedPool<FrameJob> pool;
    ASSERT_EQ(Hex(pool.Start(2, 64, [&](FrameJob& job, unsigned) {
                if (++ran > 2) gate.Pass();
                job.compressed.assign(1000, 1);
                return S_OK;
              })),
              Hex(S_OK));
    for (int i = 0; i < 64; ++i) {
      FrameJob job;
      job.frame.assign(1000, static_cast<uint8_t>(i));
      ASSERT_EQ(Hex(pool.Submit(std::move(job))), Hex(S_OK));
    }
    gate.Open();
    pool.Stop();
    EXPECT_EQ(pool.InFlight(), 0u);
    EXPECT_EQ(Hex(pool.Submit(FrameJob{})), Hex(zarnfs::kInvalidState)) << "stopped";
  }
  EXPECT_LE(ran.load(), 64);
}

// Many short runs of every shape, each checked for order and completeness;
// run in the sanitizer build, they are what shows a race.
TEST(OrderedPoolTest, ManyRunsOfEveryShape) {
  std::mt19937 gen(22);
  for (int run = 0; run < 300; ++run) {
    const unsigned workers = 1 + gen() % 15;
    const size_t capacity = 1 + gen() % 32;
    const int jobs = static_cast<int>(gen() % 200);
    const int failing = gen() % 4 == 0 ? static_cast<int>(gen() % 200) : -1;
    SCOPED_TRACE("run " + std::to_string(run) + ": " + std::to_string(workers) + " workers, capacity " +
                 std::to_string(capacity) + ", " + std::to_string(jobs) + " jobs, failing " +
                 std::to_string(failing));
    OrderedPool<Numbered> pool;
    ASSERT_EQ(Hex(pool.Start(workers, capacity, [failing](Numbered& job, unsigned) {
                uint32_t spin = static_cast<uint32_t>(job.number) * 2654435761u;
                for (int i = 0; i < (job.number % 7) * 500; ++i) spin = spin * 1103515245u + 12345u;
                job.result = static_cast<int>(spin % 1000) + job.number * 1000;
                return job.number == failing ? zarnfs::kFileCorrupt : S_OK;
              })),
              Hex(S_OK));
    int next = 0, given = 0;
    bool failed = false;
    auto check = [&](HRESULT hr, const Numbered& done) {
      EXPECT_EQ(done.number, next);
      const bool shouldFail = failing >= 0 && next >= failing;
      EXPECT_EQ(Hex(hr), Hex(shouldFail ? zarnfs::kFileCorrupt : S_OK));
      if (!shouldFail) {
        EXPECT_EQ(done.result / 1000, next);
      }
      failed = failed || FAILED(hr);
      ++next;
    };
    while (given < jobs && !failed) {
      Numbered done;
      const size_t weight = 1 + gen() % 4;
      if (!pool.HasRoomFor(weight)) {
        check(pool.Take(&done), done);
        continue;
      }
      const HRESULT hr = pool.Submit({given, 0}, weight);
      if (FAILED(hr)) break;
      ++given;
      if (gen() % 2 == 0) {
        bool taken = false;
        const HRESULT taking = pool.TakeIfDone(&done, &taken);
        if (taken) {
          check(taking, done);
        } else {
          EXPECT_EQ(Hex(taking), Hex(S_OK));
        }
      }
    }
    if (gen() % 5 == 0) continue;  // dropped with jobs in flight
    while (pool.InFlight() > 0) {
      Numbered done;
      check(pool.Take(&done), done);
    }
    EXPECT_EQ(next, given);
  }
}

}  // namespace
}  // namespace zarnfs_test
