// The build export: privileges, create or extend, walk, commit and close.
#include <gtest/gtest.h>

#include <vector>

#include "image/exports.h"
#include "result/hooks.h"
#include "result/report.h"
#include "result/result_exception.h"
#include "tests/image/fake_tree.h"
#include "tests/image/report_sites.h"

namespace pelorin {
namespace {

using testing::FakeTree;
using testing::IsInside;
using testing::Narrow;
using testing::ReportSites;

// An arbitrary value that the tests only compare. The fake store hands it out, and commit and
// close label a call with another handle "(other)", so a mixed-up handle breaks the expected call
// string.
const ZarnImageHandle kImage = reinterpret_cast<ZarnImageHandle>(0x5150);

// What the build asked of the store and the platform, in order.
struct BuildRecord {
  std::vector<std::string> calls;
  std::vector<std::vector<ULONG>> privileges;
  std::vector<ULONG> privilegeFlags;
  std::string attributesQueried;
  std::string directory;
  bool hasExisting = false;
  std::string existing;
  std::string newName;
  // Answers by acquisition number: [0] for the first of a build, [1] for the second, counted from
  // the size of privileges.
  NTSTATUS privilegeStatus[2] = {STATUS_SUCCESS, STATUS_SUCCESS};
  // By default the image path does not exist, so the build creates a new image; a test sets
  // another value to make it extend.
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  HRESULT createResult = S_OK;
  HRESULT commitResult = S_OK;
};
// The fakes below are lambdas without captures, so they reach the running test's record through
// this pointer.
BuildRecord* g_record = nullptr;

// Runs the real build against a faked store and platform. Each fake logs its call in record and
// answers with what the test put there, so a test sets the answers, calls Build and then checks
// the order.
class ImageBuildTest : public ::testing::Test {
 protected:
  ImageBuildTest() {
    g_record = &record;
    ResultExceptionHook = &ThrowFailureAsException;
    // With this file the walk writes two entries: the root, whose relative path is empty, and
    // a.txt.
    tree.AddFile(WIDE("a.txt"));
  }
  ~ImageBuildTest() override {
    ResultExceptionHook = nullptr;
    g_record = nullptr;
  }

  HRESULT Build(const WideString& imagePath) {
    return CreateAndAddToZARNFile(imagePath, tree.root(), WideString());
  }
  // Joins the log into one string, such as "acquire;attributes;", so that one comparison checks
  // order, number and absence of calls.
  std::string Calls() const {
    std::string text;
    for (const auto& call : record.calls) {
      text += call + ";";
    }
    return text;
  }

  BuildRecord record;
  FakeTree tree{WIDE("C:\\src")};
  os::testing::ScopedCall<&os::Calls::RtlAcquirePrivilege> acquire{
      [](PULONG privileges, ULONG count, ULONG flags, PVOID* state) -> NTSTATUS {
        // Taken before the push below, so the first acquisition gets index 0.
        const size_t index = g_record->privileges.size();
        g_record->calls.push_back("acquire");
        g_record->privileges.emplace_back(privileges, privileges + count);
        g_record->privilegeFlags.push_back(flags);
        *state = nullptr;
        // Later acquisitions succeed, which lets one test run several builds on the same record.
        return index < 2 ? g_record->privilegeStatus[index] : STATUS_SUCCESS;
      }};
  os::testing::ScopedCall<&os::Calls::GetFileAttributesW> attributes{[](LPCWSTR path) -> DWORD {
    g_record->calls.push_back("attributes");
    g_record->attributesQueried = Narrow(path);
    return g_record->attributes;
  }};
  store::testing::ScopedCall<&store::Calls::ZarnCreateImage> create{
      [](const WCHAR* directory, const WCHAR* existing, const WCHAR* newName,
         ZarnImageHandle* image) -> HRESULT {
        g_record->calls.push_back("create");
        g_record->directory = Narrow(directory);
        // Kept apart from the name, because a null existing name is stored as an empty string
        // below.
        g_record->hasExisting = existing != nullptr;
        g_record->existing = existing ? Narrow(existing) : "";
        g_record->newName = Narrow(newName);
        // As a refused create yields no handle, the build has nothing to close in that case.
        if (SUCCEEDED(g_record->createResult)) {
          *image = kImage;
        }
        return g_record->createResult;
      }};
  store::testing::ScopedCall<&store::Calls::ZarnCommitImage> commit{[](ZarnImageHandle image) {
    g_record->calls.push_back(image == kImage ? "commit" : "commit(other)");
    return g_record->commitResult;
  }};
  store::testing::ScopedCall<&store::Calls::ZarnCloseImage> close{[](ZarnImageHandle image) -> HRESULT {
    g_record->calls.push_back(image == kImage ? "close" : "close(other)");
    return S_OK;
  }};
};

TEST_F(ImageBuildTest, MissingImageIsCreatedWithTwoPrivilegesAcquiredTwice) {
  EXPECT_EQ(Build(WIDE("C:\\work\\base.img")), S_OK);
  EXPECT_EQ(Calls(), "acquire;attributes;acquire;create;commit;close;");
  for (size_t i = 0; i < record.privileges.size(); ++i) {
    EXPECT_EQ(record.privileges[i], (std::vector<ULONG>{8, 17}));
    EXPECT_EQ(record.privilegeFlags[i], 2u);
  }
  EXPECT_EQ(record.attributesQueried, "C:\\work\\base.img");
  EXPECT_EQ(record.directory, "C:\\work");
  EXPECT_FALSE(record.hasExisting);
  EXPECT_EQ(record.newName, "base.img");
  // The root and a.txt.
  EXPECT_EQ(tree.WrittenPaths().size(), 2u);
}

// Only INVALID_FILE_ATTRIBUTES counts as missing, so even 0 means an existing path. The record is
// not reset between rounds; the fields checked here are overwritten by each build. A drive root
// keeps its backslash as the directory, while C:\work\base.img gives C:\work.
TEST_F(ImageBuildTest, ExistingPathOfAnyKindIsExtendedUnderTheSameName) {
  for (DWORD existing : {DWORD{FILE_ATTRIBUTE_ARCHIVE}, DWORD{FILE_ATTRIBUTE_DIRECTORY}, DWORD{0}}) {
    record.attributes = existing;
    EXPECT_EQ(Build(WIDE("C:\\base.img")), S_OK) << existing;
    EXPECT_EQ(record.directory, "C:\\");
    EXPECT_TRUE(record.hasExisting);
    EXPECT_EQ(record.existing, "base.img");
    EXPECT_EQ(record.newName, "base.img");
  }
}

TEST_F(ImageBuildTest, BareFileNameLivesInTheCurrentDirectory) {
  EXPECT_EQ(Build(WIDE("base.img")), S_OK);
  EXPECT_EQ(record.directory, ".");
  EXPECT_EQ(record.newName, "base.img");
}

TEST_F(ImageBuildTest, RefusedBaseIsReturnedAndNothingIsWalked) {
  record.attributes = FILE_ATTRIBUTE_ARCHIVE;
  record.createResult = static_cast<HRESULT>(0x8007000B);
  EXPECT_EQ(Build(WIDE("C:\\work\\base.img")), static_cast<HRESULT>(0x8007000B));
  EXPECT_EQ(Calls(), "acquire;attributes;acquire;create;");
  EXPECT_TRUE(tree.WrittenPaths().empty());
}

TEST_F(ImageBuildTest, WalkFailingOnItsFirstEntryClosesWithoutCommit) {
  // The empty relative path is the root itself, the first entry written, so the report names
  // C:\src.
  tree.FailWriteAt(WideString(), E_ACCESSDENIED);
  EXPECT_EQ(Build(WIDE("C:\\work\\base.img")), E_ACCESSDENIED);
  EXPECT_EQ(Calls(), "acquire;attributes;acquire;create;close;");
  EXPECT_TRUE(tree.AnyLineContains("WriteEntry Failed C:\\src"));
}

// The close that follows succeeds, and its S_OK must not replace the commit's error.
TEST_F(ImageBuildTest, FailingCommitIsReturnedAndTheImageClosed) {
  record.commitResult = static_cast<HRESULT>(0x80070070);
  EXPECT_EQ(Build(WIDE("C:\\work\\base.img")), static_cast<HRESULT>(0x80070070));
  EXPECT_EQ(Calls(), "acquire;attributes;acquire;create;commit;close;");
}

// 1 and 0x7FFF are positive and pass SUCCEEDED, so the build goes on to the end, but neither may
// leak out: callers that test the result against 0 would take it for a failure.
TEST_F(ImageBuildTest, PositiveSuccessCodesOfTheStoreGiveExactlyZero) {
  record.createResult = 1;
  record.commitResult = 0x7FFF;
  EXPECT_EQ(Build(WIDE("C:\\work\\base.img")), 0);
}

TEST_F(ImageBuildTest, FirstPrivilegeFailureEndsTheBuildBeforeAnything) {
  record.privilegeStatus[0] = static_cast<NTSTATUS>(0xC0000061);  // STATUS_PRIVILEGE_NOT_HELD
  EXPECT_EQ(Build(WIDE("C:\\work\\base.img")), StatusToResult(static_cast<NTSTATUS>(0xC0000061)));
  EXPECT_EQ(Calls(), "acquire;");
}

// The second acquisition comes after the attribute query and before the create, so no image is
// open and no close is expected.
TEST_F(ImageBuildTest, SecondPrivilegeFailureCreatesNothing) {
  record.privilegeStatus[1] = static_cast<NTSTATUS>(0xC0000022);
  EXPECT_EQ(Build(WIDE("C:\\work\\base.img")), StatusToResult(static_cast<NTSTATUS>(0xC0000022)));
  EXPECT_EQ(Calls(), "acquire;attributes;acquire;");
}

// Not inlined, so the address that the build returns to lies inside it.
[[gnu::noinline]] HRESULT CallBuild(const WideString& imagePath, const WideString& sourceRoot) {
  const HRESULT hr = CreateAndAddToZARNFile(imagePath, sourceRoot, WideString());
  // Keeps the call above from becoming a tail call, which would leave no return address inside
  // this function.
  TEST_SUPPORT_NO_TAIL_CALL();
  return hr;
}

// The first acquisition reports from the build itself, the second from the
// step that creates the image: different lines and different callers.
TEST_F(ImageBuildTest, EachPrivilegeAcquisitionReportsFromItsOwnSite) {
  const auto denied = static_cast<NTSTATUS>(0xC0000061);  // STATUS_PRIVILEGE_NOT_HELD
  ReportSites reports;
  record.privilegeStatus[0] = denied;
  EXPECT_EQ(CallBuild(WIDE("C:\\work\\base.img"), tree.root()), StatusToResult(denied));
  // Clears the first denial and restarts the count at 0. Without it the next build's first
  // acquisition would get index 1 and be denied at the wrong site.
  record = BuildRecord{};
  record.privilegeStatus[1] = denied;
  EXPECT_EQ(CallBuild(WIDE("C:\\work\\base.img"), tree.root()), StatusToResult(denied));

  ASSERT_EQ(reports.sites().size(), 2u);
  const testing::ReportSite& first = reports.sites()[0];
  const testing::ReportSite& second = reports.sites()[1];
  const auto* callBuild = reinterpret_cast<const void*>(&CallBuild);
  const auto* build = reinterpret_cast<const void*>(&CreateAndAddToZARNFile);
  for (const testing::ReportSite* site : {&first, &second}) {
    EXPECT_EQ(site->fileName, "image_build.cpp");
    EXPECT_EQ(site->hr, StatusToResult(denied));
  }
  EXPECT_NE(first.line, second.line);
  EXPECT_TRUE(IsInside(first.callerAddress, callBuild))
      << "the first acquisition names the build's caller: " << first.callerAddress;
  EXPECT_TRUE(IsInside(second.callerAddress, build, 8192))
      << "the second acquisition names the build: " << second.callerAddress;
  // The range allowed for the build is wide, so this also rules out an address in its caller.
  EXPECT_FALSE(IsInside(second.callerAddress, callBuild));
}

// The path is taken apart only after the first acquisition, so one acquire is logged and the
// attributes are never asked for.
TEST_F(ImageBuildTest, EmptyImagePathLeavesAsAnExceptionAfterThePrivileges) {
  EXPECT_THROW(Build(WideString()), ResultException);
  EXPECT_EQ(Calls(), "acquire;");
}

// The root is already written when a.txt throws, so the walk is under way. The exception arrives
// with its own type, the image is closed without a commit, and no platform handle stays open.
TEST_F(ImageBuildTest, ExceptionFromTheWalkLeavesAfterTheImageIsClosed) {
  tree.ThrowWriteAt(WIDE("a.txt"));
  EXPECT_THROW(Build(WIDE("C:\\work\\base.img")), std::bad_alloc);
  EXPECT_EQ(Calls(), "acquire;attributes;acquire;create;close;");
  EXPECT_EQ(tree.openHandles(), 0);
}

}  // namespace
}  // namespace pelorin
