// WriteEntry against the scripted file system and image store: what it
// records, opens and copies, and how every failing step ends it.
#include "capture/entry_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/layout/linux_metadata.h"
#include "result/report.h"
#include "tests/capture/capture_fixture.h"
#include "tests/support/scripted_platform.h"

namespace capture_test {
namespace {

using test_support::CallName;
using test_support::CreatedEntry;
using test_support::CreatedStream;
using test_support::OpenCall;
using test_support::ScriptedCall;
using test_support::ScriptedFault;
using test_support::ScriptedFile;
using test_support::ScriptedPlatform;

// A made-up value with no image behind it. The tests only hand it to WriteEntry, and the scripted
// store calls take it in place of a real handle.
const auto kImage = reinterpret_cast<ZarnImageHandle>(0x1234);
// Put into the attributes out-parameter before a call. The failure tests look for the same value
// afterwards, which shows that nothing was stored there; starting from 0 could not be told apart
// from a stored 0.
constexpr DWORD kUntouched = 0xA5A5A5A5;

// The failure table checks that the caller address in WriteEntry's report lies inside this
// function. That holds only while the function keeps a frame of its own, so it must not be inlined
// into the test bodies, and tests that check the address must call WriteEntry through it.
[[gnu::noinline]] HRESULT CallWriteEntry(const WideString& sourceRoot, const WideString& imageRoot,
                                         const WideString& relativePath, DWORD& attributes) {
  const HRESULT hr = pelorin::WriteEntry(kImage, sourceRoot, imageRoot, relativePath, attributes);
  // If the call above became a tail call, WriteEntry would return straight to the test body and
  // the reported address would fall outside this function.
  TEST_SUPPORT_NO_TAIL_CALL();
  return hr;
}

// One EA "A" = "xyz": next 0, flags 0, name length 1, value length 3, "A\0xyz".
const std::vector<uint8_t> kEaChain = Bytes({0, 0, 0, 0, 0, 1, 3, 0, 'A', 0, 'x', 'y', 'z'});

// Linux metadata of a file 0100644 of 1000:1000 with `attributes`.
std::vector<uint8_t> LinuxMetadata(std::vector<layout::LinuxAttribute> attributes) {
  return layout::BuildLinuxMetadata(layout::LinuxMetadataHeader{0100644, 1000, 1000, 0, 0, 0},
                                    std::move(attributes));
}

// Gives each TEST_F a fresh scripted platform, caught reports and the exception hook. The members
// go away in reverse order, so the hook is cleared first and the platform is the last to go. The
// table-driven failure tests use plain TEST instead, because they need a new platform for each
// row.
class WriteEntryTest : public ::testing::Test {
 protected:
  ScriptedPlatform fake;
  ReportCapture reports;
  ScopedExceptionHook exceptionHook;

  // Defined further down, after ExpectReleased, which it calls. Tests call it last, once
  // WriteEntry has returned and everything it took should be back.
  void ExpectEverythingReleased();
};

// The four times are all different, so a record that swaps two of them fails here. The size, 5, is
// the length of "hello", and the descriptor size, 8, is the number of bytes given to the file.
TEST_F(WriteEntryTest, RecordTakesEachFieldByName) {
  ScriptedFile& file = fake.AddFile(WIDE("C:\\src\\f"));
  file.attributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
  file.creationTime = 1001;
  file.lastAccessTime = 2002;
  file.lastWriteTime = 3003;
  file.changeTime = 4004;
  file.data = "hello";
  file.eaChain = kEaChain;
  file.securityDescriptor = Bytes({1, 0, 4, 0x80, 9, 9, 9, 9});
  DWORD attributes = kUntouched;

  ASSERT_EQ(CallWriteEntry(WIDE("C:\\src"), WIDE("img"), WIDE("f"), attributes), S_OK);

  EXPECT_EQ(attributes, file.attributes);
  ASSERT_EQ(fake.entries().size(), 1u);
  const CreatedEntry& entry = fake.entries()[0];
  const ZarnFileMetadata& record = entry.record;
  EXPECT_EQ(Narrow(entry.path), "img\\f");
  EXPECT_EQ(record.Attributes, file.attributes);
  EXPECT_EQ(record.FileSize, 5);
  EXPECT_EQ(record.CreationTime, 1001);
  EXPECT_EQ(record.LastWriteTime, 3003);
  EXPECT_EQ(record.ChangeTime, 4004);
  EXPECT_EQ(record.LastAccessTime, 2002);
  EXPECT_EQ(entry.securityDescriptor, file.securityDescriptor);
  EXPECT_EQ(record.SecurityDescriptorSize, 8u);
  EXPECT_EQ(record.ReparseData, nullptr);
  EXPECT_EQ(record.ReparseDataSize, 0u);
  EXPECT_EQ(entry.eaBuffer, kEaChain);
  EXPECT_EQ(record.EaBufferSize, kEaChain.size());
  // The OR is 0 only when all four fields are 0, so one line covers them.
  EXPECT_EQ(record.Reserved0 | record.Reserved1 | record.Reserved2 | record.Reserved3, 0u);
  ASSERT_EQ(fake.streams().size(), 1u);
  EXPECT_EQ(fake.streams()[0]->data, "hello");
  EXPECT_TRUE(reports.lines().empty());
  EXPECT_TRUE(fake.reparseQueries().empty()) << "not a reparse point";
  ExpectEverythingReleased();
}

TEST_F(WriteEntryTest, EntryWithoutExtendedAttributesHasNoEaBuffer) {
  fake.AddFile(WIDE("r\\f"));
  DWORD attributes = kUntouched;
  ASSERT_EQ(CallWriteEntry(WIDE("r"), WIDE(""), WIDE("f"), attributes), S_OK);
  ASSERT_EQ(fake.entries().size(), 1u);
  // Having no attributes must show as a null pointer together with size 0, not as a pointer to an
  // empty buffer.
  EXPECT_EQ(fake.entries()[0].record.EaBuffer, nullptr);
  EXPECT_EQ(fake.entries()[0].record.EaBufferSize, 0u);
}

TEST_F(WriteEntryTest, OpensTheEntryAsItselfWithBackupSemanticsAndSharedReading) {
  fake.AddFile(WIDE("C:\\src\\d\\f"));
  DWORD attributes = kUntouched;
  ASSERT_EQ(CallWriteEntry(WIDE("C:\\src"), WIDE(""), WIDE("d\\f"), attributes), S_OK);
  ASSERT_EQ(fake.opens().size(), 1u);
  const OpenCall& open = fake.opens()[0];
  EXPECT_EQ(Narrow(open.path), "C:\\src\\d\\f");
  // Access and flags each carry one bit more than the opens of named streams tested further down:
  // 0x81000000 against 0x80000000 here, and 0x02200000 against 0x02000000 for the flags. The entry
  // and its streams therefore cannot share one set of open arguments.
  EXPECT_EQ(open.access, 0x81000000u);
  EXPECT_EQ(open.share, 1u);
  EXPECT_EQ(open.disposition, 3u);
  EXPECT_EQ(open.flags, 0x02200000u);
  EXPECT_TRUE(open.nullSecurityAttributes);
  EXPECT_TRUE(open.nullTemplate);
}

// One row of the path table. openedAs serves twice: it is the key under which the scripted file is
// added and the path WriteEntry is expected to open, so a wrongly joined source path finds no such
// file.
struct PathCase {
  const char* name;
  const WCHAR* imageRoot;
  const WCHAR* relativePath;
  const char* openedAs;
  const char* imagePath;
  const char* streamPath;
};

// An empty relative path means the root itself: the source is opened with a trailing backslash,
// "C:\src\", while the image path is the image root with no separator added. With both parts empty
// the image path is empty and the stream's path is just ":s".
TEST_F(WriteEntryTest, SourceAndImagePathsOfRootAndChildEntries) {
  const PathCase cases[] = {
      {"root, empty image root", WIDE(""), WIDE(""), "C:\\src\\", "", ":s"},
      {"root under an image root", WIDE("in\\here"), WIDE(""), "C:\\src\\", "in\\here", "in\\here:s"},
      {"child, empty image root", WIDE(""), WIDE("a\\b"), "C:\\src\\a\\b", "a\\b", "a\\b:s"},
      {"child under an image root", WIDE("top"), WIDE("a\\b"), "C:\\src\\a\\b", "top\\a\\b",
       "top\\a\\b:s"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new platform for each row, so the counts of opens, entries and streams below start from
    // zero.
    ScriptedPlatform local;
    WideString opened;
    os::Utf8ToWide(c.openedAs, &opened);
    ScriptedFile& file = local.AddFile(opened);
    file.attributes = FILE_ATTRIBUTE_DIRECTORY;
    // The listed name is used in two forms. The source open appends it whole, giving
    // "C:\src\a\b:s:$DATA", while the image path drops the ":$DATA" type and becomes "a\b:s".
    file.streams = {{WIDE(":s:$DATA"), 1}};
    local.AddFile(opened + WIDE(":s:$DATA")).data = "z";
    DWORD attributes = kUntouched;
    ASSERT_EQ(CallWriteEntry(WIDE("C:\\src"), c.imageRoot, c.relativePath, attributes), S_OK);
    ASSERT_EQ(local.opens().size(), 2u);
    EXPECT_EQ(Narrow(local.opens()[0].path), c.openedAs);
    EXPECT_EQ(Narrow(local.opens()[1].path), std::string(c.openedAs) + ":s:$DATA");
    ASSERT_EQ(local.entries().size(), 1u);
    EXPECT_EQ(Narrow(local.entries()[0].path), c.imagePath);
    // Index 0 is the stream that came with the entry itself, and named streams follow from index
    // 1. The other tests index the list in the same way.
    ASSERT_EQ(local.streams().size(), 2u);
    EXPECT_EQ(Narrow(local.streams()[1]->path), c.streamPath);
    EXPECT_EQ(local.streams()[1]->data, "z");
  }
}

TEST_F(WriteEntryTest, DirectoryRecordsSizeZeroAndCopiesNoDataButItsNamedStreams) {
  ScriptedFile& dir = fake.AddFile(WIDE("r\\d"));
  dir.attributes = FILE_ATTRIBUTE_DIRECTORY;
  // The directory reports a size and has bytes to read, so the test fails if either one leaks into
  // the image: the record must still say 0 and the entry's own stream must stay empty.
  dir.reportedSize = 4096;
  dir.data = std::string(4096, 'x');  // a directory that would read, were it read
  dir.streams = {{WIDE(":note:$DATA"), 3}};
  fake.AddFile(WIDE("r\\d:note:$DATA")).data = "abc";
  DWORD attributes = kUntouched;

  ASSERT_EQ(CallWriteEntry(WIDE("r"), WIDE(""), WIDE("d"), attributes), S_OK);

  EXPECT_EQ(attributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  ASSERT_EQ(fake.entries().size(), 1u);
  EXPECT_EQ(fake.entries()[0].record.FileSize, 0);
  ASSERT_EQ(fake.streams().size(), 2u);
  EXPECT_EQ(fake.streams()[0]->data, "") << "a directory's own data is never copied";
  EXPECT_EQ(Narrow(fake.streams()[1]->path), "d:note");
  // The declared size comes from the stream listing, and the data from reading the stream's own
  // file.
  EXPECT_EQ(fake.streams()[1]->declared, 3);
  EXPECT_EQ(fake.streams()[1]->data, "abc");
  ExpectEverythingReleased();
}

TEST_F(WriteEntryTest, EmptyFileIsCreatedWithoutReading) {
  fake.AddFile(WIDE("r\\empty"));
  DWORD attributes = kUntouched;
  ASSERT_EQ(CallWriteEntry(WIDE("r"), WIDE(""), WIDE("empty"), attributes), S_OK);
  ASSERT_EQ(fake.entries().size(), 1u);
  EXPECT_EQ(fake.entries()[0].record.FileSize, 0);
  // A size of 0 skips the copy altogether. A file with data takes at least two reads, one for the
  // bytes and one that finds the end.
  EXPECT_EQ(std::count(fake.trace().begin(), fake.trace().end(), "ReadFile"), 0);
  ExpectEverythingReleased();
}

// A link is stored from both sides: the reparse bytes go into the record, and the data of the link
// itself is copied as for any file. The single open shows that both come from the same handle.
TEST_F(WriteEntryTest, ReparsePointKeepsTheBytesTheQueryReturnedAndItsOwnData) {
  ScriptedFile& link = fake.AddFile(WIDE("r\\link"));
  link.attributes = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE;
  link.reparseData = Bytes({0x0C, 0, 0, 0xA0, 12, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  link.data = "own";
  DWORD attributes = kUntouched;

  ASSERT_EQ(CallWriteEntry(WIDE("r"), WIDE(""), WIDE("link"), attributes), S_OK);

  ASSERT_EQ(fake.reparseQueries().size(), 1u);
  // This is the buffer size offered to the query. The record must carry the 20 bytes that came
  // back, not the 16384 that were offered.
  EXPECT_EQ(fake.reparseQueries()[0], 16384u);
  ASSERT_EQ(fake.entries().size(), 1u);
  EXPECT_EQ(fake.entries()[0].reparseData, link.reparseData);
  EXPECT_EQ(fake.entries()[0].record.ReparseDataSize, 20u);
  EXPECT_EQ(fake.entries()[0].record.FileSize, 3);
  EXPECT_EQ(fake.streams()[0]->data, "own");
  EXPECT_EQ(fake.opens().size(), 1u) << "the target is never opened";
}

TEST_F(WriteEntryTest, OnlyNamedDataStreamsAreCreatedAndEachIsOpenedForReading) {
  ScriptedFile& file = fake.AddFile(WIDE("r\\f"));
  // Three of the seven names qualify: one, zero and two. The other four get no scripted file,
  // since they should never be opened.
  file.streams = {
      {WIDE(":one:$DATA"), 3},
      {WIDE(":zero:$DATA"), 0},
      {WIDE(":lower:$data"), 1},              // type compared case-sensitively
      {WIDE(":idx:$INDEX_ALLOCATION"), 4},    // not a data stream
      {WIDE(":nocolon"), 5},                  // no colon after the first unit
      {WIDE(":"), 6},                         // too short
      {WIDE(":two:$DATA"), 2},
  };
  fake.AddFile(WIDE("r\\f:one:$DATA")).data = "111";
  fake.AddFile(WIDE("r\\f:zero:$DATA"));
  fake.AddFile(WIDE("r\\f:two:$DATA")).data = "22";
  DWORD attributes = kUntouched;

  ASSERT_EQ(CallWriteEntry(WIDE("r"), WIDE("i"), WIDE("f"), attributes), S_OK);

  std::vector<std::string> created;
  // Starts at 1 to pass over the entry's own stream. Each string reads path=declared size:data, so
  // "i\f:zero=0:" is a stream that was created with size 0 and received nothing.
  for (size_t i = 1; i < fake.streams().size(); ++i) {
    const CreatedStream& s = *fake.streams()[i];
    created.push_back(Narrow(s.path) + "=" + std::to_string(s.declared) + ":" + s.data);
  }
  EXPECT_EQ(created, (std::vector<std::string>{"i\\f:one=3:111", "i\\f:zero=0:", "i\\f:two=2:22"}));
  // One open for the entry plus one for each of the three qualifying streams. The empty stream is
  // opened as well, even though it has no data to copy.
  ASSERT_EQ(fake.opens().size(), 4u);
  for (size_t i = 1; i < fake.opens().size(); ++i) {
    EXPECT_EQ(fake.opens()[i].access, 0x80000000u);
    EXPECT_EQ(fake.opens()[i].share, 1u);
    EXPECT_EQ(fake.opens()[i].disposition, 3u);
    EXPECT_EQ(fake.opens()[i].flags, 0x02000000u);
  }
  // The trace puts the byte count after the call's name, so this text would be a write of zero
  // bytes. Neither the empty file nor the empty stream may cause one.
  EXPECT_EQ(std::count(fake.trace().begin(), fake.trace().end(), "ZarnWriteStream 0"), 0);
  EXPECT_TRUE(reports.lines().empty()) << "passed-over streams are passed over without a word";
  ExpectEverythingReleased();
}

// Compares the whole trace, so an added, dropped or moved call fails it. Each copy reads until a
// read finds the end, hence the pattern read, write, read, close. The security descriptor and the
// entry's handle are held to the very end, since the named streams are handled while the entry is
// still open.
TEST_F(WriteEntryTest, StepsRunInOrderAndEachStreamIsClosedBeforeTheNext) {
  ScriptedFile& file = fake.AddFile(WIDE("r\\f"));
  file.attributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT;
  file.reparseData = Bytes({1, 0, 0, 0, 0, 0, 0, 0});
  file.data = "abc";
  // The listing starts with the file's unnamed data stream, which was already copied with the
  // entry. No open of it appears in the expected trace.
  file.streams = {{WIDE("::$DATA"), 3}, {WIDE(":a:$DATA"), 1}, {WIDE(":b:$DATA"), 1}};
  fake.AddFile(WIDE("r\\f:a:$DATA")).data = "A";
  fake.AddFile(WIDE("r\\f:b:$DATA")).data = "B";
  file.linuxMetadata = LinuxMetadata({{"user.a", {1, 2}}});
  DWORD attributes = kUntouched;

  ASSERT_EQ(CallWriteEntry(WIDE("r"), WIDE(""), WIDE("f"), attributes), S_OK);

  // The Linux metadata is asked for its size, then read, and goes to the
  // image once the entry's data is in.
  const std::vector<std::string> expected = {
      "CreateFileW r\\f", "GetFileSizeEx", "GetFileInformationByHandleEx", "DeviceIoControl",
      "GetSecurityInfo", "GetSecurityDescriptorLength", "NtQueryEaFile", "GetLinuxMetadata",
      "GetLinuxMetadata", "ZarnCreateFile f", "ReadFile", "ZarnWriteStream 3", "ReadFile",
      "ZarnCloseStream", "ZarnSetLinuxMetadata f", "NtQueryInformationFile",
      "CreateFileW r\\f:a:$DATA", "ZarnCreateAlternateStream f:a", "ReadFile",
      "ZarnWriteStream 1", "ReadFile", "ZarnCloseStream", "CloseHandle",
      "CreateFileW r\\f:b:$DATA", "ZarnCreateAlternateStream f:b", "ReadFile",
      "ZarnWriteStream 1", "ReadFile", "ZarnCloseStream", "CloseHandle",
      "LocalFree", "CloseHandle"};
  EXPECT_EQ(fake.trace(), expected);
  ASSERT_EQ(fake.entries().size(), 1u);
  EXPECT_EQ(fake.entries()[0].linuxMetadata, file.linuxMetadata);
  ExpectEverythingReleased();
}

// An entry without Linux metadata (every one on Windows) gives the image none.
TEST_F(WriteEntryTest, EntryWithoutLinuxMetadataGivesTheImageNone) {
  fake.AddFile(WIDE("r\\f")).data = "abc";
  DWORD attributes = kUntouched;
  ASSERT_EQ(CallWriteEntry(WIDE("r"), WIDE(""), WIDE("f"), attributes), S_OK);
  // One call, not two: the question about the size already answers that there is nothing, so no
  // read follows and nothing is set in the image.
  EXPECT_EQ(std::count(fake.trace().begin(), fake.trace().end(), "GetLinuxMetadata"), 1);
  EXPECT_EQ(std::count(fake.trace().begin(), fake.trace().end(), "ZarnSetLinuxMetadata f"), 0);
  ExpectEverythingReleased();
}

// Linux metadata the image cannot keep fails the entry, and the report names
// the attribute with which it passes the limit.
TEST_F(WriteEntryTest, LinuxMetadataPastTheLimitNamesTheAttribute) {
  // Each attribute takes 8 + 12 + 65536 = 65556 bytes. With the 24-byte header, 255 of them make
  // 16716804 bytes, under the 16777216 of 16 MiB, and 256 make 16782360, over it. Counting starts
  // at v000, so the 256th is v255.
  std::vector<layout::LinuxAttribute> attributes;
  for (int i = 0; i < 300; ++i) {
    char name[32];
    // Three digits keep every name at 12 characters, which the size sum depends on.
    std::snprintf(name, sizeof name, "trusted.v%03d", i);
    attributes.push_back({name, std::vector<uint8_t>(65536, 'v')});
  }
  fake.AddFile(WIDE("r\\f")).linuxMetadata = LinuxMetadata(attributes);
  // The store refuses it as the real one does.
  store::testing::ScopedCall<&store::Calls::ZarnSetLinuxMetadata> refuse(
      [](ZarnImageHandle, const WCHAR*, const void*, uint32_t size) -> HRESULT {
        // The store sees only a total size and gives back only a code, so the attribute's name in
        // the report has to be worked out from the metadata by the capture code. For another
        // refusal, such as 0x80070070 in the failure table, the report carries no name.
        return size > ZARNFS_MAX_LINUX_METADATA ? HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE) : S_OK;
      });
  DWORD out = kUntouched;
  EXPECT_EQ(CallWriteEntry(WIDE("r"), WIDE(""), WIDE("f"), out), HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE));
  // 24 + 255 * (8 + 12 + 65536) bytes pass 16 MiB; the 256th does not fit.
  EXPECT_EQ(reports.messages(), std::vector<std::string>{"ZarnSetLinuxMetadata failed for attribute trusted.v255"});
  // The entry was already created and its data copied by this point, yet the caller's attributes
  // stay unset, because they are handed out on success alone.
  EXPECT_EQ(out, kUntouched);
  ExpectEverythingReleased();
}

// ---- Failures ----

struct FailureCase {
  const char* name;
  // Which call fails, on which use counted from 1, and the raw code it gives: a Win32 error, an
  // NTSTATUS or an HRESULT, depending on the call.
  ScriptedFault fault;
  HRESULT expected;
  std::vector<std::string> messages;  // the chain of reports, in order
  // A creating call that itself fails adds nothing. A failed "stream create" therefore leaves one
  // entry and one stream, while a failed "stream read" comes after the creation and leaves two
  // streams.
  size_t entriesCreated;
  size_t streamsCreated;  // image streams: the entry's and the named ones
};

// The calls that only give back what was taken.
bool IsRelease(const std::string& call) {
  return call == "CloseHandle" || call == "LocalFree" || call == "ZarnCloseStream";
}

// A reparse point with data, EAs and two named streams: every step runs.
void AddFullEntry(ScriptedPlatform& fake) {
  // The table's use counts depend on this content. ReadFile 1 gets "hello", 2 finds its end and 3
  // is the first read of stream s; CreateFileW 1, 2 and 3 are the entry, s and t. Adding or
  // emptying data or streams here moves those numbers, and the rows would then fail at other
  // steps.
  ScriptedFile& file = fake.AddFile(WIDE("r\\f"));
  file.attributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT;
  file.reparseData = Bytes({1, 0, 0, 0, 0, 0, 0, 0});
  file.data = "hello";
  file.eaChain = kEaChain;
  file.streams = {{WIDE("::$DATA"), 5}, {WIDE(":s:$DATA"), 2}, {WIDE(":t:$DATA"), 2}};
  fake.AddFile(WIDE("r\\f:s:$DATA")).data = "xy";
  fake.AddFile(WIDE("r\\f:t:$DATA")).data = "zw";
  file.linuxMetadata = LinuxMetadata({{"security.capability", {1, 2, 3}}});
}

// The first three counts catch what was never given back. The last catches the opposite, such as a
// second release, which would leave the other counts at 0.
void ExpectReleased(const ScriptedPlatform& fake) {
  EXPECT_EQ(fake.openHandles(), 0) << "file handles left open";
  EXPECT_EQ(fake.liveDescriptors(), 0) << "security descriptors not freed";
  EXPECT_EQ(fake.openStreams(), 0) << "image streams not closed";
  EXPECT_EQ(fake.strayReleases(), 0) << "releases of things not held";
}

// After the call that failed, only releases: no later step is tried.
void ExpectNothingAfter(const std::vector<std::string>& trace, size_t failedAt) {
  for (size_t i = failedAt + 1; i < trace.size(); ++i) {
    EXPECT_TRUE(IsRelease(trace[i])) << "step tried after the failure: " << trace[i];
  }
}

// Gives the index of the nth call whose trace text starts with the prefix, or the trace's size
// when there are fewer. A prefix is needed because some entries carry an argument: "CreateFileW"
// with nth 2 finds "CreateFileW r\f:s:$DATA". The countdown moves only on a match.
size_t IndexOfCall(const std::vector<std::string>& trace, const std::string& prefix, int nth) {
  for (size_t i = 0; i < trace.size(); ++i) {
    if (trace[i].rfind(prefix, 0) == 0 && --nth == 0) return i;
  }
  return trace.size();
}

void WriteEntryTest::ExpectEverythingReleased() { ExpectReleased(fake); }

// A Win32 error comes back through HRESULT_FROM_WIN32, an NTSTATUS through StatusToResult, and an
// HRESULT unchanged. Messages are listed innermost first, so a failed read is reported by the copy
// and then by WriteEntry. The extended attribute query has no row, because its failure leaves as
// an exception and is tested on its own below.
TEST(WriteEntryFailureTest, EachFailingStepEndsTheEntryWithItsCodeAndMessage) {
  const FailureCase cases[] = {
      {"entry open", {ScriptedCall::CreateFileW, 1, ERROR_ACCESS_DENIED}, HRESULT_FROM_WIN32(5),
       {"CreateFile failed"}, 0, 0},
      {"size", {ScriptedCall::GetFileSizeEx, 1, ERROR_READ_FAULT}, HRESULT_FROM_WIN32(30),
       {"GetFileSizeEx failed"}, 0, 0},
      {"basic information", {ScriptedCall::GetFileInformationByHandleEx, 1, ERROR_NOT_SUPPORTED},
       HRESULT_FROM_WIN32(50), {"GetFileInformationByHandleEx failed"}, 0, 0},
      {"reparse query", {ScriptedCall::DeviceIoControl, 1, ERROR_INVALID_REPARSE_DATA},
       HRESULT_FROM_WIN32(4392), {"FSCTL_GET_REPARSE_POINT failed"}, 0, 0},
      {"security query", {ScriptedCall::GetSecurityInfo, 1, ERROR_PRIVILEGE_NOT_HELD},
       HRESULT_FROM_WIN32(1314), {"GetSecurityInfo failed"}, 0, 0},
      {"Linux metadata size", {ScriptedCall::GetLinuxMetadata, 1, ERROR_ACCESS_DENIED},
       HRESULT_FROM_WIN32(5), {"GetLinuxMetadata failed"}, 0, 0},
      {"Linux metadata read", {ScriptedCall::GetLinuxMetadata, 2, ERROR_INVALID_DATA},
       HRESULT_FROM_WIN32(13), {"GetLinuxMetadata failed"}, 0, 0},
      {"image create", {ScriptedCall::ZarnCreateFile, 1, 0x80070070u},
       static_cast<HRESULT>(0x80070070u), {"ZarnCreateFile failed"}, 0, 0},
      {"data read", {ScriptedCall::ReadFile, 1, ERROR_READ_FAULT}, HRESULT_FROM_WIN32(30),
       {"ReadFile failed", "CopyFileToWriter failed"}, 1, 1},
      {"data write", {ScriptedCall::ZarnWriteStream, 1, 0x80070070u},
       static_cast<HRESULT>(0x80070070u), {"ZarnWriteStream failed", "CopyFileToWriter failed"},
       1, 1},
      {"Linux metadata into the image", {ScriptedCall::ZarnSetLinuxMetadata, 1, 0x80070070u},
       static_cast<HRESULT>(0x80070070u), {"ZarnSetLinuxMetadata failed"}, 1, 1},
      {"stream listing", {ScriptedCall::NtQueryInformationFile, 1, 0xC0000022u},
       pelorin::StatusToResult(STATUS_ACCESS_DENIED),
       {"NtQueryInfo for FileStreamInformation failed", "GetAlternateDataStreams failed"}, 1, 1},
      {"stream open", {ScriptedCall::CreateFileW, 2, ERROR_SHARING_VIOLATION},
       HRESULT_FROM_WIN32(32), {"CreateFile failed"}, 1, 1},
      {"stream create", {ScriptedCall::ZarnCreateAlternateStream, 1, 0x80070050u},
       static_cast<HRESULT>(0x80070050u), {"ZarnCreateAlternateStream failed"}, 1, 1},
      {"stream read", {ScriptedCall::ReadFile, 3, ERROR_READ_FAULT}, HRESULT_FROM_WIN32(30),
       {"ReadFile failed", "CopyFileToWriter failed"}, 1, 2},
      {"stream write", {ScriptedCall::ZarnWriteStream, 2, 0x8007001Du},
       static_cast<HRESULT>(0x8007001Du), {"ZarnWriteStream failed", "CopyFileToWriter failed"},
       1, 2},
      {"second stream open", {ScriptedCall::CreateFileW, 3, ERROR_ACCESS_DENIED},
       HRESULT_FROM_WIN32(5), {"CreateFile failed"}, 1, 2},
  };
  ScopedExceptionHook exceptionHook;
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPlatform fake;
    ReportCapture reports;
    AddFullEntry(fake);
    // Armed after the files are in place and before the call, so the uses are counted within
    // WriteEntry alone.
    fake.Arm(c.fault);
    DWORD attributes = kUntouched;

    EXPECT_EQ(CallWriteEntry(WIDE("r"), WIDE(""), WIDE("f"), attributes), c.expected);

    EXPECT_EQ(attributes, kUntouched);
    EXPECT_EQ(reports.messages(), c.messages);
    ASSERT_FALSE(reports.lines().empty());
    // Takes the last report because that one is WriteEntry's own; an earlier line in a chain comes
    // from a helper and names another caller.
    EXPECT_TRUE(IsInside(reports.callerOf(reports.lines().size() - 1),
                         reinterpret_cast<const void*>(&CallWriteEntry)))
        << "WriteEntry's report names where WriteEntry returns to: " << reports.lines().back();
    EXPECT_EQ(fake.entries().size(), c.entriesCreated);
    EXPECT_EQ(fake.streams().size(), c.streamsCreated);
    ExpectReleased(fake);
    const size_t failedAt = IndexOfCall(fake.trace(), CallName(c.fault.call), c.fault.onCall);
    // If the armed call was never reached, the index equals the trace's size, and the check below
    // would pass over an empty range without testing anything.
    ASSERT_LT(failedAt, fake.trace().size());
    ExpectNothingAfter(fake.trace(), failedAt);
  }
}

// A null handle is as invalid as INVALID_HANDLE_VALUE, for the entry and for
// a named stream.
HANDLE(WINAPI* g_forwardOpen)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
// Counted from 1. The counter is raised before it is compared, so 0 matches no open.
int g_nullOnOpen = 0;
int g_opens = 0;

// Stands in for CreateFileW as a plain function pointer, which cannot carry state, so the chosen
// open, the counter and the call to pass on to are globals. Each run has to set all three before
// WriteEntry starts.
HANDLE WINAPI OpenGivingNull(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                             DWORD disposition, DWORD flags, HANDLE templateFile) {
  if (++g_opens == g_nullOnOpen) {
    // The error must be set before null is returned, since the expected result,
    // HRESULT_FROM_WIN32(5), is made from it.
    os::SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return g_forwardOpen(name, access, share, sa, disposition, flags, templateFile);
}

TEST(WriteEntryFailureTest, NullHandleCountsAsAFailedOpen) {
  // With AddFullEntry's file, open 1 is the entry and open 2 is its first named stream.
  for (int nullOn : {1, 2}) {
    SCOPED_TRACE(nullOn == 1 ? "entry" : "named stream");
    ScriptedPlatform fake;
    ReportCapture reports;
    AddFullEntry(fake);
    // Installed after the platform, so previous() is the platform's own open and the other opens
    // still reach it. Being declared later, it is also removed first, which puts the calls back in
    // the right order.
    os::testing::ScopedCall<&os::Calls::CreateFileW> open(&OpenGivingNull);
    g_forwardOpen = open.previous();
    g_nullOnOpen = nullOn;
    g_opens = 0;
    DWORD attributes = kUntouched;
    EXPECT_EQ(CallWriteEntry(WIDE("r"), WIDE(""), WIDE("f"), attributes), HRESULT_FROM_WIN32(5));
    EXPECT_EQ(attributes, kUntouched);
    EXPECT_EQ(reports.messages(), std::vector<std::string>{"CreateFile failed"});
    // The null handle must not be closed either, as that would be a release of something not held.
    ExpectReleased(fake);
  }
}

// Here the error passes through WriteEntry as an exception, so the descriptor and the handle are
// given back while the stack unwinds, not on a return path. The query runs before the image entry
// is created, hence no entries.
TEST(WriteEntryFailureTest, FailedExtendedAttributeQueryLeavesAsResultExceptionAfterReleasing) {
  ScopedExceptionHook exceptionHook;
  ScriptedPlatform fake;
  ReportCapture reports;
  AddFullEntry(fake);
  fake.Arm({ScriptedCall::NtQueryEaFile, 1, static_cast<uint32_t>(STATUS_ACCESS_DENIED)});
  DWORD attributes = kUntouched;
  // Without this flag the test would pass when WriteEntry simply returned, because the checks in
  // the handler would never run.
  bool thrown = false;
  try {
    CallWriteEntry(WIDE("r"), WIDE(""), WIDE("f"), attributes);
  } catch (const pelorin::ResultException& e) {
    thrown = true;
    // The exception keeps the original status next to the HRESULT made from it, so a handler can
    // still tell which NTSTATUS it was.
    EXPECT_EQ(e.failure().ntStatus, STATUS_ACCESS_DENIED);
    EXPECT_EQ(e.code(), pelorin::StatusToResult(STATUS_ACCESS_DENIED));
  }
  EXPECT_TRUE(thrown);
  EXPECT_EQ(attributes, kUntouched);
  EXPECT_EQ(reports.messages(), std::vector<std::string>{"NtQueryEa Failed"});
  EXPECT_TRUE(fake.entries().empty());
  ExpectReleased(fake);
}

}  // namespace
}  // namespace capture_test
