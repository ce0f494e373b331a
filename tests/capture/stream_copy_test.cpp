// CopyFileToWriter: chunking, a source that changes while it is read, and
// failing reads and writes.
#include "capture/stream_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/capture/capture_fixture.h"
#include "tests/support/scripted_platform.h"

namespace capture_test {
namespace {

using test_support::ScriptedCall;
using test_support::ScriptedFile;
using test_support::ScriptedPlatform;

// Gives the copy a known caller. The failure tests check that the reported return address lies in
// this function, so it must neither be inlined nor jump to CopyFileToWriter as a tail call, which
// would leave the test body as the caller.
[[gnu::noinline]] HRESULT CallCopy(ZarnStreamHandle stream, HANDLE source) {
  const HRESULT hr = pelorin::CopyFileToWriter(stream, source);
  TEST_SUPPORT_NO_TAIL_CALL();
  return hr;
}

class StreamCopyTest : public ::testing::Test {
 protected:
  // Outlives TearDown, so the stream and handle are still released through the fake that issued
  // them.
  ScriptedPlatform fake;
  ReportCapture reports;

  // Opens the fake source and makes one image stream to copy into.
  void Open(const std::string& data) {
    fake.AddFile(WIDE("src")).data = data;
    source_ = os::CreateFileW(WIDE("src"), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    ASSERT_NE(source_, INVALID_HANDLE_VALUE);
    ASSERT_EQ(store::ZarnCreateAlternateStream(nullptr, WIDE("dst"), 0, &stream_), S_OK);
  }
  void TearDown() override {
    if (stream_ != nullptr) store::ZarnCloseStream(stream_);
    if (source_ != nullptr) os::CloseHandle(source_);
  }
  HRESULT Copy() { return CallCopy(stream_, source_); }
  // Reads the stream made last, so Open must have run first.
  const std::string& written() const { return fake.streams().back()->data; }
  // The calls of the copy: "R" for a read, "W<n>" for a write of n bytes.
  std::string Calls() const {
    std::string calls;
    for (const std::string& call : fake.trace()) {
      if (call == "ReadFile") calls += "R ";
      // The prefix with its space is 16 characters, so substr(16) leaves the byte count.
      if (call.rfind("ZarnWriteStream ", 0) == 0) calls += "W" + call.substr(16) + " ";
    }
    return calls;
  }

  HANDLE source_ = nullptr;
  ZarnStreamHandle stream_ = nullptr;
};

// A full chunk does not show that the source has ended, so 65536 bytes still need a second read,
// the one that delivers nothing. With 3 * 65536 + 5 bytes there are four writes and five reads. An
// empty source is read once and never written.
TEST_F(StreamCopyTest, CopiesInChunksOf64KiBUntilAReadDeliversNothing) {
  struct Case {
    size_t size;
    const char* calls;
  };
  const Case cases[] = {
      {0, "R "},
      {1, "R W1 R "},
      {65536, "R W65536 R "},
      {65537, "R W65536 R W1 R "},
      {3 * 65536 + 5, "R W65536 R W65536 R W65536 R W5 R "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // A fresh fake for each case starts with an empty trace, so calls from earlier sizes cannot
    // leak into the comparison.
    ScriptedPlatform local;
    ReportCapture lines;
    local.AddFile(WIDE("src")).data = Pattern(c.size);
    HANDLE source = os::CreateFileW(WIDE("src"), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    ZarnStreamHandle stream = nullptr;
    ASSERT_EQ(store::ZarnCreateAlternateStream(nullptr, WIDE("dst"), 0, &stream), S_OK);

    EXPECT_EQ(CallCopy(stream, source), S_OK);

    std::string calls;
    for (const std::string& call : local.trace()) {
      if (call == "ReadFile") calls += "R ";
      if (call.rfind("ZarnWriteStream ", 0) == 0) calls += "W" + call.substr(16) + " ";
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_TRUE(local.streams().back()->data == Pattern(c.size)) << "bytes differ";
    EXPECT_TRUE(lines.lines().empty());
    store::ZarnCloseStream(stream);
    os::CloseHandle(source);
  }
}

TEST_F(StreamCopyTest, ReturnsTheResultOfTheLastWrite) {
  Open("abc");
  // S_FALSE is a success code, so the copy carries on to the end of the source, and the final
  // empty read must not turn the result back into S_OK.
  store::testing::ScopedCall<&store::Calls::ZarnWriteStream> write(
      [](ZarnStreamHandle, const void*, uint32_t) -> HRESULT { return S_FALSE; });
  EXPECT_EQ(Copy(), S_FALSE);
}

TEST_F(StreamCopyTest, SourceThatGrowsWhileReadIsCopiedToItsNewEnd) {
  Open(Pattern(70000));
  // The size test makes the hook act once, after the first read has delivered 65536 bytes. The
  // copy then has to go past the old end at 70000: two more reads bring 65536 and 8928 bytes,
  // 140000 in all. The comparison relies on Pattern giving the same leading bytes for both
  // lengths.
  fake.afterRead = [](ScriptedFile& file) {
    if (file.data.size() == 70000) file.data = Pattern(140000);
  };
  EXPECT_EQ(Copy(), S_OK);
  EXPECT_EQ(written().size(), 140000u);
  EXPECT_TRUE(written() == Pattern(140000));
}

TEST_F(StreamCopyTest, SourceThatShrinksWhileReadIsCopiedToItsNewEndWithoutError) {
  Open(Pattern(200000));
  // The first read takes 65536 bytes before the cut to 100000, so the second delivers the
  // remaining 34464 and the third finds the end. Fewer bytes than the source first held is not
  // reported as a failure.
  fake.afterRead = [](ScriptedFile& file) {
    if (file.data.size() == 200000) file.data.resize(100000);
  };
  EXPECT_EQ(Copy(), S_OK);
  EXPECT_EQ(written().size(), 100000u);
  EXPECT_TRUE(written() == Pattern(100000));
  EXPECT_TRUE(reports.lines().empty());
}

TEST_F(StreamCopyTest, WriteThatFailsHalfWayKeepsEarlierChunksAndReturnsItsCode) {
  Open(Pattern(3 * 65536));
  // Failing the second of three writes leaves a chunk unread, so a copy that went on would show
  // another R. The failed write appears in the trace, but its bytes do not reach the stream.
  fake.Arm({ScriptedCall::ZarnWriteStream, 2, 0x80070070u});
  EXPECT_EQ(Copy(), static_cast<HRESULT>(0x80070070u));
  EXPECT_EQ(Calls(), "R W65536 R W65536 ") << "no read after the failed write";
  EXPECT_TRUE(written() == Pattern(65536));
  EXPECT_EQ(reports.messages(), std::vector<std::string>{"ZarnWriteStream failed"});
  // The report must name the caller of CopyFileToWriter, not an address inside the copy itself.
  EXPECT_TRUE(IsInside(reports.callerOf(0), reinterpret_cast<const void*>(&CallCopy)))
      << reports.lines()[0];
}

TEST_F(StreamCopyTest, ReadThatFailsReturnsTheLastErrorAndKeepsEarlierChunks) {
  Open(Pattern(2 * 65536));
  // The second read fails while a full chunk is still waiting, so stopping there cannot be
  // mistaken for reaching the end. The Win32 error comes back wrapped as an HRESULT, and the chunk
  // already written stays.
  fake.Arm({ScriptedCall::ReadFile, 2, ERROR_READ_FAULT});
  EXPECT_EQ(Copy(), HRESULT_FROM_WIN32(ERROR_READ_FAULT));
  EXPECT_EQ(Calls(), "R W65536 R ");
  EXPECT_TRUE(written() == Pattern(65536));
  EXPECT_EQ(reports.messages(), std::vector<std::string>{"ReadFile failed"});
  EXPECT_TRUE(IsInside(reports.callerOf(0), reinterpret_cast<const void*>(&CallCopy)))
      << reports.lines()[0];
}

}  // namespace
}  // namespace capture_test
