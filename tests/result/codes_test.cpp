/*
 * Tables pair input codes with the exact bits expected from the conversions between HRESULT,
 * NTSTATUS and Win32 errors. Values are kept as uint32_t and cast at the call and again at the
 * comparison, so high-bit codes can be written, compared and printed in hex. The status cases swap
 * NtStatusToWin32Hook for each row, while the last-error cases hold a ReportCatcher to see whether
 * the conversion also made a report.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/seam.h"
#include "result/hooks.h"
#include "result/report.h"
#include "tests/result/captured_reports.h"

namespace pelorin {
namespace {

using testing::ReportCatcher;
using testing::ScopedHook;

// The cast keeps the bits and changes the sign: 0x80004005 becomes a negative HRESULT, which is
// what the severity checks depend on.
HRESULT Hr(uint32_t value) { return static_cast<HRESULT>(value); }
NTSTATUS Status(uint32_t value) { return static_cast<NTSTATUS>(value); }

TEST(ResultToStatusTest, EveryExactRow) {
  struct Row {
    uint32_t hr;
    uint32_t status;
  };
  // These codes have a status of their own that must win over the general rules. For example
  // 0x80070002 gives 0xC0000034, where the Win32 facility rule tested below would give 0xC0070002.
  const Row rows[] = {
      {0x00000000, 0x00000000}, {0x80004005, 0xC0000001}, {0x80070001, 0xC0000002},
      {0x80070002, 0xC0000034}, {0x80070003, 0xC000003A}, {0x8007000E, 0xC0000017},
      {0x80070057, 0xC000000D}, {0x80070070, 0xC000007F}, {0x8007007A, 0xC0000023},
      {0x8007007B, 0xC0000033}, {0x8007007E, 0xC0000135}, {0x800700EA, 0x80000005},
      {0x80070216, 0xC0000095}, {0x8007023E, 0xC0000025}, {0x80070246, 0xC0000161},
      {0x80070247, 0xC0000163}, {0x80070272, 0xC0000273}, {0x8007047E, 0xC0000059},
      {0x8007050C, 0xC000042B}, {0x8007054F, 0xC00000E5}, {0x800705B9, 0xC000A083},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(static_cast<uint32_t>(ResultToStatus(Hr(row.hr))), row.status)
        << std::hex << "hr 0x" << row.hr;
  }
}

TEST(ResultToStatusTest, Rules) {
  struct Row {
    uint32_t hr;
    uint32_t status;
    const char* why;
  };
  // Clearing bit 0x10000000 turns 0xD0000022 into 0xC0000022. Facility 7 puts the low 16 bits
  // under 0xC0070000, so 0x80070005 becomes 0xC0070005, but low bits of 0 must give success
  // instead of 0xC0070000. Codes that no rule covers end as 0xC00000E5, and that includes S_FALSE
  // although it is a success code.
  const Row rows[] = {
      {0xD0000022, 0xC0000022, "NT bit cleared"},
      {0x10000005, 0x00000005, "NT bit on a success value"},
      {0x80070000, 0x00000000, "Win32 facility, low bits 0"},
      {0x00070005, 0xC0070005, "Win32 facility, success severity"},
      {0x80070005, 0xC0070005, "Win32 facility"},
      {0x8007029C, 0xC007029C, "Win32 facility, assertion failure"},
      {0x80090308, 0x80090308, "security facility, negative: unchanged"},
      {0x00090308, 0xC0090308, "security facility, positive"},
      {0x8000FFFF, 0xC00000E5, "E_UNEXPECTED"},
      {0x00000001, 0xC00000E5, "S_FALSE"},
      {0x80004001, 0xC00000E5, "E_NOTIMPL"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(static_cast<uint32_t>(ResultToStatus(Hr(row.hr))), row.status)
        << std::hex << "hr 0x" << row.hr << ": " << row.why;
  }
  // Facility 9 with a positive value and low bits 0 is still rebuilt.
  EXPECT_EQ(static_cast<uint32_t>(ResultToStatus(Hr(0x00090000))), 0xC0090000u);
}

TEST(Win32ToResultTest, FollowsTheHresultFromWin32Rule) {
  struct Row {
    uint32_t error;
    uint32_t hr;
  };
  // 122 is 0x7A, so it becomes 0x80070000 | 0x7A. 0x12345 loses its upper bits and becomes
  // 0x80072345. Zero must stay 0, not 0x80070000, or success would turn into a failure.
  const Row rows[] = {
      {0, 0},
      {5, 0x80070005},
      {122, 0x8007007A},
      {668, 0x8007029C},
      {0x12345, 0x80072345},   // only the low 16 bits are kept
      {0x80070005, 0x80070005},  // already an HRESULT
      {0xC0000022, 0xC0000022},  // negative: unchanged
  };
  for (const Row& row : rows) {
    EXPECT_EQ(static_cast<uint32_t>(Win32ToResult(row.error)), row.hr)
        << std::hex << "error 0x" << row.error;
  }
}

int g_converterCalls = 0;
ULONG g_converterAnswer = 0;
// Ignores the status and returns the row's answer. The call count lets the test tell a converter
// that was skipped from one whose answer was dropped.
ULONG FakeConverter(NTSTATUS) {
  ++g_converterCalls;
  return g_converterAnswer;
}

TEST(StatusToResultTest, RulesInOrder) {
  struct Row {
    uint32_t status;
    bool hooked;
    ULONG answer;
    uint32_t hr;
    bool consulted;
  };
  // Rows that must not consult the converter still offer answer 5, so wrongly using it would show
  // up as 0x80070005. Without a usable answer the NT bit is set: 0xC0000022 | 0x10000000 is
  // 0xD0000022.
  const Row rows[] = {
      {0x00000000, true, 5, 0x00000000, false},   // success
      {0x00000103, true, 5, 0x00000000, false},   // informational
      {0xC0000017, true, 5, 0x8007000E, false},   // no memory, converter not asked
      {0xC0000022, true, 5, 0x80070005, true},    // converted
      {0xC0000022, true, 0, 0xD0000022, true},    // no mapping
      {0xC0000022, true, 317, 0xD0000022, true},  // converter's "not found"
      {0xC0000022, false, 0, 0xD0000022, false},  // no converter
      {0x80000005, false, 0, 0x90000005, false},  // a warning
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << "status 0x" << row.status << " answer "
                                      << row.answer << " hooked " << row.hooked);
    // Reset for each row, because the check below expects exactly 0 or 1 calls from this row
    // alone.
    g_converterCalls = 0;
    g_converterAnswer = row.answer;
    ScopedHook<NtStatusToWin32Routine> hook(NtStatusToWin32Hook,
                                            row.hooked ? &FakeConverter : nullptr);
    EXPECT_EQ(static_cast<uint32_t>(StatusToResult(Status(row.status))), row.hr);
    EXPECT_EQ(g_converterCalls, row.consulted ? 1 : 0);
  }
}

TEST(LastErrorAsResultTest, ConvertsTheLastErrorWithoutReporting) {
  ReportCatcher catcher(ReportCatcher::Debugger::Detached);
  // Set after the catcher is built, so nothing its constructor calls can overwrite the value under
  // test.
  os::SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(static_cast<uint32_t>(LastErrorAsResult()), 0x80070005u);
  EXPECT_TRUE(catcher.reports().empty());
}

TEST(LastErrorAsResultTest, ZeroLastErrorIsLoggedWithoutLocation) {
  ReportCatcher catcher(ReportCatcher::Debugger::Detached);
  os::SetLastError(0);
  // A last error of 0 would convert to success, so 668 (0x29C) is used in its place, giving
  // 0x8007029C. The logged status 0xC007029C follows from the Win32 facility rule.
  EXPECT_EQ(static_cast<uint32_t>(LastErrorAsResult()), 0x8007029Cu);
  auto reports = catcher.reports();
  ASSERT_EQ(reports.size(), 1u);
  const FailureRecord& log = reports[0].record;
  EXPECT_EQ(log.kind, FailureKind::Log);
  EXPECT_EQ(static_cast<uint32_t>(log.hr), 0x8007029Cu);
  EXPECT_EQ(static_cast<uint32_t>(log.ntStatus), 0xC007029Cu);
  EXPECT_EQ(log.callerAddress, nullptr);
  EXPECT_EQ(log.line, 0u);
  EXPECT_EQ(log.fileName, nullptr);
  EXPECT_FALSE(reports[0].hasMessage);
}

}  // namespace
}  // namespace pelorin
