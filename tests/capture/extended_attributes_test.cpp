// GetExtendedAttributes against a scripted NtQueryEaFile that answers as
// Windows does: whole entries only, "buffer too small" when none fits,
// "buffer overflow" when some but not all fit.
#include "capture/extended_attributes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "result/failure_record.h"
#include "result/report.h"
#include "tests/capture/capture_fixture.h"

#if !defined(_WIN32)
// Counts the allocations made while `g_countAllocations` is set, to show that
// an entry without EAs allocates nothing.
namespace {
// Thread-local, so allocations made by other threads of the test process are not counted.
thread_local bool g_countAllocations = false;
thread_local int g_allocations = 0;
}  // namespace
// The replacements pair malloc with free; GCC cannot see that and warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t bytes) {
  if (g_countAllocations) ++g_allocations;
  // malloc(0) may return null, which would look like exhausted memory here, so a request for zero
  // bytes asks for one.
  if (void* block = std::malloc(bytes == 0 ? 1 : bytes)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
// The compiler may call either the sized or the unsized form, so both have to release with free
// what the operator new above took from malloc.
void operator delete(void* block, size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop
#endif

namespace capture_test {
namespace {

// The arguments of one query as they arrived. The pointers are kept for comparison only; the
// buffer may be gone by the time a test looks at them.
struct EaQueryCall {
  const void* buffer;
  ULONG length;
  BOOLEAN returnSingleEntry;
  PVOID eaList;
  ULONG eaListLength;
  PULONG eaIndex;
  BOOLEAN restartScan;
};

// The entry's EA records (each with its padding) and what the calls were.
struct EaQuery {
  std::vector<std::vector<uint8_t>> entries;
  bool answerStatus = false;  // answer `status` on call `statusOnCall`
  // Counted from 1: the call is recorded before the comparison, so the first call sees a size of
  // 1.
  size_t statusOnCall = 1;
  NTSTATUS status = STATUS_SUCCESS;
  std::vector<EaQueryCall> calls;
};
// Global because the seam takes a plain function, which has no argument through which a test could
// pass its script.
EaQuery g_ea;

NTSTATUS NTAPI ScriptedEaQuery(HANDLE, PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length,
                               BOOLEAN single, PVOID list, ULONG listLength, PULONG index,
                               BOOLEAN restart) {
  g_ea.calls.push_back({buffer, length, single, list, listLength, index, restart});
  // The scripted status comes before the entries and leaves the buffer and ioStatus untouched.
  if (g_ea.answerStatus && g_ea.calls.size() == g_ea.statusOnCall) return g_ea.status;
  if (g_ea.entries.empty()) return STATUS_NO_EAS_ON_FILE;
  size_t used = 0;
  size_t lastEntry = 0;
  size_t fitted = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  for (const std::vector<uint8_t>& entry : g_ea.entries) {
    // With length 0 the first entry already fails this test, so the null buffer of a first query
    // is never written to.
    if (used + entry.size() > length) break;
    std::memcpy(out + used, entry.data(), entry.size());
    lastEntry = used;
    used += entry.size();
    ++fitted;
  }
  ioStatus->Information = used;
  if (fitted == 0) return STATUS_BUFFER_TOO_SMALL;
  // In a 256-byte buffer, entries of 196 and 104 bytes end here: the first fits, 300 bytes do not,
  // and Information says 196.
  if (fitted < g_ea.entries.size()) {
    std::memset(out + lastEntry, 0, 4);  // a cut chain ends at its last whole entry
    return STATUS_BUFFER_OVERFLOW;
  }
  return STATUS_SUCCESS;
}

// One FILE_FULL_EA_INFORMATION record; `padTo` bytes in all, the padding
// filled with 0xEE so that a changed byte shows.
std::vector<uint8_t> EaRecord(const std::string& name, size_t valueLength, size_t padTo,
                              ULONG next) {
  // Layout: next offset (4 bytes), flags (1), name length (1), value length (2), name, NUL, value.
  // padTo must therefore be at least 9 + name + value; for "FIRST" with 180 value bytes that is
  // 194.
  std::vector<uint8_t> record(padTo, 0xEE);
  const auto value = static_cast<uint16_t>(valueLength);
  std::memcpy(record.data(), &next, 4);
  record[4] = 0x80;  // FILE_NEED_EA
  // The stored length leaves out the NUL, although the NUL takes up a byte before the value.
  record[5] = static_cast<uint8_t>(name.size());
  std::memcpy(record.data() + 6, &value, 2);
  std::memcpy(record.data() + 8, name.data(), name.size());
  record[8 + name.size()] = 0;
  for (size_t i = 0; i < valueLength; ++i) {
    // Neighbouring bytes differ (1, 14, 27, ...) and the pattern repeats only after 256 bytes, so
    // shifted or swapped data does not compare equal.
    record[9 + name.size() + i] = static_cast<uint8_t>(i * 13 + 1);
  }
  return record;
}

// Has to remain a real function with a real call inside, because a test checks that the recorded
// caller address lies within it. Inlining would remove its address range, and a tail call would
// make GetExtendedAttributes return to the caller of this function instead.
[[gnu::noinline]] std::vector<uint8_t> CallGetEas() {
  std::vector<uint8_t> eas = pelorin::GetExtendedAttributes(reinterpret_cast<HANDLE>(0x42));
  TEST_SUPPORT_NO_TAIL_CALL();
  return eas;
}

class ExtendedAttributesTest : public ::testing::Test {
 protected:
  // The script outlives a single test, so it is reset here to keep entries and recorded calls from
  // carrying over.
  ExtendedAttributesTest() : query_(&ScriptedEaQuery) { g_ea = EaQuery{}; }
  os::testing::ScopedCall<&os::Calls::NtQueryEaFile> query_;
  ReportCapture reports;
  ScopedExceptionHook exceptionHook;
};

// Follows the growth of the buffer: at 0 bytes nothing fits, at 256 only the first entry does, and
// at 512 both do. The cut chain from the second query must not end up in the result.
TEST_F(ExtendedAttributesTest, EntryNeeding300BytesIsQueriedWith0Then256Then512) {
  // 8 + 5 + 1 + 180 = 194, padded to 196; then 8 + 6 + 1 + 89 = 104: 300 bytes.
  g_ea.entries = {EaRecord("FIRST", 180, 196, 196), EaRecord("SECOND", 89, 104, 0)};
  std::vector<uint8_t> expected = g_ea.entries[0];
  expected.insert(expected.end(), g_ea.entries[1].begin(), g_ea.entries[1].end());
  ASSERT_EQ(expected.size(), 300u);

  const std::vector<uint8_t> eas = CallGetEas();

  ASSERT_EQ(g_ea.calls.size(), 3u);
  EXPECT_EQ(g_ea.calls[0].length, 0u);
  EXPECT_EQ(g_ea.calls[0].buffer, nullptr) << "no buffer while it is empty";
  EXPECT_EQ(g_ea.calls[1].length, 256u);
  EXPECT_EQ(g_ea.calls[2].length, 512u);
  for (const EaQueryCall& call : g_ea.calls) {
    EXPECT_EQ(call.returnSingleEntry, FALSE);
    EXPECT_EQ(call.eaList, nullptr);
    EXPECT_EQ(call.eaListLength, 0u);
    EXPECT_EQ(call.eaIndex, nullptr);
    // Each query has to restart at the first entry; one that continued from the last position
    // could miss entries already returned to a smaller buffer.
    EXPECT_EQ(call.restartScan, TRUE);
  }
  EXPECT_TRUE(eas == expected) << "the bytes of the third query, padding and NULs included";
  EXPECT_TRUE(reports.lines().empty());
}

TEST_F(ExtendedAttributesTest, EntryWithoutExtendedAttributesAllocatesNothing) {
  g_ea.calls.reserve(8);  // the script's own record must not count
#if !defined(_WIN32)
  g_allocations = 0;
  g_countAllocations = true;
#endif
  const std::vector<uint8_t> eas = pelorin::GetExtendedAttributes(reinterpret_cast<HANDLE>(0x42));
#if !defined(_WIN32)
  // Counting stops before the checks, since gtest may allocate on its own account.
  g_countAllocations = false;
  EXPECT_EQ(g_allocations, 0);
#endif
  EXPECT_TRUE(eas.empty());
  // An empty vector can still own memory; zero capacity shows that this one never did.
  EXPECT_EQ(eas.capacity(), 0u);
  ASSERT_EQ(g_ea.calls.size(), 1u);
  EXPECT_EQ(g_ea.calls[0].buffer, nullptr);
  EXPECT_TRUE(reports.lines().empty());
}

TEST_F(ExtendedAttributesTest, FailingStatusLeavesAsResultException) {
  struct Case {
    const char* name;
    NTSTATUS status;
    size_t onCall;
  };
  // STATUS_NO_MORE_EAS is listed because it is easily confused with STATUS_NO_EAS_ON_FILE, which
  // gives an empty result and no exception.
  const Case cases[] = {
      {"access denied at once", STATUS_ACCESS_DENIED, 1},
      {"no more EAs is a failure too", STATUS_NO_MORE_EAS, 1},
      {"corrupt chain after one growth", STATUS_EA_CORRUPT_ERROR, 2},
      {"invalid handle", STATUS_INVALID_HANDLE, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_ea = EaQuery{};
    // The record needs 9 + 4 + 400 = 413 bytes, padded to 416. It fits neither 0 nor 256 bytes, so
    // the case with onCall 2 gets "too small" first and meets its failure on the grown buffer.
    g_ea.entries = {EaRecord("NAME", 400, 416, 0)};
    g_ea.answerStatus = true;
    g_ea.status = c.status;
    g_ea.statusOnCall = c.onCall;
    ReportCapture lines;
    // The checks in the catch block do not run if nothing is thrown, so this flag is what makes a
    // missing exception fail the test.
    bool thrown = false;
    try {
      CallGetEas();
    } catch (const pelorin::ResultException& e) {
      thrown = true;
      const pelorin::FailureRecord& failure = e.failure();
      EXPECT_EQ(failure.kind, pelorin::FailureKind::Exception);
      EXPECT_EQ(failure.ntStatus, c.status);
      EXPECT_EQ(failure.hr, pelorin::StatusToResult(c.status));
      EXPECT_EQ(e.code(), pelorin::StatusToResult(c.status));
      EXPECT_NE(failure.flags & pelorin::kFailureFromNtStatus, 0u);
      ASSERT_NE(failure.message, nullptr);
      EXPECT_EQ(Narrow(failure.message), "NtQueryEa Failed");
      EXPECT_TRUE(IsInside(failure.callerAddress, reinterpret_cast<const void*>(&CallGetEas)))
          << "the caller's address is where GetExtendedAttributes returns to";
      EXPECT_NE(std::string(e.what()).find("NtQueryEa Failed"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(g_ea.calls.size(), c.onCall) << "no query after the failure";
    // Comparing the whole list also proves that the failure is reported exactly once.
    EXPECT_EQ(lines.messages(), std::vector<std::string>{"NtQueryEa Failed"});
  }
}

// The record takes 8 + 1 + 1 + 3 = 13 bytes, padded to 16, so the first non-empty buffer holds it
// and no third size is tried.
TEST_F(ExtendedAttributesTest, SmallChainIsReturnedFromTheSecondQuery) {
  g_ea.entries = {EaRecord("A", 3, 16, 0)};
  const std::vector<uint8_t> eas = CallGetEas();
  EXPECT_EQ(eas, g_ea.entries[0]);
  EXPECT_EQ((std::vector<ULONG>{g_ea.calls[0].length, g_ea.calls[1].length}),
            (std::vector<ULONG>{0, 256}));
}

}  // namespace
}  // namespace capture_test
