// Joining, creating and releasing the process-wide failure block, and the
// reports of its failure paths.
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/testing/seam_override.h"
#include "tests/failure_state/failure_state_fixture.h"
#include "tests/failure_state/low_memory.h"

namespace failure_state_test {
namespace {

using os::testing::ScopedCall;
using pelorin::SharedFailureBlock;

// Low holds address bits 2 to 32 and high the bits from 33 up; bits 0 and 1 are not kept. For
// 0x200000010 the parts are low 4 and high 1: (1 << 31 | 4) << 2 gives the address back. The casts
// through uint32_t keep a negative part from spreading its sign into the upper half.
uint64_t DecodedAddress(int32_t low, int32_t high) {
  return ((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 31) |
          static_cast<uint64_t>(static_cast<uint32_t>(low)))
         << 2;
}

// The count of a named semaphore, read as the layer reads it.
int32_t CountOf(const WideString& name) {
  HANDLE h = os::OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str());
  // An ASSERT returns without a value, which a function returning int32_t cannot do, so the checks
  // here are EXPECTs and the function goes on to its return.
  EXPECT_NE(h, nullptr);
  int32_t count = -1;
  EXPECT_EQ(pelorin::ReadSemaphoreCount(h, &count), S_OK);
  os::CloseHandle(h);
  return count;
}

// The hooks are lambdas without captures, so what they count must live at namespace scope. The
// members are atomic because a hook runs on whichever thread makes the call.
struct CallCounts {
  std::atomic<int> createMutex{0};
  std::atomic<int> createSemaphore{0};
  std::atomic<int> heapAlloc{0};
  std::atomic<int> heapFree{0};
  std::atomic<int> waits{0};
  std::atomic<int> closes{0};
  std::atomic<void*> lastFreed{nullptr};
};
CallCounts g_counts;

// Counts the calls of the shared-block routines and forwards them.
class CountingCalls {
 public:
  // Each hook counts before it forwards, so refused calls count as well. Forwarding goes to
  // DefaultCall and not through the replaced entry, which would lead back into the hook. An
  // override installed earlier for the same call is therefore bypassed while this object stands.
  CountingCalls()
      : mutex_([](LPSECURITY_ATTRIBUTES a, LPCWSTR n, DWORD f, DWORD acc) -> HANDLE {
          ++g_counts.createMutex;
          return os::testing::DefaultCall<&os::Calls::CreateMutexExW>()(a, n, f, acc);
        }),
        semaphore_([](LPSECURITY_ATTRIBUTES a, LONG i, LONG m, LPCWSTR n, DWORD f,
                      DWORD acc) -> HANDLE {
          ++g_counts.createSemaphore;
          return os::testing::DefaultCall<&os::Calls::CreateSemaphoreExW>()(a, i, m, n, f, acc);
        }),
        alloc_([](HANDLE h, DWORD f, SIZE_T n) -> LPVOID {
          ++g_counts.heapAlloc;
          return os::testing::DefaultCall<&os::Calls::HeapAlloc>()(h, f, n);
        }),
        free_([](HANDLE h, DWORD f, LPVOID p) -> BOOL {
          ++g_counts.heapFree;
          g_counts.lastFreed = p;
          return os::testing::DefaultCall<&os::Calls::HeapFree>()(h, f, p);
        }),
        wait_([](HANDLE h, DWORD ms, BOOL alertable) -> DWORD {
          ++g_counts.waits;
          return os::testing::DefaultCall<&os::Calls::WaitForSingleObjectEx>()(h, ms, alertable);
        }),
        close_([](HANDLE h) -> BOOL {
          ++g_counts.closes;
          return os::testing::DefaultCall<&os::Calls::CloseHandle>()(h);
        }) {
    // The counters outlive each instance, so they start again here. A test that wants to count
    // only part of its calls constructs the object just before that part.
    g_counts.createMutex = 0;
    g_counts.createSemaphore = 0;
    g_counts.heapAlloc = 0;
    g_counts.heapFree = 0;
    g_counts.waits = 0;
    g_counts.closes = 0;
    g_counts.lastFreed = nullptr;
  }

 private:
  ScopedCall<&os::Calls::CreateMutexExW> mutex_;
  ScopedCall<&os::Calls::CreateSemaphoreExW> semaphore_;
  ScopedCall<&os::Calls::HeapAlloc> alloc_;
  ScopedCall<&os::Calls::HeapFree> free_;
  ScopedCall<&os::Calls::WaitForSingleObjectEx> wait_;
  ScopedCall<&os::Calls::CloseHandle> close_;
};

// The routines called on their own: their reports do not start an
// acquisition of the module's anchor.
class WithoutAnchor {
 public:
  // Clears the module's anchor pointer for the lifetime of the object, so that the number of
  // reports a test expects comes from its direct call alone.
  WithoutAnchor() : saved_(pelorin::SharedBlockAnchorPointer) {
    pelorin::SharedBlockAnchorPointer = nullptr;
  }
  ~WithoutAnchor() { pelorin::SharedBlockAnchorPointer = saved_; }
  // A copy would write the saved pointer back a second time, possibly while another scope still
  // needs it null.
  WithoutAnchor(const WithoutAnchor&) = delete;
  WithoutAnchor& operator=(const WithoutAnchor&) = delete;

 private:
  pelorin::SharedBlockAnchor* saved_;
};

TEST(BlockNames, MutexNameCarriesProcessIdSizeAndVersion) {
  // The process id is read at run time because it is part of the name: two processes in one
  // session share the Local namespace and must not meet in one mutex.
  const std::string expected =
      "Local\\SM0:" + std::to_string(os::GetCurrentProcessId()) + ":120:VuskError_03";
  EXPECT_EQ(os::NarrowForDisplay(BlockMutexName()), expected);
}

TEST(BlockNames, AppendBoundedCutsAt259Units) {
  WCHAR buffer[pelorin::kObjectNameCapacity];
  WideString start(250, u'a');
  std::copy(start.begin(), start.end(), buffer);
  // std::copy brings over only the 250 letters, so the terminator that marks where appending
  // starts has to be written by hand.
  buffer[start.size()] = 0;
  pelorin::AppendBounded(buffer, WIDE("0123456789abc"));
  const WideString result(buffer);
  // 250 units plus 13 would make 263. Only 9 of the appended ones fit below the limit, so the text
  // ends at '8' and "9abc" is dropped.
  ASSERT_EQ(result.size(), 259u);
  EXPECT_EQ(result.substr(250), WIDE("012345678"));
}

TEST_F(FailureStateTest, FirstFailureCreatesTheBlockAndItsObjects) {
  CountingCalls counts;
  ReportFailure(E_ACCESSDENIED);
  SharedFailureBlock* block = anchor_.block;
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(g_counts.createMutex, 1);
  EXPECT_EQ(g_counts.createSemaphore, 2);
  EXPECT_EQ(g_counts.heapAlloc, 1);
  EXPECT_EQ(block->referenceCount, 1u);
  EXPECT_EQ(block->failureAreaSize, 88u);
  EXPECT_EQ(block->sequenceCounter, 1u);
  EXPECT_NE(block->mutex, nullptr);
  EXPECT_NE(block->lowSemaphore, nullptr);
  EXPECT_NE(block->highSemaphore, nullptr);
  // The reporting thread is not watched, so even the failure that creates the block leaves no
  // entry for it in the table.
  for (auto* head : block->threadTable) EXPECT_EQ(head, nullptr);
  EXPECT_TRUE(MutexExists(BlockMutexName()));
  // The two semaphore counts together publish the block's address, which is how another module in
  // the process finds it by name.
  EXPECT_EQ(DecodedAddress(CountOf(LowSemaphoreName()), CountOf(HighSemaphoreName())),
            reinterpret_cast<uintptr_t>(block));

  // Later failures of an unwatched thread make nothing and record nothing.
  const int mutexes = g_counts.createMutex;
  const int allocations = g_counts.heapAlloc;
  ReportFailure(E_INVALIDARG);
  EXPECT_EQ(g_counts.createMutex, mutexes);
  EXPECT_EQ(g_counts.heapAlloc, allocations);
  EXPECT_EQ(block->sequenceCounter, 1u);

  // The last release, with the process going on, closes and frees it all.
  anchor_.block = nullptr;
  // The anchor is cleared before this call so that the fixture does not release the same reference
  // again.
  pelorin::ReleaseSharedBlock(block);
  // The block is gone by now; its pointer is compared as a value only and must not be
  // dereferenced.
  EXPECT_EQ(g_counts.lastFreed, static_cast<void*>(block));
  EXPECT_FALSE(BlockObjectsExist());
}

TEST_F(FailureStateTest, ASecondModuleJoinsAndOnlyTheLastReleaseFrees) {
  ReportFailure(E_FAIL);
  ASSERT_NE(anchor_.block, nullptr);
  SharedFailureBlock* second = nullptr;
  // A direct acquisition stands in for another module: it finds the named objects, gets the same
  // address and raises the count from 1 to 2.
  ASSERT_EQ(pelorin::AcquireSharedBlock(pelorin::kSharedBlockVersion, &second), S_OK);
  EXPECT_EQ(second, anchor_.block);
  EXPECT_EQ(second->referenceCount, 2u);
  pelorin::ReleaseSharedBlock(second);
  EXPECT_EQ(anchor_.block->referenceCount, 1u);
  EXPECT_TRUE(SemaphoreExists(LowSemaphoreName()));
  EXPECT_TRUE(MutexExists(BlockMutexName()));
}

TEST_F(FailureStateTest, TheShutdownPathOnlySubtracts) {
  ReportFailure(E_FAIL);
  SharedFailureBlock* block = anchor_.block;
  ASSERT_NE(block, nullptr);
  {
    ScopedShutdown shuttingDown;
    // Constructed after the block exists, so the zeros below speak of the release alone.
    CountingCalls counts;
    pelorin::ReleaseSharedBlock(block);
    // Reading the block after its count has reached 0 is valid only because the shutdown path
    // leaves the memory allocated.
    EXPECT_EQ(block->referenceCount, 0u);
    EXPECT_EQ(g_counts.waits, 0);
    EXPECT_EQ(g_counts.closes, 0);
    EXPECT_EQ(g_counts.heapFree, 0);
  }
  EXPECT_NE(block->lowSemaphore, nullptr);
  EXPECT_TRUE(SemaphoreExists(LowSemaphoreName()));
  // Put the reference back so that the fixture frees it the normal way.
  block->referenceCount = 1;
}

// Both threads finish their acquisition before either sets the anchor.
std::atomic<int> g_released{0};

// The first two releases wait for each other. The first caller gets 0 from fetch_add and spins,
// the second gets 1 and brings the counter to 2, and both go on. Later releases, such as the one
// made when the loser gives its reference back, get 2 or more and pass straight through.
BOOL WINAPI ReleaseThenMeet(HANDLE mutex) {
  // The real release has to come first: a thread that waited while still holding the mutex would
  // keep the other from ever getting here.
  const BOOL released = os::testing::DefaultCall<&os::Calls::ReleaseMutex>()(mutex);
  if (g_released.fetch_add(1) < 2) {
    // The deadline keeps the test from hanging when only one thread reaches the release; the check
    // on g_released then reports it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_released.load() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }
  return released;
}

TEST_F(FailureStateTest, TwoThreadsRacingToTheFirstFailureLeaveOneReference) {
  g_released = 0;
  ScopedCall<&os::Calls::ReleaseMutex> meet(&ReleaseThenMeet);
  std::thread first([] { ReportFailure(E_FAIL); });
  std::thread second([] { ReportFailure(E_INVALIDARG); });
  first.join();
  second.join();
  ASSERT_NE(anchor_.block, nullptr);
  // At least 2 and not exactly 2, since giving back the extra reference can release the mutex once
  // more.
  ASSERT_GE(g_released.load(), 2) << "both threads acquired";
  // The losing thread gave its reference back: the count is the module's one.
  EXPECT_EQ(anchor_.block->referenceCount, 1u);
}

TEST_F(FailureStateTest, ABlockBelow8GiBPublishesAZeroHighPart) {
  LowMemory low;
  ASSERT_TRUE(low.ok()) << "no low memory";
  // Static so that the captureless hooks can name it. The assignment stands apart from the
  // declaration because a static initializer would run only once, and a repeated run needs its own
  // address.
  static void* s_low;
  s_low = low.address();
  // The high part is the address shifted right by 33 bits, so it is zero exactly when the address
  // is below 1 << 33, which is 8 GiB.
  ASSERT_LT(reinterpret_cast<uintptr_t>(s_low), uint64_t{1} << 33);
  ScopedCall<&os::Calls::HeapAlloc> place([](HANDLE h, DWORD f, SIZE_T n) -> LPVOID {
    // The block's allocation is recognized by its size alone; other sizes still come from the
    // heap.
    if (n == pelorin::kSharedBlockSize) return s_low;
    return os::testing::DefaultCall<&os::Calls::HeapAlloc>()(h, f, n);
  });
  ScopedCall<&os::Calls::HeapFree> keep([](HANDLE h, DWORD f, LPVOID p) -> BOOL {
    // This memory did not come from the heap, so HeapFree must not see it. Reporting success lets
    // the release run its normal course.
    if (p == s_low) return TRUE;
    return os::testing::DefaultCall<&os::Calls::HeapFree>()(h, f, p);
  });
  ReportFailure(E_FAIL);
  ASSERT_EQ(static_cast<void*>(anchor_.block), s_low);

  // Count 0 and maximum 1: a wait times out, one post is taken, a second is
  // refused.
  HANDLE high = os::OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, HighSemaphoreName().c_str());
  ASSERT_NE(high, nullptr);
  EXPECT_EQ(os::WaitForSingleObject(high, 0), WAIT_TIMEOUT);
  LONG previous = -1;
  EXPECT_TRUE(os::ReleaseSemaphore(high, 1, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_FALSE(os::ReleaseSemaphore(high, 1, nullptr));
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  // Takes the accepted post back. With the count left at 1, a joining module would decode an
  // address 8 GiB too high.
  EXPECT_EQ(os::WaitForSingleObject(high, 0), WAIT_OBJECT_0);
  os::CloseHandle(high);

  // A joining module reads the address back through the time-out path.
  SharedFailureBlock* joined = nullptr;
  ASSERT_EQ(pelorin::AcquireSharedBlock(pelorin::kSharedBlockVersion, &joined), S_OK);
  EXPECT_EQ(static_cast<void*>(joined), s_low);
  EXPECT_EQ(CountOf(HighSemaphoreName()), 0);
  pelorin::ReleaseSharedBlock(joined);
  // The last reference goes here, while the HeapFree hook and the low memory still exist. Left to
  // the fixture, the release would come after both are gone.
  pelorin::ReleaseSharedBlock(anchor_.block);
  anchor_.block = nullptr;
}

TEST_F(FailureStateTest, ALowSemaphoreWithoutItsHighOneFailsFourTimesAndIsRetried) {
  // Count and maximum are both 3, so the low part reads as a valid count and the acquisition fails
  // only at the absent high semaphore.
  HANDLE stray = os::CreateSemaphoreExW(nullptr, 3, 3, LowSemaphoreName().c_str(), 0,
                                        SEMAPHORE_ALL_ACCESS);
  ASSERT_NE(stray, nullptr);
  ReportFailure(E_FAIL);
  EXPECT_EQ(anchor_.block, nullptr);
  const std::vector<SeenReport> reports = Seen().Take();
  // Win32 error 2, file not found, as an HRESULT: 0x80070000 plus the code.
  constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002);
  EXPECT_EQ(CountFrom(reports, "vusk", kFileNotFound), 4u);
  EXPECT_EQ(reports.size(), 5u) << "the failure itself and the four of the acquisition";
  // Nothing but the stray semaphore is left behind.
  EXPECT_FALSE(MutexExists(BlockMutexName()));
  EXPECT_FALSE(SemaphoreExists(HighSemaphoreName()));
  // Still 3, so the failed acquisition put back whatever it took while reading the count.
  EXPECT_EQ(CountOf(LowSemaphoreName()), 3);
  // Closing the last handle removes the name, so the next failure finds neither semaphore and can
  // create the block.
  os::CloseHandle(stray);

  ReportFailure(E_FAIL);
  EXPECT_NE(anchor_.block, nullptr);
  EXPECT_EQ(Seen().Take().size(), 1u);
}

TEST_F(FailureStateTest, AFailingMutexCreationIsReturnedUnreported) {
  WithoutAnchor direct;
  ScopedCall<&os::Calls::CreateMutexExW> refuse(
      [](LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD, DWORD) -> HANDLE {
        os::SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
      });
  // A non-null start value, never dereferenced, so that the null check below proves the failing
  // call wrote the output.
  SharedFailureBlock* block = reinterpret_cast<SharedFailureBlock*>(8);
  EXPECT_EQ(pelorin::AcquireSharedBlock(pelorin::kSharedBlockVersion, &block), E_ACCESSDENIED);
  EXPECT_EQ(block, nullptr);
  EXPECT_TRUE(Seen().Take().empty());
}

TEST_F(FailureStateTest, AFailedBlockAllocationIsReportedTwice) {
  WithoutAnchor direct;
  ScopedCall<&os::Calls::HeapAlloc> refuse([](HANDLE, DWORD, SIZE_T) -> LPVOID { return nullptr; });
  SharedFailureBlock* block = nullptr;
  EXPECT_EQ(pelorin::AcquireSharedBlock(pelorin::kSharedBlockVersion, &block), E_OUTOFMEMORY);
  EXPECT_EQ(CountFrom(Seen().Take(), "vusk", E_OUTOFMEMORY), 2u);
  EXPECT_FALSE(BlockObjectsExist());
}

// Fails the creation of the Nth semaphore.
int g_semaphoreToFail;
int g_semaphoresMade;

TEST_F(FailureStateTest, AFailedSemaphoreIsReportedThreeTimesAndLeavesNothing) {
  WithoutAnchor direct;
  // With 1 nothing but the mutex and the block has to be undone; with 2 the first semaphore
  // already exists and must go too.
  for (int failing : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "semaphore " << failing << " fails");
    g_semaphoreToFail = failing;
    g_semaphoresMade = 0;
    CountingCalls counts;
    // Installed after the counting hooks, so it takes over semaphore creation and createSemaphore
    // no longer counts. The heapFree counter checked below is unaffected.
    ScopedCall<&os::Calls::CreateSemaphoreExW> refuse(
        [](LPSECURITY_ATTRIBUTES a, LONG i, LONG m, LPCWSTR n, DWORD f, DWORD acc) -> HANDLE {
          if (++g_semaphoresMade == g_semaphoreToFail) {
            os::SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
          }
          return os::testing::DefaultCall<&os::Calls::CreateSemaphoreExW>()(a, i, m, n, f, acc);
        });
    SharedFailureBlock* block = nullptr;
    EXPECT_EQ(pelorin::AcquireSharedBlock(pelorin::kSharedBlockVersion, &block), E_ACCESSDENIED);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(CountFrom(Seen().Take(), "vusk", E_ACCESSDENIED), 3u);
    EXPECT_EQ(g_counts.heapFree, 1) << "the new block is freed";
    EXPECT_FALSE(BlockObjectsExist());
  }
}

// The count is compared only when the expected result is a success; in the failing rows it is a
// filler.
struct SemaphoreCase {
  const char* what;
  LONG initial;
  LONG maximum;
  HRESULT expected;
  int32_t count;
};

TEST_F(FailureStateTest, ReadSemaphoreCountNeedsTheCountAtItsMaximum) {
  WithoutAnchor direct;
  // A count of zero is accepted with a maximum of 1, the form in which a zero high part is
  // published. With a maximum of 2 the same zero is an error.
  const SemaphoreCase cases[] = {
      {"full", 5, 5, S_OK, 5},
      {"zero of one", 0, 1, S_OK, 0},
      {"below its maximum", 1, 2, E_UNEXPECTED, 0},
      {"zero of two", 0, 2, E_UNEXPECTED, 0},
  };
  for (const SemaphoreCase& c : cases) {
    SCOPED_TRACE(c.what);
    HANDLE semaphore = os::CreateSemaphoreExW(nullptr, c.initial, c.maximum, nullptr, 0,
                                              SEMAPHORE_ALL_ACCESS);
    ASSERT_NE(semaphore, nullptr);
    int32_t count = -1;
    EXPECT_EQ(pelorin::ReadSemaphoreCount(semaphore, &count), c.expected);
    if (SUCCEEDED(c.expected)) {
      EXPECT_EQ(count, c.count);
      // Left as it was.
      int32_t again = -1;
      EXPECT_EQ(pelorin::ReadSemaphoreCount(semaphore, &again), S_OK);
      EXPECT_EQ(again, c.count);
    }
    // Taking the reports in each round also empties the list, so one case's report is not counted
    // for the next.
    EXPECT_EQ(CountFrom(Seen().Take(), "vusk", c.expected), SUCCEEDED(c.expected) ? 0u : 1u);
    os::CloseHandle(semaphore);
  }
  HANDLE closed = os::CreateSemaphoreExW(nullptr, 1, 1, nullptr, 0, SEMAPHORE_ALL_ACCESS);
  os::CloseHandle(closed);
  int32_t count = -1;
  // Win32 error 6, invalid handle, becomes 0x80070006, which is E_HANDLE.
  EXPECT_EQ(pelorin::ReadSemaphoreCount(closed, &count), E_HANDLE);
  EXPECT_EQ(CountFrom(Seen().Take(), "vusk", E_HANDLE), 1u);
}

#if !defined(_WIN32)
// The conditions that end the process instead of returning. Each runs in a
// child process; the platform's fast-fail leaves the record on stderr.
struct FatalCase {
  // The arm function runs inside the death-test statement, so its hooks are set in the child
  // alone. That is why these functions assign to g_calls directly and restore nothing.
  const char* what;
  void (*arm)();
  const char* stderrText;
};

void AddressWithALowBit() {
  os::g_calls.HeapAlloc = [](HANDLE h, DWORD f, SIZE_T n) -> LPVOID {
    // The 8 extra bytes leave room for the full n bytes after the pointer moves up by one. The odd
    // address cannot be published, because the semaphore counts drop the two lowest bits.
    auto* p = static_cast<char*>(os::testing::DefaultCall<&os::Calls::HeapAlloc>()(h, f, n + 8));
    return p + 1;
  };
}
void FailingWait() {
  os::g_calls.WaitForSingleObjectEx = [](HANDLE, DWORD, BOOL) -> DWORD { return WAIT_FAILED; };
}
void FailingMutexRelease() {
  os::g_calls.ReleaseMutex = [](HANDLE) -> BOOL {
    // Win32 error 288 is 0x120, hence the 0x80070120 expected on stderr.
    os::SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  };
}
// A joining acquisition closes its own mutex handle: another module's block
// exists first.
void FailingClose() {
  SharedFailureBlock* other = nullptr;
  // Runs before the hook is set, since this acquisition must succeed for the later one to be a
  // join.
  pelorin::AcquireSharedBlock(pelorin::kSharedBlockVersion, &other);
  os::g_calls.CloseHandle = [](HANDLE) -> BOOL {
    os::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  };
}

TEST_F(FailureStateTest, ConditionsThatEndTheProcess) {
  // The first text ends in a newline directly after the code, so it matches only a record without
  // an HRESULT; the other three require one.
  const FatalCase cases[] = {
      {"block address with a low bit set", &AddressWithALowBit, "fail-fast: code 7\n"},
      {"wait for the mutex fails", &FailingWait, "fail-fast: code 7, hr 0x8000FFFF"},
      {"mutex release fails", &FailingMutexRelease, "fail-fast: code 7, hr 0x80070120"},
      {"handle close fails", &FailingClose, "fail-fast: code 7, hr 0x80070006"},
  };
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(
        {
          c.arm();
          ReportFailure(E_FAIL);
        },
        c.stderrText);
  }
}
#endif

}  // namespace
}  // namespace failure_state_test
