// How reports that end the process end it. Each case runs in a child process
// of its own (GoogleTest death tests).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/seam.h"
#include "platform/testing/seam_override.h"
#include "platform/wide.h"
#include "result/dispatch.h"
#include "result/fail_fast.h"
#include "result/hooks.h"
#include "result/report.h"

#if !defined(_WIN32)
#include <csignal>
#include <unistd.h>
#endif

namespace pelorin {
namespace {

#if defined(_WIN32)
// Under Wine a process ended by RaiseFailFastException exits with
// 0xC0000602; one ended by the fast-fail request with 0xC0000409.
bool DiedByFailFast(int status) {
  // Exit codes such as 0xC0000409 are negative as an int, so the comparison is done on unsigned
  // values.
  auto code = static_cast<uint32_t>(status);
  return code == 0xC0000409u || code == 0xC0000602u;
}
#define FAIL_FAST_DEATH DiedByFailFast
// Windows keeps the record in its crash report, not on standard error.
#define ON_STDERR(text) ""
#else
// Here the ending is an abort signal plus a line on standard error, so the text can be checked as
// well as the way the process died.
#define FAIL_FAST_DEATH ::testing::KilledBySignal(SIGABRT)
#define ON_STDERR(text) text
#endif

// Statements inside EXPECT_EXIT run in the child, so the hooks they set without restoring never
// reach the parent or another test.
class FailFastTest : public ::testing::Test {
 protected:
  // Re-run the test in the child: fresh module state, and safe with threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A debugger that prints each line to standard error, newlines shown as "|".
BOOL WINAPI Attached() { return TRUE; }
// A text of "x" followed by a carriage return and newline prints as "line[x||] ". Successive lines
// therefore share one row, and a single pattern can check their order.
void WINAPI LineToStderr(LPCWSTR text) {
  std::string line = os::NarrowForDisplay(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = '|';
  }
  // No line break of its own: the death test regex reads one line.
  std::fprintf(stderr, "line[%s] ", line.c_str());
  // Flushed at once because the process may end abruptly soon after.
  std::fflush(stderr);
}
// A debugger whose output must never be reached.
void WINAPI NoLineAllowed(LPCWSTR) { std::_Exit(3); }

// The last record handed to the history, for the fail-fast hook to compare.
FailureRecord g_lastRecord;
// A shallow copy: the numbers and addresses stay usable, but the message pointer must not be
// followed once the report is over.
void KeepRecord(FailureRecord& record, char*, size_t) { g_lastRecord = record; }

// Prints the exception record it is given, then comes back, so the ending
// goes on to FastFailNow.
void PrintFailFastRecord(PEXCEPTION_RECORD record, PCONTEXT context, DWORD flags) {
  // Expects three parameters: the fail-fast code, the HRESULT and the line. The second is printed
  // at 64 bits to show its sign extension, so 0x8000FFFF appears as FFFFFFFF8000FFFF. The address
  // is compared with the record kept by KeepRecord, which must therefore have run first.
  std::fprintf(stderr, "record %08X %u %u: %X %llX %u%s%s flags %u\n",
               static_cast<unsigned>(record->ExceptionCode),
               static_cast<unsigned>(record->ExceptionFlags),
               static_cast<unsigned>(record->NumberParameters),
               static_cast<unsigned>(record->ExceptionInformation[0]),
               static_cast<unsigned long long>(record->ExceptionInformation[1]),
               static_cast<unsigned>(record->ExceptionInformation[2]),
               record->ExceptionAddress == g_lastRecord.returnAddress ? " at-return-address" : "",
               context == nullptr ? " no-context" : "", static_cast<unsigned>(flags));
  std::fflush(stderr);
}

TEST_F(FailFastTest, ReturnOfSuccessEndsAtOnceWithoutALine) {
  // S_FALSE is included because any non-negative HRESULT counts as success, not just S_OK. A
  // debugger is attached, yet a single output line would exit with 3 and fail the death check. The
  // newline right after "code 7" in the pattern shows that no hr or line number follows.
  for (HRESULT code : {S_OK, S_FALSE}) {
    SCOPED_TRACE(code);
    EXPECT_EXIT(
        {
          os::testing::ScopedCall<&os::Calls::IsDebuggerPresent> debugger(&Attached);
          os::testing::ScopedCall<&os::Calls::OutputDebugStringW> output(&NoLineAllowed);
          ReturnCode(nullptr, 1, "f.cpp", code);
        },
        FAIL_FAST_DEATH, ON_STDERR("fail-fast: code 7\n"));
  }
}

// RaiseCode treats success as ReturnCode does: the process ends before a debugger line is written
// and without hr details.
TEST_F(FailFastTest, RaiseOfSuccessEndsAtOnce) {
  EXPECT_EXIT(
      {
        os::testing::ScopedCall<&os::Calls::IsDebuggerPresent> debugger(&Attached);
        os::testing::ScopedCall<&os::Calls::OutputDebugStringW> output(&NoLineAllowed);
        RaiseCode(nullptr, 1, "f.cpp", S_OK);
      },
      FAIL_FAST_DEATH, ON_STDERR("fail-fast: code 7\n"));
}

// The caller passes no code, so 0x8000FFFF must come from AbortUnexpected itself.
TEST_F(FailFastTest, AbortUnexpectedLeavesCodeHresultAndLine) {
  EXPECT_EXIT(AbortUnexpected(nullptr, 120, "vusk"), FAIL_FAST_DEATH,
              ON_STDERR("fail-fast: code 7, hr 0x8000FFFF, line 120"));
}

TEST_F(FailFastTest, FailFastRecordReachesTheSystemHook) {
  // KeepRecord saves the return address that PrintFailFastRecord then compares. The printing hook
  // returns, so the death check also proves that the process still ends afterwards. ON_STDERR is
  // not needed, as the hook prints the text itself on either platform.
  EXPECT_EXIT(
      {
        FailureHistoryHook = &KeepRecord;
        RaiseFailFastHook = &PrintFailFastRecord;
        AbortUnexpected(PELORIN_CALLER, 120, "vusk");
      },
      FAIL_FAST_DEATH,
      "record C0000409 1 3: 7 FFFFFFFF8000FFFF 120 at-return-address no-context flags 0");
}

// ERROR_ACCESS_DENIED is 5, which becomes 0x80070005 in the ending text.
TEST_F(FailFastTest, AbortLastErrorReportsTheLastError) {
  EXPECT_EXIT(
      {
        os::SetLastError(ERROR_ACCESS_DENIED);
        AbortLastError(nullptr, 77, "vusk");
      },
      FAIL_FAST_DEATH, ON_STDERR("fail-fast: code 7, hr 0x80070005, line 77"));
}

// Two lines must appear in order, first the log of the zero last error and then the fail-fast,
// both with 0x8007029C. Each shows count 1 because the kinds are counted separately and the child
// starts with fresh counters. Single dots in the pattern match punctuation without having to
// escape it.
TEST_F(FailFastTest, AbortLastErrorOfZeroLogsFirst) {
  EXPECT_EXIT(
      {
        os::testing::ScopedCall<&os::Calls::IsDebuggerPresent> debugger(&Attached);
        os::testing::ScopedCall<&os::Calls::OutputDebugStringW> output(&LineToStderr);
        os::SetLastError(0);
        AbortLastError(nullptr, 78, "vusk");
      },
      FAIL_FAST_DEATH, "line.vusk.78.*LogHr.1. tid.* 8007029C .*line.vusk.78.*FailFast.1. tid.* 8007029C ");
}

// Unlike a return or raise of success, this one is reported in full, with S_OK replaced by
// 0x8000FFFF. The pattern checks the replacement in both the debugger line and the exception
// record.
TEST_F(FailFastTest, FailFastOfSuccessReportsUnexpected) {
  EXPECT_EXIT(
      {
        os::testing::ScopedCall<&os::Calls::IsDebuggerPresent> debugger(&Attached);
        os::testing::ScopedCall<&os::Calls::OutputDebugStringW> output(&LineToStderr);
        RaiseFailFastHook = &PrintFailFastRecord;
        DispatchFailure(FailureKind::FailFast, {nullptr, 9, "f.cpp"}, nullptr, CodesFromResult(S_OK),
                        nullptr);
      },
      FAIL_FAST_DEATH, "FailFast.1. tid.* 8000FFFF .*record C0000409 1 3: 7 FFFFFFFF8000FFFF 9");
}

// No ResultExceptionHook is set in the fresh child, so nothing can throw and the failure must end
// the process with its own code and line.
TEST_F(FailFastTest, ExceptionWithoutItsHookEndsLikeFailFast) {
  EXPECT_EXIT(RaiseCode(nullptr, 55, "image_path.cpp", static_cast<HRESULT>(0x80070057)),
              FAIL_FAST_DEATH, ON_STDERR("fail-fast: code 7, hr 0x80070057, line 55"));
}

// Breaks the expectation that an exception hook throws, so control comes back to the reporting
// code.
void ReturningHook(const FailureRecord&) {}

TEST_F(FailFastTest, ExceptionHookThatComesBackEndsLikeFailFast) {
  EXPECT_EXIT(
      {
        ResultExceptionHook = &ReturningHook;
        RaiseCode(nullptr, 56, "image_path.cpp", static_cast<HRESULT>(0x80070057));
      },
      FAIL_FAST_DEATH, ON_STDERR("fail-fast: code 7, hr 0x80070057, line 56"));
}

// Needs a fresh child, since any earlier report in the process would have moved both counters. A
// failing ReturnCode comes back to its caller, so the statement must leave through _Exit itself:
// EXPECT_EXIT fails if the statement runs to its end.
TEST_F(FailFastTest, FirstReportAfterLoadIsNumberOne) {
  EXPECT_EXIT(
      {
        FailureHistoryHook = &KeepRecord;
        ReturnCode(nullptr, 1, "f.cpp", static_cast<HRESULT>(0x80070005));
        std::fprintf(stderr, "sequence %d kindCount %d\n", g_lastRecord.sequence,
                     g_lastRecord.kindCount);
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "sequence 1 kindCount 1");
}

#if defined(_WIN32)
using RaiseFailFastExceptionRoutine = void(WINAPI*)(PEXCEPTION_RECORD, PCONTEXT, DWORD);

// If the export is not found this simply returns, and the ending goes on to FastFailNow. The exit
// code would then be 0xC0000409, not the 0xC0000602 that the test using this hook demands.
void RaiseThroughKernelBase(PEXCEPTION_RECORD record, PCONTEXT context, DWORD flags) {
  HMODULE kernelBase = os::GetModuleHandleW(L"kernelbase.dll");
  auto raise = reinterpret_cast<RaiseFailFastExceptionRoutine>(
      reinterpret_cast<void*>(os::GetProcAddress(kernelBase, "RaiseFailFastException")));
  if (raise != nullptr) raise(record, context, flags);
}

bool ExitedWith(int status, uint32_t expected) { return static_cast<uint32_t>(status) == expected; }

// Accepts only 0xC0000602, where FAIL_FAST_DEATH would also pass the fallback, so it proves that
// the hook itself ended the process.
TEST_F(FailFastTest, SystemFailFastEndsWithItsOwnCode) {
  EXPECT_EXIT(
      {
        RaiseFailFastHook = &RaiseThroughKernelBase;
        AbortUnexpected(nullptr, 120, "vusk");
      },
      [](int status) { return ExitedWith(status, 0xC0000602u); }, "");
}

// Calls the last step directly, with no report or hook before it, to pin down its exit code.
TEST_F(FailFastTest, FastFailRequestEndsWithStackBufferOverrun) {
  EXPECT_EXIT(FastFailNow(), [](int status) { return ExitedWith(status, 0xC0000409u); }, "");
}
#else
// Exit function, signal handler and destructor each leave with a different code (5, 6 and 4), so a
// failing test's exit status tells which of them ran.
[[noreturn]] void ExitFive() { std::_Exit(5); }
void AbortHandler(int) { std::_Exit(6); }
struct DestructorTrap {
  ~DestructorTrap() { std::_Exit(4); }
};

// With a SIGABRT handler installed, death by that signal is only possible if FastFail gets past
// the handler to the default action. A plain abort would run AbortHandler and exit with 6.
TEST_F(FailFastTest, LinuxFastFailRunsNoHandlerNoExitFunctionNoDestructor) {
  EXPECT_EXIT(
      {
        std::atexit([] { ExitFive(); });
        std::signal(SIGABRT, &AbortHandler);
        DestructorTrap trap;
        os::FastFail(7);
      },
      ::testing::KilledBySignal(SIGABRT), "fail-fast: code 7\n");
}
#endif

}  // namespace
}  // namespace pelorin
