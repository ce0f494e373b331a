// The two mounting exports and the split of the image path.
#include <gtest/gtest.h>

#include "image/exports.h"
#include "image/image_path.h"
#include "result/hooks.h"
#include "result/result_exception.h"
#include "tests/image/fake_tree.h"

namespace pelorin {
namespace {

using testing::Narrow;

struct SplitCase {
  const WCHAR* path;
  const char* directory;
  const char* fileName;
};

// ResultExceptionHook is global to the process. The destructor sets it back to null, so a throwing
// hook does not stay behind for tests that run later.
class WithResultExceptions : public ::testing::Test {
 protected:
  WithResultExceptions() { ResultExceptionHook = &ThrowFailureAsException; }
  ~WithResultExceptions() override { ResultExceptionHook = nullptr; }
};

using SplitImagePathTest = WithResultExceptions;

TEST_F(SplitImagePathTest, SplitsIntoDirectoryAndFileName) {
  // A file directly under a drive root keeps the backslash, because "C:" alone would mean the
  // current directory of that drive. A bare file name gets "." as its directory.
  const SplitCase cases[] = {
      {WIDE("C:\\work\\base.img"), "C:\\work", "base.img"},
      {WIDE("C:\\base.img"), "C:\\", "base.img"},
      {WIDE("base.img"), ".", "base.img"},
      {WIDE("work\\base.img"), "work", "base.img"},
      {WIDE("\\tmp\\images\\base.img"), "\\tmp\\images", "base.img"},
  };
  for (const SplitCase& c : cases) {
    const ImagePathParts parts = SplitImagePath(c.path);
    EXPECT_EQ(Narrow(parts.directory), c.directory) << Narrow(c.path);
    EXPECT_EQ(Narrow(parts.fileName), c.fileName) << Narrow(c.path);
  }
}

TEST_F(SplitImagePathTest, EmptyPathLeavesAsAResultException) {
  try {
    SplitImagePath(WideString());
    FAIL() << "no exception";
  } catch (const ResultException& e) {
    // Failure HRESULTs have the top bit set, so as signed numbers they are below zero.
    EXPECT_LT(e.code(), 0);
    EXPECT_EQ(e.failure().kind, FailureKind::Exception);
  }
}

TEST_F(SplitImagePathTest, TheRoutineSeesTheLengthWithoutTheTerminatorAndItsCodeIsRaised) {
  static size_t s_size = 0;
  // The lambda captures nothing, so the size it is given leaves through a static variable.
  os::testing::ScopedCall<&os::Calls::PathCchRemoveFileSpec> refuse(
      [](PWSTR, size_t size) -> HRESULT {
        s_size = size;
        return E_INVALIDARG;
      });
  try {
    SplitImagePath(WIDE("C:\\a\\b"));
    FAIL() << "no exception";
  } catch (const ResultException& e) {
    EXPECT_EQ(e.code(), E_INVALIDARG);
  }
  // C:\a\b is six characters; with its terminator it would be 7.
  EXPECT_EQ(s_size, 6u);
}

// What the store was asked to mount or dismount.
struct MountRecord {
  std::string directory;
  std::string fileName;
  // Starts at a value the test does not expect, so the 0 checked later can only have been written
  // by the mount call.
  uint32_t flags = 99;
  const GUID* volume = nullptr;
  HRESULT result = S_OK;
  int calls = 0;
};
// The store lambdas capture nothing and reach the current test's record through this pointer. It
// is set only while a MountTest exists, so the replaced calls must not run outside that time.
MountRecord* g_mount = nullptr;

class MountTest : public WithResultExceptions {
 protected:
  MountTest() { g_mount = &record; }
  ~MountTest() override { g_mount = nullptr; }

  MountRecord record;
  GUID volume{0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  store::testing::ScopedCall<&store::Calls::ZarnMountImage> mount{
      [](const WCHAR* directory, const WCHAR* fileName, uint32_t flags, const GUID* volume) {
        ++g_mount->calls;
        g_mount->directory = Narrow(directory);
        g_mount->fileName = Narrow(fileName);
        g_mount->flags = flags;
        g_mount->volume = volume;
        return g_mount->result;
      }};
  store::testing::ScopedCall<&store::Calls::ZarnDismountImage> dismount{[](const GUID* volume) {
    ++g_mount->calls;
    g_mount->volume = volume;
    return g_mount->result;
  }};
};

TEST_F(MountTest, MountPassesTheSplitPathNoFlagsAndTheCallersGuid) {
  EXPECT_EQ(MountZARN(WIDE("C:\\work\\base.img"), &volume), S_OK);
  EXPECT_EQ(record.directory, "C:\\work");
  EXPECT_EQ(record.fileName, "base.img");
  EXPECT_EQ(record.flags, 0u);
  // Compares addresses, not contents: the store must get the caller's own GUID pointer.
  EXPECT_EQ(record.volume, &volume);
}

TEST_F(MountTest, ResultsOfTheStoreComeBackAsFailuresOrExactlyZero) {
  // The first two codes are negative as HRESULTs and must come back unchanged. 1 and 0x12345 are
  // positive, so they count as success and must become exactly 0.
  const HRESULT cases[][2] = {
      {static_cast<HRESULT>(0x80070002), static_cast<HRESULT>(0x80070002)},
      {static_cast<HRESULT>(0x8007000B), static_cast<HRESULT>(0x8007000B)},
      {1, 0},
      {0x12345, 0},
  };
  for (const auto& c : cases) {
    record.result = c[0];
    EXPECT_EQ(MountZARN(WIDE("C:\\missing.img"), &volume), c[1]) << std::hex << c[0];
    EXPECT_EQ(UnmountZARN(&volume), c[1]) << std::hex << c[0];
    EXPECT_EQ(record.volume, &volume);
  }
}

TEST_F(MountTest, EmptyImagePathLeavesMountAsAnExceptionBeforeTheStore) {
  EXPECT_THROW(MountZARN(WideString(), &volume), ResultException);
  // The split throws before the store is called, so the counter stays at 0.
  EXPECT_EQ(record.calls, 0);
}

}  // namespace
}  // namespace pelorin
