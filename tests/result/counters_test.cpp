/*
 * Several threads make return, log and exception reports at once while a ReportCatcher stores the
 * records. After the threads are joined, the numbers are split by kind and checked: a lost counter
 * update would show as a repeated value, a skipped one as a gap.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "result/hooks.h"
#include "result/report.h"
#include "result/result_exception.h"
#include "tests/result/captured_reports.h"

namespace pelorin {
namespace {

using testing::ReportCatcher;
using testing::ScopedHook;

// Sorted values must be one run of consecutive numbers: none repeated, none
// missing.
void ExpectConsecutive(std::vector<int32_t> values, const char* what) {
  // Sorting is needed because threads may store records in a different order from their numbering.
  // Only neighbours are compared, not the first value, since earlier reports in the process may
  // have advanced the counters: 7, 5, 6 passes, while 5, 5, 6 fails at index 1. An empty list
  // passes, so callers check sizes separately.
  std::sort(values.begin(), values.end());
  for (size_t i = 1; i < values.size(); ++i) {
    ASSERT_EQ(values[i], values[i - 1] + 1) << what << " at " << i;
  }
}

TEST(CountersTest, DistinctUnderManyReportingThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  ReportCatcher catcher(ReportCatcher::Debugger::Detached);
  // Makes RaiseCode throw, so the loop can catch and go on. Without a hook it would end the test
  // process.
  ScopedHook<ResultExceptionRoutine> hook(ResultExceptionHook, &ThrowFailureAsException);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) {
        ReturnCode(nullptr, 1, "t.cpp", static_cast<HRESULT>(0x80004005));
        LogCode(nullptr, 2, "t.cpp", static_cast<HRESULT>(0x8007029C));
        try {
          RaiseCode(nullptr, 3, "t.cpp", static_cast<HRESULT>(0x80070057));
        } catch (const ResultException&) {
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  auto reports = catcher.reports();
  // 3 * 8 * 300 is 7200 reports, 2400 of each kind.
  ASSERT_EQ(reports.size(), static_cast<size_t>(3 * kThreads * kRounds));
  std::vector<int32_t> sequences;
  std::vector<int32_t> returnCounts;
  std::vector<int32_t> logCounts;
  std::vector<int32_t> exceptionCounts;
  for (const auto& report : reports) {
    sequences.push_back(report.record.sequence);
    if (report.record.kind == FailureKind::Return) returnCounts.push_back(report.record.kindCount);
    if (report.record.kind == FailureKind::Log) logCounts.push_back(report.record.kindCount);
    if (report.record.kind == FailureKind::Exception) {
      exceptionCounts.push_back(report.record.kindCount);
    }
  }
  EXPECT_EQ(returnCounts.size(), static_cast<size_t>(kThreads * kRounds));
  EXPECT_EQ(logCounts.size(), static_cast<size_t>(kThreads * kRounds));
  EXPECT_EQ(exceptionCounts.size(), static_cast<size_t>(kThreads * kRounds));
  ExpectConsecutive(sequences, "sequence");
  ExpectConsecutive(returnCounts, "Return count");
  ExpectConsecutive(logCounts, "Log count");
  ExpectConsecutive(exceptionCounts, "Exception count");
}

}  // namespace
}  // namespace pelorin
