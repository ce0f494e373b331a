// GetAlternateDataStreams against a scripted FileStreamInformation query.
#include "capture/alternate_streams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "result/report.h"
#include "tests/capture/capture_fixture.h"
#include "tests/support/scripted_platform.h"

namespace capture_test {
namespace {

using test_support::StreamChain;
using test_support::StreamChainWithin;

using StreamList = std::vector<std::pair<WideString, int64_t>>;

// The query's script: the streams of the entry, or a status to answer with;
// every call's length and information class are kept.
struct StreamQuery {
  StreamList streams;
  // Takes precedence over rawAnswer and streams: the script returns the status before it writes a
  // byte or a count.
  bool answerStatus = false;
  NTSTATUS status = STATUS_SUCCESS;
  // Overrides the delivered count and the chain, to break the contract.
  bool rawAnswer = false;
  std::vector<uint8_t> raw;
  // Kept apart from raw.size() so that a case can claim more or fewer bytes than it supplies.
  ULONG_PTR rawInformation = 0;
  std::vector<ULONG> lengths;
  std::vector<int> classes;
};
// Global because the hook is a plain function pointer without a context argument. The fixture's
// constructor clears it, and the looping tests clear it again for each case, so recorded calls
// don't carry over.
StreamQuery g_query;

NTSTATUS NTAPI ScriptedQuery(HANDLE, PIO_STATUS_BLOCK ioStatus, PVOID info, ULONG length,
                             FILE_INFORMATION_CLASS infoClass) {
  g_query.lengths.push_back(length);
  g_query.classes.push_back(static_cast<int>(infoClass));
  if (g_query.answerStatus) return g_query.status;
  if (g_query.rawAnswer) {
    // Bounded by length, so the script stays within the caller's buffer even when rawInformation
    // claims more.
    std::memcpy(info, g_query.raw.data(), std::min<size_t>(g_query.raw.size(), length));
    ioStatus->Information = g_query.rawInformation;
    return STATUS_SUCCESS;
  }
  bool all = false;
  // The buffer length decides how much of the chain is delivered; all then selects success or the
  // overflow status that asks for a larger buffer.
  const std::vector<uint8_t> chain = StreamChainWithin(g_query.streams, length, &all);
  if (!chain.empty()) std::memcpy(info, chain.data(), chain.size());
  ioStatus->Information = chain.size();
  return all ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

// Must stay a real frame of its own: the failure test checks that the reported caller address lies
// inside this function. Inlining or a tail call would move that address into the test body.
[[gnu::noinline]] HRESULT CallGetStreams(std::vector<pelorin::StreamInfo>& streams) {
  const HRESULT hr = pelorin::GetAlternateDataStreams(reinterpret_cast<HANDLE>(0x42), streams);
  TEST_SUPPORT_NO_TAIL_CALL();
  return hr;
}

std::vector<std::string> Describe(const std::vector<pelorin::StreamInfo>& streams) {
  std::vector<std::string> text;
  for (const auto& s : streams) text.push_back(Narrow(s.Name) + "=" + std::to_string(s.Size));
  return text;
}

class AlternateStreamsTest : public ::testing::Test {
 protected:
  AlternateStreamsTest() : query_(&ScriptedQuery) { g_query = StreamQuery{}; }
  os::testing::ScopedCall<&os::Calls::NtQueryInformationFile> query_;
  ReportCapture reports;
};

TEST_F(AlternateStreamsTest, ListsEveryStreamButTheUnnamedDataStream) {
  struct Case {
    const char* name;
    StreamList streams;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"only the unnamed stream", {{WIDE("::$DATA"), 10}}, {}},
      {"a directory: nothing delivered", {}, {}},
      {"one named stream", {{WIDE("::$DATA"), 10}, {WIDE(":s:$DATA"), 7}}, {":s:$DATA=7"}},
      {"a stream of size 0", {{WIDE("::$DATA"), 1}, {WIDE(":z:$DATA"), 0}}, {":z:$DATA=0"}},
      {"case differs from the unnamed stream",
       {{WIDE("::$data"), 3}, {WIDE("::$DATA"), 4}, {WIDE("::$Data"), 5}},
       {"::$data=3", "::$Data=5"}},
      {"other types are listed too",
       {{WIDE(":i:$INDEX_ALLOCATION"), 4}, {WIDE(":odd"), 2}, {WIDE("::$DATA"), 1}},
       {":i:$INDEX_ALLOCATION=4", ":odd=2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_query = StreamQuery{};
    g_query.streams = c.streams;
    std::vector<pelorin::StreamInfo> streams;
    EXPECT_EQ(CallGetStreams(streams), S_OK);
    EXPECT_EQ(Describe(streams), c.expected);
    // The lengths list holds one element per query, so this checks both the first buffer size and
    // that no second query followed.
    EXPECT_EQ(g_query.lengths, std::vector<ULONG>{256}) << "one query when all fits in 256 bytes";
    // 22 is the value of FileStreamInformation.
    EXPECT_EQ(g_query.classes, std::vector<int>{22});
  }
  EXPECT_TRUE(reports.lines().empty());
}

TEST_F(AlternateStreamsTest, DoublesTheBufferWhileTheQueryOverflowsAndKeepsOnlyTheLastAnswer) {
  std::vector<std::string> expected;
  g_query.streams.push_back({WIDE("::$DATA"), 99});
  // Three-digit numbers keep the names equally long: 24 units, or 48 bytes. With the 24 fixed
  // bytes of an entry that makes 72, so the 20 streams take 1440 bytes, too much for 1024 and
  // little enough for 2048.
  for (int i = 0; i < 20; ++i) {
    const std::string name = ":stream-number-" + std::to_string(100 + i) + ":$DATA";
    WideString wide;
    os::Utf8ToWide(name, &wide);
    g_query.streams.push_back({wide, i});
    expected.push_back(name + "=" + std::to_string(i));
  }
  // These two bounds make the expected sequence of lengths certain: 1024 must still overflow and
  // 2048 must hold everything.
  ASSERT_GT(StreamChain(g_query.streams).size(), 1024u);
  ASSERT_LE(StreamChain(g_query.streams).size(), 2048u);
  std::vector<pelorin::StreamInfo> streams;

  EXPECT_EQ(CallGetStreams(streams), S_OK);

  EXPECT_EQ(g_query.lengths, (std::vector<ULONG>{256, 512, 1024, 2048}));
  // The overflowing answers may already have held leading entries. If they were kept, the early
  // streams would appear several times.
  EXPECT_EQ(Describe(streams), expected);
}

// This status is an error, unlike STATUS_BUFFER_OVERFLOW, which is a warning that comes with
// partial data. Growing the buffer is reserved for the latter, so one query is expected here.
TEST_F(AlternateStreamsTest, BufferTooSmallIsAFailureAndIsNotRepeated) {
  g_query.answerStatus = true;
  g_query.status = STATUS_BUFFER_TOO_SMALL;
  // Filled beforehand, so that a failure which clears or extends the caller's list shows up.
  std::vector<pelorin::StreamInfo> streams = {{WIDE(":given:$DATA"), 1}};

  EXPECT_EQ(CallGetStreams(streams), pelorin::StatusToResult(STATUS_BUFFER_TOO_SMALL));

  EXPECT_EQ(g_query.lengths, std::vector<ULONG>{256});
  EXPECT_EQ(Describe(streams), std::vector<std::string>{":given:$DATA=1"}) << "list left as given";
  EXPECT_EQ(reports.messages(),
            std::vector<std::string>{"NtQueryInfo for FileStreamInformation failed"});
  ASSERT_EQ(reports.lines().size(), 1u);
  EXPECT_NE(reports.lines()[0].find("ReturnNt"), std::string::npos) << reports.lines()[0];
  EXPECT_NE(reports.lines()[0].find("C0000023"), std::string::npos) << "the status itself";
  EXPECT_TRUE(IsInside(reports.callerOf(0), reinterpret_cast<const void*>(&CallGetStreams)))
      << reports.lines()[0];
}

// The sign decides: 0x80000006 is negative as an NTSTATUS and fails although its severity is a
// warning, while STATUS_PENDING is positive and succeeds. The overflow status is the exception, as
// it leads to another query.
TEST_F(AlternateStreamsTest, StatusDecidesBetweenFailureAndSuccess) {
  struct Case {
    NTSTATUS status;
    bool fails;
  };
  const Case cases[] = {
      {STATUS_ACCESS_DENIED, true},
      {STATUS_INVALID_HANDLE, true},
      {STATUS_NOT_IMPLEMENTED, true},  // what Wine answers
      {static_cast<NTSTATUS>(0x80000006u), true},  // a warning other than overflow
      {STATUS_SUCCESS, false},
      {STATUS_PENDING, false},  // any status that is not negative
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.status);
    g_query = StreamQuery{};
    g_query.answerStatus = true;
    g_query.status = c.status;
    // A new capture for each case, so that the expected count of 0 or 1 lines doesn't include
    // those of earlier cases.
    ReportCapture lines;
    std::vector<pelorin::StreamInfo> streams;
    const HRESULT hr = CallGetStreams(streams);
    EXPECT_EQ(hr, c.fails ? pelorin::StatusToResult(c.status) : S_OK);
    EXPECT_EQ(lines.lines().size(), c.fails ? 1u : 0u);
    // Holds for the successful cases too, because the script delivers no entries when it answers
    // with a bare status.
    EXPECT_TRUE(streams.empty());
    EXPECT_EQ(g_query.lengths.size(), 1u);
  }
}

#if GTEST_HAS_DEATH_TEST && !defined(_WIN32)
// A platform that claims more than it wrote: ended at once, nothing read.
TEST_F(AlternateStreamsTest, AnswerBeyondTheDeliveredBytesEndsTheProcess) {
  struct Case {
    const char* name;
    std::vector<uint8_t> chain;
    ULONG_PTR information;
  };
  std::vector<uint8_t> one = StreamChain({{WIDE(":s:$DATA"), 1}});
  std::vector<uint8_t> badNext = StreamChain({{WIDE(":a:$DATA"), 1}, {WIDE(":b:$DATA"), 1}});
  const ULONG farAway = 4000;
  // The first four bytes of an entry are the offset of the next one; 4000 points far beyond the
  // two short entries delivered.
  std::memcpy(badNext.data(), &farAway, sizeof(farAway));
  std::vector<uint8_t> longName = one;
  const ULONG hugeName = 1000;
  // The name length, in bytes, follows at offset 4. A length of 1000 runs past the end of this
  // single entry.
  std::memcpy(longName.data() + 4, &hugeName, sizeof(hugeName));
  const Case cases[] = {
      {"count larger than the buffer", one, 4096},
      {"next entry past the bytes remaining", badNext, badNext.size()},
      {"name past the bytes remaining", longName, longName.size()},
      {"entry shorter than its header", one, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_query = StreamQuery{};
    g_query.rawAnswer = true;
    g_query.raw = c.chain;
    // The count is what each case turns on: 4096 exceeds the 256-byte first buffer, and 10 is less
    // than an entry's 24 fixed bytes. The other two counts are true, and the damage lies inside
    // the chain.
    g_query.rawInformation = c.information;
    std::vector<pelorin::StreamInfo> streams;
    // The call runs in a child process, so its end leaves this loop free to go on with the next
    // case.
    EXPECT_DEATH(CallGetStreams(streams), "");
  }
}
#endif

}  // namespace
}  // namespace capture_test
