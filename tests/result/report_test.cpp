/*
 * Checks the reporting entry points by the code they give back, the FailureRecord each report
 * leaves, the line sent to the debugger and the exception raised. A ReportCatcher gathers records
 * and lines and decides whether a debugger seems attached; the two fixtures differ only in that
 * choice. Loops that count reports make their own catcher for each case, so that the counts start
 * afresh. Hooks are set through ScopedHook for the length of a scope, and the fake converter takes
 * its answer from globals that a test must set before the call.
 */
#include "result/report.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/seam.h"
#include "platform/wide.h"
#include "result/hooks.h"
#include "result/result_exception.h"
#include "tests/result/captured_reports.h"

namespace pelorin {
namespace {

using testing::CapturedReport;
using testing::ReportCatcher;
using testing::ScopedHook;
using testing::Utf8;

// HRESULT is signed, so a literal such as 0x80070005 needs a cast to become one.
HRESULT Hr(uint32_t value) { return static_cast<HRESULT>(value); }
// The way back: results are compared as unsigned, so that 0x80070005 is not set against a negative
// number.
uint32_t U(int32_t value) { return static_cast<uint32_t>(value); }

bool Contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// For tests of the records alone. Google Test builds a new fixture object for each test, so no
// reports carry over from one to the next.
class ReportTest : public ::testing::Test {
 protected:
  ReportCatcher detached_{ReportCatcher::Debugger::Detached};
};

// For tests that read the debugger lines, which are made only while a debugger seems attached.
class ReportWithDebuggerTest : public ::testing::Test {
 protected:
  ReportCatcher attached_{ReportCatcher::Debugger::Attached};
};

TEST_F(ReportTest, ReturnCodeFillsTheRecordAndMakesNoText) {
  ReturnCode(PELORIN_CALLER, 11, PELORIN_FILE, Hr(0x80070005));
  // The same failure once more, differing only in its line number, so that the two records show
  // how the counters move.
  ReturnCode(PELORIN_CALLER, 12, PELORIN_FILE, Hr(0x80070005));
  auto reports = detached_.reports();
  ASSERT_EQ(reports.size(), 2u);
  const FailureRecord& first = reports[0].record;
  EXPECT_EQ(first.kind, FailureKind::Return);
  EXPECT_EQ(first.flags, 0u);
  EXPECT_EQ(U(first.hr), 0x80070005u);
  // Made from the result by adding bit 0x40000000, which turns the leading 8 into C.
  EXPECT_EQ(U(first.ntStatus), 0xC0070005u);
  EXPECT_FALSE(reports[0].hasMessage);
  EXPECT_EQ(first.threadId, os::GetCurrentThreadId());
  // PELORIN_FILE gives the bare file name, without the directories in front of it.
  EXPECT_STREQ(first.fileName, "report_test.cpp");
  EXPECT_EQ(first.line, 11u);
  EXPECT_EQ(first.codeText, nullptr);
  EXPECT_EQ(first.functionName, nullptr);
  EXPECT_EQ(first.callContext, nullptr);
  EXPECT_EQ(first.outerContext.id, 0);
  EXPECT_EQ(first.outerContext.name, nullptr);
  EXPECT_EQ(first.innerContext.text, nullptr);
  EXPECT_EQ(first.moduleName, nullptr) << "no module name hook is installed";
  EXPECT_NE(first.returnAddress, nullptr);
  EXPECT_NE(first.callerAddress, nullptr);
  // Each report takes the next number of both counters.
  EXPECT_EQ(reports[1].record.sequence, first.sequence + 1);
  EXPECT_EQ(reports[1].record.kindCount, first.kindCount + 1);
  // Earlier tests in the same process may have counted reports of this kind already, so only a
  // lower bound is known.
  EXPECT_GE(first.kindCount, 1);
  // No debugger: neither the line nor the system text is made.
  EXPECT_TRUE(detached_.lines().empty());
  EXPECT_EQ(detached_.formatMessageCalls(), 0);
}

const char* FakeModuleName() { return "PELORIN.DLL"; }

TEST_F(ReportWithDebuggerTest, ModuleNameComesFromItsHookAndReachesTheLine) {
  ScopedHook<ModuleNameRoutine> hook(ModuleNameHook, &FakeModuleName);
  ReturnCode(nullptr, 7, "tree_walk.cpp", Hr(0x80070005));
  auto reports = attached_.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_STREQ(reports[0].record.moduleName, "PELORIN.DLL");
  auto lines = attached_.lines();
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 looks only at the start of the line, which makes this a prefix test.
  // What follows the "!" is a return address that changes from build to build.
  EXPECT_EQ(Utf8(lines[0]).rfind("tree_walk.cpp(7)\\PELORIN.DLL!", 0), 0u) << Utf8(lines[0]);
}

// Where the report's return address must point: just behind each call.
struct CheckSiteAddresses {
  void* caller;
};
// Must not be inlined. The test measures return addresses from the start of this function, and
// PELORIN_CALLER has to name the same caller in both reports and in the value given back. Inlined,
// the calls would belong to the test body.
__attribute__((noinline)) CheckSiteAddresses CheckSite() {
  ReturnCode(PELORIN_CALLER, 1, PELORIN_FILE, Hr(0x80004005));
  ReturnCode(PELORIN_CALLER, 2, PELORIN_FILE, Hr(0x80004005));
  return {PELORIN_CALLER};
}

TEST_F(ReportTest, ReturnAddressIsJustBehindTheCallInTheCheckingFunction) {
  CheckSiteAddresses site = CheckSite();
  auto reports = detached_.reports();
  ASSERT_EQ(reports.size(), 2u);
  auto start = reinterpret_cast<uintptr_t>(&CheckSite);
  auto first = reinterpret_cast<uintptr_t>(reports[0].record.returnAddress);
  auto second = reinterpret_cast<uintptr_t>(reports[1].record.returnAddress);
  EXPECT_GT(first, start);
  // The language gives no way to ask where a function ends, so 4096 bytes serve as a generous
  // upper bound. A much longer CheckSite would need a larger one.
  EXPECT_LT(second, start + 4096);
  // Holds as long as the two calls are laid out in source order.
  EXPECT_LT(first, second) << "each call site has its own return address";
  EXPECT_EQ(reports[0].record.callerAddress, site.caller);
  EXPECT_EQ(reports[1].record.callerAddress, site.caller);
}

// The hook takes a plain function pointer, which cannot carry state, so the fake's answer and call
// count are globals. They keep their values between tests.
int g_converterCalls = 0;
ULONG g_converterAnswer = 0;
ULONG FakeConverter(NTSTATUS) {
  ++g_converterCalls;
  return g_converterAnswer;
}

TEST_F(ReportWithDebuggerTest, ReturnStatusCarriesTheStatus) {
  struct Case {
    bool hooked;
    ULONG answer;
    uint32_t hr;
  };
  // Answer 5 is taken as a Win32 code: 0x80070000 + 5. Without a converter, or when it answers 0
  // or 317 (no such message), the status itself is kept as 0xC0000022 + 0x10000000 = 0xD0000022.
  // Mapping 317 like the others would have given 0x8007013D and lost the status.
  const Case cases[] = {{true, 5, 0x80070005}, {false, 0, 0xD0000022}, {true, 0, 0xD0000022},
                        {true, 317, 0xD0000022}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "hooked " << c.hooked << " answer " << c.answer);
    // One catcher for each case, so that exactly one report and one line are expected every time.
    ReportCatcher catcher(ReportCatcher::Debugger::Attached);
    g_converterAnswer = c.answer;
    ScopedHook<NtStatusToWin32Routine> hook(NtStatusToWin32Hook,
                                            c.hooked ? &FakeConverter : nullptr);
    EXPECT_EQ(U(ReturnStatus(nullptr, 3, "f.cpp", static_cast<NTSTATUS>(0xC0000022))), c.hr);
    auto reports = catcher.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].record.flags, 8u);
    EXPECT_EQ(U(reports[0].record.hr), c.hr);
    // The record keeps the original status even when hr became 0x80070005, and the line shows the
    // status rather than hr.
    EXPECT_EQ(U(reports[0].record.ntStatus), 0xC0000022u);
    auto lines = catcher.lines();
    ASSERT_EQ(lines.size(), 1u);
    std::string line = Utf8(lines[0]);
    EXPECT_TRUE(Contains(line, ": ReturnNt(")) << line;
    EXPECT_TRUE(Contains(line, ") C0000022 ")) << line;
  }
}

TEST_F(ReportTest, OutOfMemoryStatusSkipsTheConverter) {
  g_converterCalls = 0;
  // An answer that would give 0x80070005 if it were used, so the expected 0x8007000E can only come
  // from the short cut.
  g_converterAnswer = 5;
  ScopedHook<NtStatusToWin32Routine> hook(NtStatusToWin32Hook, &FakeConverter);
  EXPECT_EQ(U(ReturnStatus(nullptr, 3, "f.cpp", static_cast<NTSTATUS>(0xC0000017))), 0x8007000Eu);
  EXPECT_EQ(g_converterCalls, 0);
}

TEST_F(ReportWithDebuggerTest, ZeroLastErrorGivesALogReportFirst) {
  // Zero means that no error was recorded, although the caller is reporting a failure.
  os::SetLastError(0);
  HRESULT hr = ReturnLastErrorFormatted(PELORIN_CALLER, 21, PELORIN_FILE, "FindNextFile failed %ls",
                                        WIDE("C:\\tree"));
  // Zero would turn into a success code, so the assertion failure code 668 (0x29C) takes its
  // place: 0x80070000 + 0x29C.
  EXPECT_EQ(U(hr), 0x8007029Cu);
  auto reports = attached_.reports();
  ASSERT_EQ(reports.size(), 2u);
  const FailureRecord& log = reports[0].record;
  const FailureRecord& main = reports[1].record;
  EXPECT_EQ(log.kind, FailureKind::Log);
  EXPECT_EQ(main.kind, FailureKind::Return);
  EXPECT_EQ(U(log.hr), 0x8007029Cu);
  EXPECT_EQ(U(main.hr), 0x8007029Cu);
  // Only the second report carries the caller's message; the log report just notes that the last
  // error was missing.
  EXPECT_FALSE(reports[0].hasMessage);
  EXPECT_EQ(Utf8(reports[1].message), "FindNextFile failed C:\\tree");
  EXPECT_EQ(main.sequence, log.sequence + 1);
  // Both reports must name the same place, return address included, so that the log report also
  // points at the caller's check and not into the reporting code.
  EXPECT_EQ(log.line, main.line);
  EXPECT_EQ(log.fileName, main.fileName);
  EXPECT_EQ(log.callerAddress, main.callerAddress);
  EXPECT_EQ(log.returnAddress, main.returnAddress);
  auto lines = attached_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(Contains(Utf8(lines[0]), ") LogHr(")) << Utf8(lines[0]);
  EXPECT_TRUE(Contains(Utf8(lines[1]), ") ReturnHr(")) << Utf8(lines[1]);
  EXPECT_TRUE(Contains(Utf8(lines[1]), "    Msg:[FindNextFile failed C:\\tree] \n"))
      << Utf8(lines[1]);
}

TEST_F(ReportTest, LastErrorEntryPointsReadTheLastError) {
  // Nothing may come between setting the last error and the call under test, since other system
  // calls can change it. The codes 5 and 32 become 0x80070005 and 0x80070020.
  os::SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(U(ReturnLastError(nullptr, 1, "f.cpp")), 0x80070005u);
  os::SetLastError(ERROR_SHARING_VIOLATION);
  EXPECT_EQ(U(ReturnLastErrorFormatted(nullptr, 2, "f.cpp", "ReadFile failed")), 0x80070020u);
  auto reports = detached_.reports();
  ASSERT_EQ(reports.size(), 2u) << "no extra log report for a real last error";
  EXPECT_FALSE(reports[0].hasMessage);
  EXPECT_EQ(Utf8(reports[1].message), "ReadFile failed");
}

TEST_F(ReportTest, FormattedEntryPointsGiveTheirCodes) {
  // 122 is 0x7A, giving 0x8007007A. The next call passes a value that already is a failed result,
  // which must come through unchanged instead of being wrapped again.
  EXPECT_EQ(U(ReturnWin32Formatted(nullptr, 1, "f.cpp", 122, "GetSecurityInfo failed %d", 3)),
            0x8007007Au);
  EXPECT_EQ(U(ReturnWin32Formatted(nullptr, 2, "f.cpp", 0x80070005, "already a result")),
            0x80070005u);
  ReturnCodeFormatted(nullptr, 3, "f.cpp", Hr(0x80004005), "WriteEntry Failed %ls",
                      WIDE("a\\b"));
  // No converter hook is installed, so the status is kept with bit 0x10000000 added.
  EXPECT_EQ(U(ReturnStatusFormatted(nullptr, 4, "f.cpp", static_cast<NTSTATUS>(0xC0000022),
                                    "NtQueryInformationFile failed")),
            0xD0000022u);
  auto reports = detached_.reports();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(Utf8(reports[0].message), "GetSecurityInfo failed 3");
  EXPECT_EQ(Utf8(reports[1].message), "already a result");
  EXPECT_EQ(Utf8(reports[2].message), "WriteEntry Failed a\\b");
  EXPECT_EQ(reports[3].record.flags, 8u);
  EXPECT_EQ(Utf8(reports[3].message), "NtQueryInformationFile failed");
}

TEST_F(ReportTest, MessageIsCutTo2047UnitsAndAnEmptyOneIsNull) {
  struct Case {
    size_t formatLength;
    size_t argumentLength;
    size_t expected;
  };
  const Case cases[] = {
      {2047, 0, 2047},  // survives whole
      {2048, 0, 2047},  // loses its last unit
      {3000, 0, 2047},  // the widened format is cut too
      {2, 3000, 2047},  // a long argument
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "format " << c.formatLength << " argument "
                                      << c.argumentLength);
    ReportCatcher catcher(ReportCatcher::Debugger::Detached);
    std::string format(c.formatLength, 'a');
    WideString argument(c.argumentLength, u'b');
    // For the row with an argument the format is "%ls" alone, so the excess comes from the
    // argument and the cut happens while formatting. In the other rows the format has no
    // conversion, and the extra argument is ignored.
    if (c.argumentLength != 0) format = "%ls";
    ReturnCodeFormatted(nullptr, 1, "f.cpp", Hr(0x80004005), format.c_str(), argument.c_str());
    auto reports = catcher.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message.size(), c.expected);
  }
  ReportCatcher catcher(ReportCatcher::Debugger::Detached);
  ReturnCodeFormatted(nullptr, 1, "f.cpp", Hr(0x80004005), "");
  ReturnCodeFormatted(nullptr, 1, "f.cpp", Hr(0x80004005), nullptr);
  ReturnCodeFormatted(nullptr, 1, "f.cpp", Hr(0x80004005), "ab%n", nullptr);
  auto reports = catcher.reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_FALSE(reports[0].hasMessage) << "an empty format gives no message";
  EXPECT_FALSE(reports[1].hasMessage) << "no format gives no message";
  EXPECT_EQ(Utf8(reports[2].message), "ab") << "a format error keeps what came before it";
}

TEST_F(ReportWithDebuggerTest, LogCodeReturnsAfterItsLine) {
  LogCode(nullptr, 5, "f.cpp", Hr(0x8007029C));
  auto reports = attached_.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].record.kind, FailureKind::Log);
  auto lines = attached_.lines();
  ASSERT_EQ(lines.size(), 1u);
  // No module name hook is installed here, so (null) stands in the module's place.
  EXPECT_TRUE(Contains(Utf8(lines[0]), "f.cpp(5)\\(null)!")) << Utf8(lines[0]);
  EXPECT_TRUE(Contains(Utf8(lines[0]), ": LogHr(")) << Utf8(lines[0]);
}

TEST_F(ReportTest, SuccessStatusIsNotRaised) {
  // With the hook in place a wrongly raised status would reach the test as an exception.
  ScopedHook<ResultExceptionRoutine> hook(ResultExceptionHook, &ThrowFailureAsException);
  // A status with the top bit clear counts as success even when it is not 0. It is handed back as
  // it came, so the caller can still tell 0x103 from 0.
  EXPECT_EQ(RaiseIfStatusFailedFormatted(nullptr, 1, "f.cpp", static_cast<NTSTATUS>(0x103), "x"),
            static_cast<NTSTATUS>(0x103));
  EXPECT_EQ(RaiseIfStatusFailedFormatted(nullptr, 1, "f.cpp", 0, "x"), 0);
  EXPECT_TRUE(detached_.reports().empty());
}

TEST_F(ReportTest, WarningStatusIsRaisedAsResultException) {
  ScopedHook<ResultExceptionRoutine> hook(ResultExceptionHook, &ThrowFailureAsException);
  try {
    // The top bits of 0x80000005 mark a warning. It is negative as a signed number, and that is
    // enough to be raised.
    RaiseIfStatusFailedFormatted(nullptr, 31, "ea.cpp", static_cast<NTSTATUS>(0x80000005),
                                 "NtQueryEa Failed");
    FAIL() << "no exception";
  } catch (const ResultException& e) {
    EXPECT_EQ(e.failure().kind, FailureKind::Exception);
    EXPECT_EQ(e.failure().flags, 8u);
    EXPECT_EQ(U(e.failure().ntStatus), 0x80000005u);
    // The status with bit 0x10000000 added: 0x80000005 becomes 0x90000005.
    EXPECT_EQ(U(e.code()), 0x90000005u);
    EXPECT_EQ(Utf8(e.failure().message), "NtQueryEa Failed");
    EXPECT_STREQ(e.failure().fileName, "ea.cpp");
  }
  // The report was recorded as well as thrown, so the catcher holds it although the call never
  // returned.
  auto reports = detached_.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].record.kind, FailureKind::Exception);
}

TEST_F(ReportTest, RaiseCodeThrowsAnExceptionOfTheStandardFamily) {
  ScopedHook<ResultExceptionRoutine> hook(ResultExceptionHook, &ThrowFailureAsException);
  try {
    RaiseCode(nullptr, 8, "image_path.cpp", Hr(0x80070057));
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    std::string what = e.what();
    EXPECT_TRUE(Contains(what, "image_path.cpp(8)\\(null)!")) << what;
    EXPECT_TRUE(Contains(what, ": Exception(")) << what;
    EXPECT_TRUE(Contains(what, ") 80070057 ")) << what;
  }
}

#if !defined(_WIN32)
// The context is the vector given to SetDebugOutputSink. The line is copied into it, so the
// pointer need not stay valid after the call.
void CollectLine(const WCHAR* line, void* context) {
  static_cast<std::vector<WideString>*>(context)->emplace_back(line);
}

// Linux: a registered sink counts as a debugger and receives the lines.
TEST(DebugOutputSinkTest, SinkReceivesEachLine) {
  // No ReportCatcher here: the line goes through the real debugger output to the sink.
  std::vector<WideString> lines;
  os::SetDebugOutputSink(&CollectLine, &lines);
  EXPECT_TRUE(os::IsDebuggerPresent());
  ReturnCode(nullptr, 9, "sink.cpp", Hr(0x80070005));
  // The sink points at a local vector, so it is removed before the first ASSERT, which could leave
  // the test early.
  os::SetDebugOutputSink(nullptr, nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Utf8(lines[0]).rfind("sink.cpp(9)\\(null)!", 0), 0u) << Utf8(lines[0]);
  EXPECT_TRUE(Contains(Utf8(lines[0]), ") 80070005 Access is denied.\r\n")) << Utf8(lines[0]);
  EXPECT_FALSE(os::IsDebuggerPresent()) << "not traced, no sink";
}
#endif

}  // namespace
}  // namespace pelorin
