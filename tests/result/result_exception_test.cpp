/*
 * Checks that a ResultException owns what it carries. It copies the record's texts into one heap
 * block, and what() makes its narrow text in a second block on first use. Copies of the exception
 * share both blocks by reference count, and the last one frees them. The tests watch this by
 * replacing HeapAlloc and HeapFree for a scope with functions that fail or count, steered by
 * globals that each test sets before use.
 */
#include "result/result_exception.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/seam.h"
#include "platform/testing/seam_override.h"
#include "platform/wide.h"
#include "result/failure_line.h"
#include "result/hooks.h"
#include "result/report.h"
#include "tests/result/captured_reports.h"

namespace pelorin {
namespace {

using testing::ScopedHook;
using testing::Utf8;

// A record whose texts live in buffers that the test destroys afterwards.
struct FrameTexts {
  WideString message = WIDE("WriteEntry Failed C:\\tree\\file");
  std::string fileName = "entry_writer.cpp";
  std::string moduleName = "PELORIN.DLL";
  std::string functionName = "WriteEntry";

  // The record borrows its text pointers from this object, so it is good only while the object
  // lives and its strings stay unchanged. The fields not set here, such as codeText and
  // callContext, are null.
  FailureRecord Record() const {
    FailureRecord record{};
    record.kind = FailureKind::Exception;
    record.hr = static_cast<HRESULT>(0x80070005);
    record.ntStatus = static_cast<NTSTATUS>(0xC0070005);
    record.sequence = 4;
    record.message = message.c_str();
    record.threadId = 77;
    record.fileName = fileName.c_str();
    record.line = 310;
    record.kindCount = 2;
    record.moduleName = moduleName.c_str();
    record.functionName = functionName.c_str();
    // Made-up addresses: they are only stored, compared and printed, never followed.
    record.returnAddress = reinterpret_cast<void*>(0x1000);
    record.callerAddress = reinterpret_cast<void*>(0x2000);
    return record;
  }
};

TEST(ResultExceptionTest, OwnsCopiesOfEveryText) {
  // Held by pointer so that the test can free the texts while the exception lives on.
  auto texts = std::make_unique<FrameTexts>();
  FailureRecord record = texts->Record();
  ResultException exception(record);
  // Overwrite and free the frame's texts.
  texts->message.assign(texts->message.size(), u'#');
  // Assigning the same length lets the string reuse its memory, so the marks land where the
  // record's pointer still points. A borrowed pointer would then show '#'.
  texts->fileName.assign(texts->fileName.size(), '#');
  texts.reset();

  const FailureRecord& kept = exception.failure();
  EXPECT_EQ(Utf8(kept.message), "WriteEntry Failed C:\\tree\\file");
  EXPECT_STREQ(kept.fileName, "entry_writer.cpp");
  EXPECT_STREQ(kept.moduleName, "PELORIN.DLL");
  EXPECT_STREQ(kept.functionName, "WriteEntry");
  EXPECT_EQ(kept.codeText, nullptr);
  EXPECT_EQ(kept.callContext, nullptr);
  EXPECT_EQ(kept.line, 310u);
  EXPECT_EQ(kept.sequence, 4);
  EXPECT_EQ(kept.kindCount, 2);
  EXPECT_EQ(kept.threadId, 77u);
  EXPECT_EQ(kept.returnAddress, reinterpret_cast<void*>(0x1000));
  EXPECT_EQ(kept.callerAddress, reinterpret_cast<void*>(0x2000));
  EXPECT_EQ(static_cast<uint32_t>(exception.code()), 0x80070005u);
}

TEST(ResultExceptionTest, EmptyTextsBecomeNull) {
  FailureRecord record{};
  record.hr = static_cast<HRESULT>(0x80004005);
  const WCHAR empty[] = {0};
  record.message = empty;
  record.fileName = "";
  ResultException exception(record);
  // An empty text is kept as null, so a null test is enough to tell that a text is absent.
  EXPECT_EQ(exception.failure().message, nullptr);
  EXPECT_EQ(exception.failure().fileName, nullptr);
}

int g_heapFrees = 0;
// Counts the call and then passes it on to the default, so the memory is really freed.
BOOL WINAPI CountHeapFree(HANDLE heap, DWORD flags, LPVOID block) {
  ++g_heapFrees;
  return os::testing::DefaultCall<&os::Calls::HeapFree>()(heap, flags, block);
}

TEST(ResultExceptionTest, CopyOutlivesTheOriginalAndSharesItsTexts) {
  os::testing::ScopedCall<&os::Calls::HeapFree> countFrees(&CountHeapFree);
  g_heapFrees = 0;
  FrameTexts texts;
  auto original = std::make_unique<ResultException>(texts.Record());
  // Called before the copy is made, so that both blocks exist and the copy has both to share.
  const char* firstWhat = original->what();
  ResultException copy(*original);
  EXPECT_EQ(copy.failure().message, original->failure().message) << "the text block is shared";
  EXPECT_EQ(copy.failure().fileName, original->failure().fileName);
  EXPECT_EQ(copy.what(), firstWhat) << "the what text is shared";
  // A copy of the characters, so that the check after the reset compares contents and does not
  // lean on the pointer whose lifetime is being tested.
  std::string whatText = firstWhat;

  original.reset();
  EXPECT_EQ(g_heapFrees, 0) << "the copy still holds both blocks";
  EXPECT_EQ(Utf8(copy.failure().message), "WriteEntry Failed C:\\tree\\file");
  EXPECT_EQ(copy.what(), whatText);
  {
    // A copy of the copy: its end must lower the count without freeing anything.
    ResultException last = copy;
  }
  EXPECT_EQ(g_heapFrees, 0);
}

TEST(ResultExceptionTest, LastCopyFreesBothBlocks) {
  os::testing::ScopedCall<&os::Calls::HeapFree> countFrees(&CountHeapFree);
  g_heapFrees = 0;
  FrameTexts texts;
  {
    ResultException first(texts.Record());
    first.what();
    ResultException second(first);
    ResultException third(texts.Record());
    third = second;  // gives up its own block, shares first's
    EXPECT_EQ(g_heapFrees, 1);
  }
  // Three blocks in all: the text block that third gave up on assignment, and the text block and
  // what block made for first, each freed once although three objects shared them.
  EXPECT_EQ(g_heapFrees, 3);
}

TEST(ResultExceptionTest, WhatIsMadeOnceAndIsTheNarrowLine) {
  FrameTexts texts;
  ResultException exception(texts.Record());
  const char* first = exception.what();
  const char* second = exception.what();
  EXPECT_EQ(first, second);
  WCHAR line[kFailureLineCapacity];
  // The line shows the id of the thread that formats it, so this call and what() must run on the
  // same thread for the texts to agree.
  FormatFailureLine(line, kFailureLineCapacity, exception.failure());
  EXPECT_STREQ(first, Utf8(line).c_str());
  EXPECT_NE(std::strstr(first, "entry_writer.cpp(310)\\PELORIN.DLL!0000000000001000: "), nullptr)
      << first;
  EXPECT_NE(std::strstr(first, "Msg:[WriteEntry Failed C:\\tree\\file] [WriteEntry]\n"), nullptr)
      << first;
}

TEST(ResultExceptionTest, WhatIsCutTo1023Bytes) {
  WideString longMessage(1500, u'm');
  // The FrameTexts object is gone after this statement, so all four of its text pointers must be
  // replaced before the record is read.
  FailureRecord record = FrameTexts().Record();
  record.message = longMessage.c_str();
  record.moduleName = nullptr;
  record.fileName = nullptr;
  record.functionName = nullptr;
  ResultException exception(record);
  // The message of 1500 units fits into the wide line, so the cut seen here is made by what(). The
  // text is ASCII there, one byte for each unit.
  EXPECT_EQ(std::strlen(exception.what()), 1023u);
}

int g_allocationsToFail = 0;
// Fails as many of the next calls as the counter says and then allocates normally again.
LPVOID WINAPI FailingHeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  if (g_allocationsToFail > 0) {
    --g_allocationsToFail;
    return nullptr;
  }
  return os::testing::DefaultCall<&os::Calls::HeapAlloc>()(heap, flags, bytes);
}

TEST(ResultExceptionTest, WithoutMemoryTheTextsAreDroppedNotBorrowed) {
  os::testing::ScopedCall<&os::Calls::HeapAlloc> failing(&FailingHeapAlloc);
  FrameTexts texts;
  // Set right before the constructor, so that the failure hits the block for the texts.
  g_allocationsToFail = 1;
  ResultException exception(texts.Record());
  // The pointers must become null, as the record's own would dangle once the frame is gone. Values
  // held in the record itself, such as the code, survive without memory.
  EXPECT_EQ(exception.failure().message, nullptr);
  EXPECT_EQ(exception.failure().fileName, nullptr);
  EXPECT_EQ(exception.failure().moduleName, nullptr);
  EXPECT_EQ(static_cast<uint32_t>(exception.code()), 0x80070005u);
  // Fails the block for the what text this time. what() then gives an empty string, not null, and
  // does not remember the failure.
  g_allocationsToFail = 1;
  EXPECT_STREQ(exception.what(), "") << "no block for the what text";
  // Made again once memory is back.
  EXPECT_NE(std::strstr(exception.what(), "Exception(2)"), nullptr) << exception.what();
}

TEST(ResultExceptionTest, ThrownFailureOutlivesTheReportingFrame) {
  ScopedHook<ResultExceptionRoutine> hook(ResultExceptionHook, &ThrowFailureAsException);
  auto report = [] {
    // The path ends with this frame while the exception is on its way to the handler, so the
    // message must hold a copy of it.
    WideString path = WIDE("C:\\src\\a.txt");
    RaiseIfStatusFailedFormatted(nullptr, 12, "ea_capture.cpp", static_cast<NTSTATUS>(0xC0000022),
                                 "NtQueryEaFile failed %ls", path.c_str());
  };
  try {
    report();
    FAIL() << "no exception";
  } catch (const ResultException& e) {
    EXPECT_EQ(Utf8(e.failure().message), "NtQueryEaFile failed C:\\src\\a.txt");
    EXPECT_STREQ(e.failure().fileName, "ea_capture.cpp");
    // Compares pointers, not characters: the second call has to return the text already made.
    EXPECT_EQ(e.what(), e.what());
    EXPECT_NE(std::strstr(e.what(), ": Exception("), nullptr) << e.what();
  }
}

// A new block counts its one handle, and copying a handle shares the data and adds one.
TEST(SharedTextBlockTest, CountsItsReferences) {
  SharedTextBlock block = SharedTextBlock::Allocate(5);
  ASSERT_FALSE(block.empty());
  EXPECT_EQ(block.size(), 5u);
  EXPECT_EQ(block.referenceCount(), 1u);
  {
    SharedTextBlock shared = block;
    EXPECT_EQ(shared.data(), block.data());
    EXPECT_EQ(block.referenceCount(), 2u);
  }
  EXPECT_EQ(block.referenceCount(), 1u);
  // Gives up the last reference and leaves the handle empty, which reads as size 0 and null data.
  block.Release();
  EXPECT_TRUE(block.empty());
  EXPECT_EQ(block.size(), 0u);
  EXPECT_EQ(block.data(), nullptr);
}

}  // namespace
}  // namespace pelorin
