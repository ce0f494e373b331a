// The module's own name, its heap allocations and the system routines found
// by name, with their fallbacks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/seam.h"
#include "platform/testing/seam_override.h"
#include "platform/wide.h"
#include "result/hooks.h"
#include "result/module_identity.h"
#include "result/system_routines.h"

namespace {

using os::testing::ScopedCall;

// Checks how a module finds its own file name, passes its heap blocks to the disown hook and calls
// system routines found by name. The cases replace single system calls for a scope; the
// replacements take their input from, and leave their results in, variables at file level, so a
// case sets the path or resets the counter before it relies on it. Failed calls are forced as
// well, to check that they end in false, null, zero or no effect.
const char* g_path;

// Follows the Windows rule: a path that fits is copied with its terminator and its length
// returned, while a longer one is cut to size - 1 characters and size is returned. With size 64, a
// length of 63 still fits and 64 does not. The size must not be 0.
DWORD WINAPI FakeModulePath(HMODULE, LPSTR buffer, DWORD size) {
  const size_t length = std::strlen(g_path);
  if (length < size) {
    std::memcpy(buffer, g_path, length + 1);
    return static_cast<DWORD>(length);
  }
  std::memcpy(buffer, g_path, size - 1);
  buffer[size - 1] = 0;
  return size;
}

struct NameCase {
  const char* path;
  // Counts the terminator too, so a capacity of 4 leaves room for "abc".
  size_t capacity;
  const char* name;
};

TEST(ModuleFileName, TheFileNameAfterTheLastBackslashCutToTheBuffer) {
  const std::string longName(70, 'n');
  // At 81 characters the path is longer than the caller's 64 bytes. Read straight into them, it
  // would be cut to 7 + 56 characters and give 56 n's; the 63 expected show that the name is cut
  // only after the whole path was read.
  const std::string longPath = "C:\\dir\\" + longName + ".dll";
  const std::string cut63 = longName.substr(0, 63);
  const NameCase cases[] = {
      {"C:\\Windows\\System32\\PELORIN.DLL", 64, "PELORIN.DLL"},
      {"PELORIN.DLL", 64, "PELORIN.DLL"},
      {"C:\\dir\\", 64, ""},
      {longPath.c_str(), 64, cut63.c_str()},
      {"C:\\a\\abcdef", 4, "abc"},
  };
  ScopedCall<&os::Calls::GetModuleFileNameA> fake(&FakeModulePath);
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.path);
    g_path = c.path;
    char buffer[64];
    // The filler makes a missing terminator visible, which a zeroed buffer would hide.
    std::memset(buffer, 'x', sizeof buffer);
    // The address of g_path merely stands for a place inside this program; the fake ignores the
    // module and answers with the text g_path points to.
    ASSERT_TRUE(pelorin::ModuleFileNameFromAddress(&g_path, buffer, c.capacity));
    EXPECT_STREQ(buffer, c.name);
  }
}

// The look-up has two steps, from address to module and from module to path, and each is made to
// fail in turn on the same buffer.
TEST(ModuleFileName, AFailedLookUpLeavesTheBufferUntouched) {
  char buffer[8] = "keep";
  {
    ScopedCall<&os::Calls::GetModuleHandleExW> fail([](DWORD, LPCWSTR, HMODULE*) -> BOOL {
      return FALSE;
    });
    EXPECT_FALSE(pelorin::ModuleFileNameFromAddress(&g_path, buffer, sizeof buffer));
  }
  {
    ScopedCall<&os::Calls::GetModuleFileNameA> fail([](HMODULE, LPSTR, DWORD) -> DWORD {
      return 0;
    });
    EXPECT_FALSE(pelorin::ModuleFileNameFromAddress(&g_path, buffer, sizeof buffer));
  }
  EXPECT_STREQ(buffer, "keep");
}

TEST(ModuleFileName, TheCurrentModuleIsThisTestProgram) {
  const char* name = pelorin::CurrentModuleName();
  ASSERT_NE(name, nullptr);
  // rfind with position 0 matches at the start only, so the name may go on with an extension.
  EXPECT_EQ(std::string(name).rfind("failure_state_test", 0), 0u) << name;
  // Compares pointers, not texts: a later call returns the same stored name.
  EXPECT_EQ(pelorin::CurrentModuleName(), name);
}

HANDLE g_disownedHeap;
void* g_disownedBlock;
int g_disownCalls;

TEST(FailureHeapAlloc, HandsEveryBlockToTheDisownHook) {
  pelorin::DisownAllocationHook = [](HANDLE heap, PVOID block) -> NTSTATUS {
    ++g_disownCalls;
    g_disownedHeap = heap;
    g_disownedBlock = block;
    return 0;
  };
  g_disownCalls = 0;
  void* block = pelorin::FailureHeapAlloc(HEAP_ZERO_MEMORY, 32);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(g_disownCalls, 1);
  EXPECT_EQ(g_disownedHeap, os::GetProcessHeap());
  EXPECT_EQ(g_disownedBlock, block);
  // The hook here just notes the block, so the block still has to be freed by the caller.
  os::HeapFree(os::GetProcessHeap(), 0, block);
  {
    ScopedCall<&os::Calls::HeapAlloc> refuse([](HANDLE, DWORD, SIZE_T) -> LPVOID {
      return nullptr;
    });
    // The result of the allocation goes to the hook unchecked, so a hook has to accept a null
    // block.
    EXPECT_EQ(pelorin::FailureHeapAlloc(0, 32), nullptr);
  }
  EXPECT_EQ(g_disownCalls, 2) << "called with the null block too";
  EXPECT_EQ(g_disownedBlock, nullptr);
  // No scope object restores this hook, and left in place it would be called by allocations in
  // later cases.
  pelorin::DisownAllocationHook = nullptr;
}

int g_lookups;
std::string g_lastLookup;

// Counts failed look-ups as well as successful ones. The name is copied as text, so a look-up by
// ordinal must not come through here.
FARPROC WINAPI CountingGetProcAddress(HMODULE module, LPCSTR name) {
  ++g_lookups;
  g_lastLookup = name;
  return os::testing::DefaultCall<&os::Calls::GetProcAddress>()(module, name);
}

TEST(SystemRoutines, AFoundRoutineIsLookedUpOnce) {
  // Made before the counting starts, so that this routine is already found whichever case ran
  // first.
  EXPECT_EQ(pelorin::NtStatusToWin32Error(STATUS_ACCESS_DENIED), 5u);
  ScopedCall<&os::Calls::GetProcAddress> count(&CountingGetProcAddress);
  g_lookups = 0;
  EXPECT_EQ(pelorin::NtStatusToWin32Error(STATUS_OBJECT_NAME_NOT_FOUND), 2u);
  EXPECT_FALSE(pelorin::IsDllShutdownInProgress());
  EXPECT_FALSE(pelorin::IsDllShutdownInProgress());
  // The count is 0 if an earlier case in this process already found the shutdown routine, and 1
  // otherwise.
  EXPECT_LE(g_lookups, 1) << "at most the first shutdown query looks up";
}

TEST(SystemRoutines, TheMissingDisownRoutineGivesZeroAndIsLookedUpAgain) {
  ScopedCall<&os::Calls::GetProcAddress> count(&CountingGetProcAddress);
  g_lookups = 0;
  EXPECT_EQ(pelorin::DisownHeapAllocation(os::GetProcessHeap(), nullptr), 0);
  EXPECT_EQ(pelorin::DisownHeapAllocation(os::GetProcessHeap(), nullptr), 0);
  // A routine that was not found is not remembered as missing, so two calls make two look-ups.
  EXPECT_EQ(g_lookups, 2);
  EXPECT_EQ(g_lastLookup, "RtlDisownModuleHeapAllocation");
}

TEST(SystemRoutines, TheTextOfAStatusComesFromNtdllsMessages) {
  WCHAR buffer[512];
  const DWORD length = pelorin::FormatNtStatusMessage(STATUS_ACCESS_DENIED, buffer, 512);
  // The same request made by hand: ntdll's message table, neutral language.
  WCHAR expected[512];
  const DWORD expectedLength = os::FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
      os::GetModuleHandleW(WIDE("ntdll.dll")), static_cast<DWORD>(STATUS_ACCESS_DENIED), 0x400,
      expected, 512, nullptr);
  ASSERT_EQ(length, expectedLength);
  EXPECT_EQ(WideStringView(buffer, length), WideStringView(expected, expectedLength));
#if !defined(_WIN32)
  // Wine's ntdll has no message table for statuses; the Linux layer has one.
  ASSERT_GT(length, 0u);
  const std::string text = os::NarrowForDisplay(WideStringView(buffer, length));
  EXPECT_NE(text.find("access"), std::string::npos) << text;
#endif
}

TEST(SystemRoutines, RaisingFailFastWithoutKernelbaseHasNoEffect) {
  ScopedCall<&os::Calls::GetModuleHandleW> none([](LPCWSTR) -> HMODULE { return nullptr; });
  EXCEPTION_RECORD record{};
  // Coming back from this call is the whole test, as a raised fail-fast would end the process.
  pelorin::RaiseFailFastThroughSystem(&record, nullptr, 0);
  SUCCEED();
}

TEST(SystemRoutines, RaisingFailFastWithoutTheRoutineHasNoEffect) {
  ScopedCall<&os::Calls::GetProcAddress> none([](HMODULE, LPCSTR) -> FARPROC { return nullptr; });
  EXCEPTION_RECORD record{};
  pelorin::RaiseFailFastThroughSystem(&record, nullptr, 0);
  SUCCEED();
}

#if !defined(_WIN32)
// The three parameters are the fail-fast code, the failure and the line. -2147418113 is 0x8000FFFF
// as a signed number; widened to 64 bits it gains high one bits, and the text shows just the low
// 32. The call runs in a child process, so the test program survives it.
TEST(SystemRoutinesDeathTest, RaisingFailFastEndsTheProcessWithTheRecordOnStderr) {
  EXPECT_DEATH(
      {
        EXCEPTION_RECORD record{};
        record.ExceptionCode = 0xC0000409;
        record.NumberParameters = 3;
        record.ExceptionInformation[0] = FAST_FAIL_FATAL_APP_EXIT;
        record.ExceptionInformation[1] = static_cast<ULONG_PTR>(int64_t{-2147418113});
        record.ExceptionInformation[2] = 120;
        pelorin::RaiseFailFastThroughSystem(&record, nullptr, 0);
      },
      "fail-fast: code 7, hr 0x8000FFFF, line 120");
}
#endif

}  // namespace
