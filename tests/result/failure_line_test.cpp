/*
 * Checks the text that FormatFailureLine makes of a FailureRecord, and AppendFormatted, the
 * bounded append. Most line tests start from SampleRecord, change the fields in question, format
 * through LineOf and compare the UTF-8 form with literal text, often through ExpectPieces. The
 * thread id and the system text depend on the run, so the expected side asks ThreadIdHex and
 * SystemTextOf for them. Tests of limits call the formatter or AppendFormatted directly on buffers
 * marked with '#', so that a write past the room shows.
 */
#include "result/failure_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/seam.h"
#include "platform/wide.h"
#include "result/hooks.h"
#include "result/report.h"
#include "tests/result/captured_reports.h"

namespace pelorin {
namespace {

using testing::ScopedHook;
using testing::SystemTextOf;
using testing::ThreadIdHex;
using testing::Utf8;

// A Return report of 0x80070005 with every location piece present.
FailureRecord SampleRecord() {
  // Value-initialised, so flags start at 0 and message, callContext, functionName and codeText at
  // null. The tests count on a sample line without those closing parts.
  FailureRecord record{};
  record.kind = FailureKind::Return;
  record.hr = static_cast<HRESULT>(0x80070005);
  // Not visible in the sample line: without kFailureFromNtStatus the line shows hr.
  record.ntStatus = ResultToStatus(record.hr);
  record.sequence = 9;
  record.threadId = 0x1;  // not used by the line: it shows the formatting thread
  record.fileName = "tree_walk.cpp";
  record.line = 42;
  record.kindCount = 3;
  record.moduleName = "PELORIN.DLL";
  record.returnAddress = reinterpret_cast<void*>(0x00007FF612345678ull);
  record.callerAddress = reinterpret_cast<void*>(0x00007FF6ABCDEF01ull);
  return record;
}

std::string LineOf(const FailureRecord& record) {
  // The buffer starts uninitialised, so the conversion below relies on the formatter having
  // terminated the text.
  WCHAR buffer[kFailureLineCapacity];
  FormatFailureLine(buffer, kFailureLineCapacity, record);
  return Utf8(buffer);
}

// The line must be exactly these pieces, in order; names the first that is not.
void ExpectPieces(const std::string& line, const std::vector<std::string>& pieces) {
  // A passed comparison proves that the whole piece lies in the line, so at never runs beyond
  // line.size() and the next substr cannot throw. For "abcd" and the pieces "ab" and "c", at goes
  // 0, 2, 3 and "d" is left over. The ASSERT leaves this helper only, not the test that called it.
  size_t at = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    ASSERT_EQ(line.substr(at, pieces[i].size()), pieces[i])
        << "piece " << i << " of the line \"" << line << "\"";
    at += pieces[i].size();
  }
  EXPECT_EQ(at, line.size()) << "left over: \"" << line.substr(at) << "\"";
}

TEST(FailureLineTest, ReturnReportShowsEveryPieceInOrder) {
  std::string systemText = SystemTextOf(static_cast<HRESULT>(0x80070005));
  // An empty text would make the last piece match a line that shows no text at all.
  ASSERT_FALSE(systemText.empty()) << "the platform has a text for access denied";
  ExpectPieces(LineOf(SampleRecord()),
               {"tree_walk.cpp", "(42)\\", "PELORIN.DLL", "!", "00007FF612345678",
                ": (caller: ", "00007FF6ABCDEF01", ") ReturnHr(", "3", ") tid(", ThreadIdHex(),
                ") 80070005 ", systemText});
}

TEST(FailureLineTest, LocationPiecesFollowWhatTheRecordHolds) {
  std::string systemText = SystemTextOf(static_cast<HRESULT>(0x80070005));
  std::string tail = "ReturnHr(3) tid(" + ThreadIdHex() + ") 80070005 " + systemText;

  // Without a file name the line number and the backslash go too, although record.line is still
  // 42.
  FailureRecord noFile = SampleRecord();
  noFile.fileName = nullptr;
  ExpectPieces(LineOf(noFile),
               {"PELORIN.DLL!00007FF612345678: ", "(caller: 00007FF6ABCDEF01) ", tail});

  FailureRecord noCaller = SampleRecord();
  noCaller.callerAddress = nullptr;
  ExpectPieces(LineOf(noCaller), {"tree_walk.cpp(42)\\PELORIN.DLL!00007FF612345678: ", tail});

  // Unlike a missing file or caller, a missing module keeps its place in the line and prints as
  // (null).
  FailureRecord noModule = SampleRecord();
  noModule.moduleName = nullptr;
  noModule.callerAddress = nullptr;
  ExpectPieces(LineOf(noModule), {"tree_walk.cpp(42)\\(null)!00007FF612345678: ", tail});
}

TEST(FailureLineTest, KindWords) {
  struct Case {
    int32_t kind;
    bool fromStatus;
    const char* word;
  };
  // The status flag changes the word only for kinds 1 and 2. Kind 5 has no word, so its line must
  // read ": (3) tid(" with the count directly behind the colon and space.
  const Case cases[] = {
      {0, false, "Exception"}, {0, true, "Exception"}, {1, false, "ReturnHr"},
      {1, true, "ReturnNt"},   {2, false, "LogHr"},    {2, true, "LogNt"},
      {3, false, "FailFast"},  {3, true, "FailFast"},  {5, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << c.kind << " fromStatus " << c.fromStatus);
    FailureRecord record = SampleRecord();
    record.kind = static_cast<FailureKind>(c.kind);
    record.flags = c.fromStatus ? kFailureFromNtStatus : 0;
    // With a caller, "(caller: ...) " would stand between the colon and the kind word, and the
    // search below would not match.
    record.callerAddress = nullptr;
    std::string line = LineOf(record);
    std::string expected = std::string(": ") + c.word + "(3) tid(";
    EXPECT_NE(line.find(expected), std::string::npos) << line;
  }
}

DWORD FakeStatusText(NTSTATUS status, WCHAR* buffer, DWORD capacity) {
  EXPECT_EQ(static_cast<uint32_t>(status), 0xC0000022u);
  EXPECT_EQ(capacity, 256u);
  const WCHAR text[] = WIDE("{Access Denied} status text\r\n");
  // The hook's answer is the length without the terminator: 29 units here. The loop runs to i ==
  // length and so copies the terminator as the 30th unit.
  DWORD length = sizeof(text) / sizeof(WCHAR) - 1;
  for (DWORD i = 0; i <= length; ++i) buffer[i] = text[i];
  return length;
}

TEST(FailureLineTest, StatusReportShowsTheStatusAndItsText) {
  FailureRecord record = SampleRecord();
  record.flags = kFailureFromNtStatus;
  record.ntStatus = static_cast<NTSTATUS>(0xC0000022);
  // The status with bit 0x10000000 added. It differs from ntStatus so that the line proves which
  // of the two it prints: C0000022, not D0000022.
  record.hr = static_cast<HRESULT>(0xD0000022);
  record.callerAddress = nullptr;
  record.kindCount = 1;
  std::string head = "tree_walk.cpp(42)\\PELORIN.DLL!00007FF612345678: ";
  std::string middle = "ReturnNt(1) tid(" + ThreadIdHex() + ") C0000022 ";
  {
    ScopedHook<NtStatusMessageRoutine> hook(NtStatusMessageHook, &FakeStatusText);
    ExpectPieces(LineOf(record), {head, middle, "{Access Denied} status text\r\n"});
  }
  // Without the hook the status has no text.
  ExpectPieces(LineOf(record), {head, middle});
}

TEST(FailureLineTest, MessageAndOtherTextsCloseTheLine) {
  // Formatted before any closing text is set, so it must be an exact prefix of each line below.
  // The cases then spell out only what follows: four spaces once, then the parts that are present,
  // in a fixed order.
  std::string front = LineOf(SampleRecord());
  struct Case {
    const WCHAR* message;
    const char* callContext;
    const char* functionName;
    const char* codeText;
    const char* tail;
  };
  const Case cases[] = {
      {WIDE("NtQueryEa Failed"), nullptr, nullptr, nullptr, "    Msg:[NtQueryEa Failed] \n"},
      {nullptr, "ctx", nullptr, nullptr, "    CallContext:[ctx] \n"},
      {nullptr, nullptr, "WriteEntry", nullptr, "    [WriteEntry]\n"},
      {WIDE("m"), "ctx", "Fn", "x != 0", "    Msg:[m] CallContext:[ctx] [Fn(x != 0)]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    FailureRecord record = SampleRecord();
    record.message = c.message;
    record.callContext = c.callContext;
    record.functionName = c.functionName;
    record.codeText = c.codeText;
    ExpectPieces(LineOf(record), {front, c.tail});
  }
}

TEST(FailureLineTest, LongLineIsCutTo2047Units) {
  // 2100 units are more than the line can hold, so the cut falls inside the message and the
  // closing "] \n" is lost.
  WideString message(2100, u'x');
  FailureRecord record = SampleRecord();
  record.message = message.c_str();
  WCHAR roomy[4096];
  FormatFailureLine(roomy, 4096, record);
  WideString whole(roomy);
  ASSERT_GT(whole.size(), 2100u);

  // One unit more than the formatter is told about. It holds the mark that shows a write past the
  // capacity.
  WCHAR buffer[kFailureLineCapacity + 1];
  buffer[kFailureLineCapacity] = u'#';
  FormatFailureLine(buffer, kFailureLineCapacity, record);
  EXPECT_EQ(buffer[2047], 0);
  EXPECT_EQ(buffer[kFailureLineCapacity], u'#') << "wrote past the capacity";
  // The cut line must be a plain prefix of the whole one, with no mark or ellipsis at the cut.
  EXPECT_EQ(WideString(buffer), whole.substr(0, 2047));
}

TEST(FailureLineTest, TinyAndMissingBuffers) {
  WCHAR buffer[4] = {u'#', u'#', u'#', u'#'};
  FormatFailureLine(buffer, 1, SampleRecord());
  EXPECT_EQ(buffer[0], 0) << "capacity 1 gives an empty line";
  EXPECT_EQ(buffer[1], u'#');

  buffer[0] = u'#';
  FormatFailureLine(buffer, 0, SampleRecord());
  EXPECT_EQ(buffer[0], u'#') << "capacity 0 leaves the buffer untouched";
  FormatFailureLine(nullptr, 2048, SampleRecord());  // must not crash
}

TEST(FailureLineTest, AppendFormattedCutsAndGivesTheEndOfTheText) {
  struct Case {
    size_t room;
    const char* text;  // what stands at position afterwards
    size_t advance;
  };
  // "abc%hs" with "def" makes six units and needs seven with the terminator. With room 6 five
  // units and the terminator remain, so the returned end is buffer + 5. That end points at the
  // terminator, which lets a next append carry on from there.
  const Case cases[] = {
      {8, "abcdef", 6},  // fits with room to spare
      {7, "abcdef", 6},  // fits exactly with its terminator
      {6, "abcde", 5},   // one unit too many: cut
      {3, "ab", 2},
      {1, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "room " << c.room);
    WCHAR buffer[16];
    for (WCHAR& unit : buffer) unit = u'#';
    WCHAR* end = AppendFormatted(buffer, buffer + c.room, WIDE("abc%hs"), "def");
    EXPECT_EQ(end, buffer + c.advance);
    EXPECT_EQ(Utf8(buffer), c.text);
    // The buffer has 16 units and the largest room is 8, so this index stays inside it.
    EXPECT_EQ(buffer[c.room], u'#') << "wrote past the room";
  }
  // With position equal to the end there is no room even for a terminator, so nothing may be
  // written.
  WCHAR untouched[2] = {u'#', u'#'};
  EXPECT_EQ(AppendFormatted(untouched, untouched, WIDE("abc")), untouched);
  EXPECT_EQ(untouched[0], u'#');
}

TEST(FailureLineTest, AppendFormattedWithHugeRoomOnlyTerminates) {
  WCHAR buffer[2] = {u'#', u'#'};
  // Never written beyond the first unit; the end is only compared. The
  // volatile room keeps the optimiser from reasoning about the far end.
  volatile size_t room = 0x80000000ull;
  WCHAR* farEnd = buffer + room;
  EXPECT_EQ(AppendFormatted(buffer, farEnd, WIDE("abc")), buffer);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[1], u'#');
}

TEST(FailureLineTest, AppendFormattedErrorKeepsWhatWasMade) {
  WCHAR buffer[16];
  for (WCHAR& unit : buffer) unit = u'#';
  // The %n conversion makes formatting fail after "ab". What was made before it stays, terminated,
  // and the end stands behind it just as after a normal append.
  WCHAR* end = AppendFormatted(buffer, buffer + 16, WIDE("ab%n"), nullptr);
  EXPECT_EQ(Utf8(buffer), "ab");
  EXPECT_EQ(end, buffer + 2);
}

}  // namespace
}  // namespace pelorin
