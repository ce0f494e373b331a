/*
 * Checks the helpers that replace one function pointer in a table of calls for the length of a
 * scope. ScopedOverride installs a replacement and puts the former entry back at the end;
 * FaultOnCall counts the calls through its entry, sends the chosen one to a failing function and
 * the others to the entry it found. They stack, so each must end before the one beneath it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/seam.h"
#include "platform/testing/scoped_override.h"
#include "platform/testing/seam_override.h"
#include "platform/wide.h"

namespace {

// A table of its own, to show the helpers need nothing of the seam.
struct Table {
  int (*Next)(int value);
};
int Increment(int value) { return value + 1; }
int Double(int value) { return value * 2; }
int Fail(int) { return -1; }
// The overrides take its address as a template argument, so it must have static storage duration.
Table g_table{&Increment};

TEST(ScopedOverrideTest, NestedOverridesRestoreInTurn) {
  {
    seam::ScopedOverride<&g_table, &Table::Next> outer(&Double);
    EXPECT_EQ(g_table.Next(5), 10);
    {
      seam::ScopedOverride<&g_table, &Table::Next> inner(&Fail);
      EXPECT_EQ(inner.previous(), &Double);
      EXPECT_EQ(g_table.Next(5), -1);
    }
    EXPECT_EQ(g_table.Next(5), 10);
  }
  EXPECT_EQ(g_table.Next, &Increment);
}

TEST(FaultOnCallTest, FailsOnlyTheChosenCallAndForwardsTheOthersToThePreviousEntry) {
  struct Case {
    unsigned failingCall;
    std::vector<int> results;  // of five calls with 5, under an override that doubles
  };
  const Case cases[] = {
      {1, {-1, 10, 10, 10, 10}},
      {3, {10, 10, -1, 10, 10}},
      {5, {10, 10, 10, 10, -1}},
      {9, {10, 10, 10, 10, 10}},  // never reached
      {0, {10, 10, 10, 10, 10}},  // no call is call 0
  };
  // Lies beneath the fault, so forwarded calls give 10. Forwarding to the table's first entry,
  // Increment, would give 6 and show up in the results.
  seam::ScopedOverride<&g_table, &Table::Next> doubling(&Double);
  for (const Case& c : cases) {
    std::vector<int> results;
    {
      seam::FaultOnCall<&g_table, &Table::Next> fault(c.failingCall, &Fail);
      for (int i = 0; i < 5; ++i) results.push_back(g_table.Next(5));
      EXPECT_EQ(fault.calls(), 5u);
      EXPECT_EQ(fault.fired(), c.failingCall >= 1 && c.failingCall <= 5);
    }
    EXPECT_EQ(results, c.results) << "failing call " << c.failingCall;
    EXPECT_EQ(g_table.Next, &Double) << "failing call " << c.failingCall;
  }
}

TEST(FaultOnCallTest, CountsAfreshEachTime) {
  for (int round = 0; round < 2; ++round) {
    // A count kept from the first round would make the second round's calls numbers 3 and 4, and
    // neither would fail.
    seam::FaultOnCall<&g_table, &Table::Next> fault(2, &Fail);
    EXPECT_EQ(g_table.Next(1), 2);
    EXPECT_EQ(g_table.Next(1), -1);
    EXPECT_EQ(fault.calls(), 2u);
  }
}

TEST(FaultOnCallTest, FailsTheNthCallOfTheSeam) {
  os::testing::ScopedCall<&os::Calls::GetFileAttributesW> directory(
      [](LPCWSTR) -> DWORD { return FILE_ATTRIBUTE_DIRECTORY; });
  // Taken after the first override, so the entry to be restored is that fake and not the real
  // call.
  const auto before = os::g_calls.GetFileAttributesW;
  {
    os::testing::FaultOnCall<&os::Calls::GetFileAttributesW> second(2, [](LPCWSTR) -> DWORD {
      os::SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_FILE_ATTRIBUTES;
    });
    EXPECT_EQ(os::GetFileAttributesW(WIDE("a")), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(os::GetFileAttributesW(WIDE("b")), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(os::GetFileAttributesW(WIDE("c")), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  }
  EXPECT_EQ(os::g_calls.GetFileAttributesW, before);
}

}  // namespace
