// Recording the failures of watched threads into their rings.
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/testing/seam_override.h"
#include "tests/failure_state/failure_state_fixture.h"

namespace failure_state_test {
namespace {

using os::testing::ScopedCall;
using pelorin::FailureRecord;
using pelorin::FailureSlot;
using pelorin::ThreadFailureHistory;

// Follows a reported failure into the ring of slots kept for a watched thread. The
// FailureStateTest cases go the whole way: ReportFailure reaches the history hook set by the
// fixture, and the failure lands in the node that WatchThisThread linked into the shared block, so
// a first report must create that block before a thread can be linked. The other cases skip the
// block and call RecordFailure, FillFailureSlot and ClearThreadHistory on local objects with
// records from MakeRecord. Heap calls are replaced for a scope to make an allocation fail, block,
// report a failure of its own or be counted.
FailureRecord MakeRecord(HRESULT hr, const char* fileName = nullptr,
                         const char* moduleName = nullptr, const WCHAR* message = nullptr) {
  FailureRecord record{};
  record.kind = pelorin::FailureKind::Return;
  record.hr = hr;
  record.fileName = fileName;
  record.moduleName = moduleName;
  record.message = message;
  // Wider than 16 bits, so that the narrowing in the slot shows: 0x12345 & 0xFFFF is 0x2345.
  record.line = 0x12345;
  record.returnAddress = reinterpret_cast<void*>(0x1000);
  record.callerAddress = reinterpret_cast<void*>(0x2000);
  return record;
}

// A history as another module leaves it, with the counter it points to.
struct History {
  // The history points into this same object, so a copied History would still count in the
  // original's counter.
  explicit History(uint32_t watchMark) {
    history.sequenceCounter = &counter;
    history.watchMark = watchMark;
  }
  // Frees the slots and texts a case leaves behind, so a slot array put into the history must come
  // from the process heap.
  ~History() { pelorin::ClearThreadHistory(history); }
  uint32_t counter = 1;
  ThreadFailureHistory history{};
};

// Gives each report its own code, such as 0x80070001 for n = 1, so that a slot's code tells which
// report filled it.
HRESULT Code(int n) { return static_cast<HRESULT>(0x80070000u + static_cast<uint32_t>(n)); }

TEST_F(FailureStateTest, AWatchedThreadGetsItsFirstFailureInSlot1AndItsSixthThereAgain) {
  ReportFailure(E_FAIL);  // creates the block
  ASSERT_NE(anchor_.block, nullptr);
  // The E_FAIL above came before this node existed, so it is in no slot and used no sequence
  // number. The nonzero mark is what makes the thread watched.
  pelorin::ThreadFailureNode* node = WatchThisThread(*anchor_.block, 1);
  const char* moduleName = pelorin::CurrentModuleName();
  ASSERT_NE(moduleName[0], 0);

  ReportFailure(Code(1));
  ThreadFailureHistory& history = node->history;
  EXPECT_EQ(history.sequenceCounter, &anchor_.block->sequenceCounter);
  ASSERT_NE(history.slots, nullptr);
  ASSERT_EQ(history.slotCount, 5u);
  // The index moves on before the slot is written. It starts at 0 in the zeroed node, so the first
  // failure goes to slot 1 and slot 0 is filled fifth.
  EXPECT_EQ(history.latestIndex, 1u);
  // The size is set in all five slots when the array is made, also in the four that hold nothing
  // yet.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(history.slots[i].size, 80u) << "slot " << i;
  const FailureSlot& first = history.slots[1];
  // The counter is raised first and then stored: it stood at 1, so the first record gets 2.
  EXPECT_EQ(first.sequence, 2u);
  EXPECT_EQ(first.hr, Code(1));
  EXPECT_EQ(first.line, 77u);
  EXPECT_EQ(first.kind, 1u);
  ASSERT_NE(first.fileName, nullptr);
  EXPECT_STREQ(first.fileName, "test.cpp");
  ASSERT_NE(first.moduleName, nullptr);
  EXPECT_STREQ(first.moduleName, moduleName);
  EXPECT_EQ(first.message, nullptr);
  EXPECT_NE(first.returnAddress, nullptr);

  for (int n = 2; n <= 6; ++n) ReportFailure(Code(n));
  // After the nth record the index is n % 5, and its sequence is n + 1. The fifth therefore lies
  // in slot 0 with sequence 6, and the sixth overwrites Code(1) in slot 1 with sequence 7.
  const int expectedIndex[] = {1, 2, 3, 4, 0, 1};
  EXPECT_EQ(history.latestIndex, expectedIndex[5]);
  EXPECT_EQ(history.slots[1].hr, Code(6));
  EXPECT_EQ(history.slots[1].sequence, 7u);
  EXPECT_EQ(history.slots[0].hr, Code(5));
  EXPECT_EQ(history.slots[0].sequence, 6u);
  EXPECT_EQ(anchor_.block->sequenceCounter, 7u);
}

TEST_F(FailureStateTest, AFailureReportedWhileTheThreadRecordsIsReportedButNotRecorded) {
  ReportFailure(E_FAIL);
  ASSERT_NE(anchor_.block, nullptr);
  pelorin::ThreadFailureNode* node = WatchThisThread(*anchor_.block, 1);
  Seen().Clear();
  // The slot array's allocation, made while recording, reports a failure.
  static bool s_reported;
  // The static outlives the test, so a repeated run in the same process needs the reset.
  s_reported = false;
  ScopedCall<&os::Calls::HeapAlloc> nested([](HANDLE h, DWORD f, SIZE_T n) -> LPVOID {
    if (!s_reported) {
      // Set before the report, because an allocation made by the nested report comes back into
      // this function and must not report again.
      s_reported = true;
      pelorin::ReturnCode(nullptr, 5, "nested.cpp", E_INVALIDARG);
    }
    return os::testing::DefaultCall<&os::Calls::HeapAlloc>()(h, f, n);
  });
  ReportFailure(E_ACCESSDENIED);
  const std::vector<SeenReport> reports = Seen().Take();
  // Both reports are seen because the fixture's hook notes a report before it offers it to the
  // history.
  EXPECT_EQ(CountFrom(reports, "nested.cpp", E_INVALIDARG), 1u);
  EXPECT_EQ(CountFrom(reports, "test.cpp", E_ACCESSDENIED), 1u);
  const ThreadFailureHistory& history = node->history;
  ASSERT_NE(history.slots, nullptr);
  EXPECT_EQ(history.slots[1].hr, E_ACCESSDENIED);
  // The array starts zeroed, so a sequence of 0 in the other slots shows that the nested failure
  // took none.
  for (int i = 0; i < 5; ++i) {
    if (i != 1) {
      EXPECT_EQ(history.slots[i].sequence, 0u) << "slot " << i;
    }
  }
}

// Threads that stop inside their recording step until the test lets them go.
thread_local bool t_holdWhileRecording = false;
std::atomic<int> g_held{0};
std::atomic<bool> g_letGo{false};

// Gives up after ten seconds without telling the caller, who must check the condition again
// afterwards.
template <class Done>
void WaitFor(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

TEST_F(FailureStateTest, AFourthThreadSkipsRecordingWhileThreeRecord) {
  ReportFailure(E_FAIL);
  ASSERT_NE(anchor_.block, nullptr);
  g_held = 0;
  g_letGo = false;
  ScopedCall<&os::Calls::HeapAlloc> hold([](HANDLE h, DWORD f, SIZE_T n) -> LPVOID {
    // The flag is per thread, so this replaced call lets the fourth thread and the main thread
    // pass.
    if (t_holdWhileRecording) {
      ++g_held;
      WaitFor([] { return g_letGo.load(); });
    }
    return os::testing::DefaultCall<&os::Calls::HeapAlloc>()(h, f, n);
  });
  // WatchThisThread changes the head of a table bucket without a lock, and two thread ids may
  // share a bucket.
  std::mutex linking;
  pelorin::ThreadFailureNode* nodes[4] = {};
  auto watchAndReport = [&](int i, bool hold) {
    {
      std::lock_guard<std::mutex> guard(linking);
      nodes[i] = WatchThisThread(*anchor_.block, 1);
    }
    // Set after the node is made, since that allocates too: a thread stopped there would keep the
    // lock and the other recorders could not link.
    t_holdWhileRecording = hold;
    ReportFailure(Code(i + 1));
  };
  std::thread recorders[3];
  for (int i = 0; i < 3; ++i) recorders[i] = std::thread(watchAndReport, i, true);
  WaitFor([] { return g_held.load() == 3; });
  ASSERT_EQ(g_held.load(), 3);
  // Runs to its end while the three are still inside their allocation; g_letGo is set after the
  // join, so the overlap is certain.
  std::thread(watchAndReport, 3, false).join();
  g_letGo = true;
  for (std::thread& t : recorders) t.join();

  EXPECT_EQ(nodes[3]->history.slots, nullptr) << "the fourth thread did not record";
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(nodes[i]->history.slots, nullptr) << "thread " << i;
    EXPECT_EQ(nodes[i]->history.slots[1].hr, Code(i + 1)) << "thread " << i;
  }
}

struct WatchCase {
  const char* what;
  uint32_t watchMark;
  uint32_t slotSequence;  // of a slot that holds E_FAIL
  HRESULT offered;
  bool recorded;
};

// A failure is dropped when the slot has the same code and a sequence above a nonzero mark: 11 >
// 10 drops it, 10 > 10 does not. A mark of 0 turns this test off, yet the failure is still
// recorded because a slot array exists.
TEST(RecordFailure, TheWatchMarkDropsACodeAlreadyRecordedDuringTheWatch) {
  const WatchCase cases[] = {
      {"same code during the watch", 10, 11, E_FAIL, false},
      {"another code during the watch", 10, 11, E_INVALIDARG, true},
      {"same code before the watch", 10, 10, E_FAIL, true},
      {"no watch: no duplicate test", 0, 11, E_FAIL, true},
  };
  for (const WatchCase& c : cases) {
    SCOPED_TRACE(c.what);
    History h(c.watchMark);
    h.counter = 20;
    // A slot array that another module already allocated.
    auto* slots = static_cast<FailureSlot*>(
        os::HeapAlloc(os::GetProcessHeap(), HEAP_ZERO_MEMORY, 5 * sizeof(FailureSlot)));
    slots[3].sequence = c.slotSequence;
    slots[3].hr = E_FAIL;
    h.history.slots = slots;
    h.history.slotCount = 5;
    h.history.latestIndex = 3;
    pelorin::RecordFailure(h.history, MakeRecord(c.offered));
    // A recorded failure moves from slot 3 to slot 4 and takes number 21; a dropped one changes
    // neither index nor counter.
    EXPECT_EQ(h.history.latestIndex, c.recorded ? 4u : 3u);
    EXPECT_EQ(h.counter, c.recorded ? 21u : 20u);
    if (c.recorded) {
      EXPECT_EQ(slots[4].hr, c.offered);
      EXPECT_EQ(slots[4].sequence, 21u);
    }
  }
}

TEST(RecordFailure, NothingIsRecordedForAThreadThatNobodyWatches) {
  History h(0);
  pelorin::RecordFailure(h.history, MakeRecord(E_FAIL));
  EXPECT_EQ(h.history.slots, nullptr);
  // With a mark of 0 and no slot array, the call neither allocates nor uses up a sequence number.
  EXPECT_EQ(h.counter, 1u);
}

TEST(RecordFailure, AFailedSlotArrayAllocationRecordsNothing) {
  History h(1);
  ScopedCall<&os::Calls::HeapAlloc> refuse([](HANDLE, DWORD, SIZE_T) -> LPVOID { return nullptr; });
  pelorin::RecordFailure(h.history, MakeRecord(E_FAIL));
  EXPECT_EQ(h.history.slots, nullptr);
  // No sequence number is lost when the array cannot be had, so the numbers of recorded failures
  // keep no gap for it.
  EXPECT_EQ(h.counter, 1u);
}

TEST(FillFailureSlot, AFailureWithoutTextsNeedsFourZeroBytes) {
  FailureSlot slot{};
  pelorin::FillFailureSlot(slot, MakeRecord(E_FAIL), 9);
  ASSERT_NE(slot.textBuffer, nullptr);
  EXPECT_EQ(slot.textBufferSize, 4u);
  EXPECT_EQ(std::memcmp(slot.textBuffer, "\0\0\0\0", 4), 0);
  EXPECT_EQ(slot.fileName, nullptr);
  EXPECT_EQ(slot.moduleName, nullptr);
  EXPECT_EQ(slot.message, nullptr);
  EXPECT_EQ(slot.sequence, 9u);
  EXPECT_EQ(slot.line, 0x2345u) << "the low 16 bits";
  EXPECT_EQ(slot.returnAddress, reinterpret_cast<void*>(0x1000));
  EXPECT_EQ(slot.callerAddress, reinterpret_cast<void*>(0x2000));
  // The slot belongs to no history, so nothing else frees its buffer.
  os::HeapFree(os::GetProcessHeap(), 0, slot.textBuffer);
}

TEST(FillFailureSlot, TextsLieBackToBackAndTheBufferIsReused) {
  FailureSlot slot{};
  pelorin::FillFailureSlot(slot, MakeRecord(E_FAIL, "ab", "m", WIDE("xy")), 2);
  // 3 + 2 + 6 bytes, the message at the odd offset 5.
  ASSERT_EQ(slot.textBufferSize, 11u);
  const char* buffer = static_cast<const char*>(slot.textBuffer);
  EXPECT_EQ(slot.fileName, buffer);
  EXPECT_EQ(slot.moduleName, buffer + 3);
  EXPECT_EQ(reinterpret_cast<const char*>(slot.message), buffer + 5);
  WCHAR message[3];
  // The message starts at an odd address, where reading it as WCHAR is not allowed, so its 6 bytes
  // are copied out first.
  std::memcpy(message, buffer + 5, sizeof message);
  EXPECT_EQ(WideString(message), WIDE("xy"));
  EXPECT_STREQ(buffer, "ab");
  EXPECT_STREQ(buffer + 3, "m");

  // A smaller failure keeps the buffer; an empty text is not placed.
  void* kept = slot.textBuffer;
  pelorin::FillFailureSlot(slot, MakeRecord(E_FAIL, "", "q", nullptr), 3);
  EXPECT_EQ(slot.textBuffer, kept);
  EXPECT_EQ(slot.textBufferSize, 11u);
  EXPECT_EQ(slot.fileName, nullptr);
  EXPECT_EQ(slot.moduleName, buffer);
  EXPECT_EQ(slot.message, nullptr);
  // The whole buffer is cleared before it is filled again, so nothing of "ab", "m" or "xy" remains
  // behind the new text.
  EXPECT_EQ(std::memcmp(buffer, "q\0\0\0\0\0\0\0\0\0\0", 11), 0);

  // A larger one whose buffer cannot grow keeps the old one and places what
  // fits, in order.
  ScopedCall<&os::Calls::HeapAlloc> refuse([](HANDLE, DWORD, SIZE_T) -> LPVOID { return nullptr; });
  // This needs 5 + 12 + 4 = 21 bytes, but there are 11. The file name takes 0 to 4, the module
  // name would end at 17 and is left out, and the 4 bytes of the message still fit at 5. A text
  // that does not fit does not stop the ones after it.
  pelorin::FillFailureSlot(slot, MakeRecord(E_FAIL, "file", "module-name", WIDE("m")), 4);
  EXPECT_EQ(slot.textBuffer, kept);
  EXPECT_EQ(slot.fileName, buffer);
  EXPECT_EQ(slot.moduleName, nullptr) << "12 bytes do not fit behind 5";
  EXPECT_EQ(reinterpret_cast<const char*>(slot.message), buffer + 5);
  os::HeapFree(os::GetProcessHeap(), 0, slot.textBuffer);
}

TEST(ClearThreadHistory, FreesTextsAndArrayAndEmptiesTheHistory) {
  History h(1);
  pelorin::RecordFailure(h.history, MakeRecord(E_FAIL, "f"));
  // Needs another code than the first: that one has sequence 2, above the mark of 1, so a second
  // E_FAIL would be dropped as a duplicate.
  pelorin::RecordFailure(h.history, MakeRecord(E_INVALIDARG, "g"));
  ASSERT_NE(h.history.slots, nullptr);
  static int s_freed;
  s_freed = 0;
  {
    ScopedCall<&os::Calls::HeapFree> count([](HANDLE heap, DWORD f, LPVOID p) -> BOOL {
      ++s_freed;
      return os::testing::DefaultCall<&os::Calls::HeapFree>()(heap, f, p);
    });
    pelorin::ClearThreadHistory(h.history);
  }
  // The three unused slots cause no HeapFree call, not even one with a null pointer, which would
  // be counted here.
  EXPECT_EQ(s_freed, 3) << "two text buffers and the array";
  // The emptied history also lets the destructor of h clear it a second time without freeing
  // anything twice.
  EXPECT_EQ(h.history.slots, nullptr);
  EXPECT_EQ(h.history.slotCount, 0u);
  EXPECT_EQ(h.history.latestIndex, 0u);
}

}  // namespace
}  // namespace failure_state_test
