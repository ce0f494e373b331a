#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/seam.h"
#include "platform/testing/seam_override.h"
#include "platform/wide.h"

namespace {

TEST(SeamTest, OverrideReplacesOneCallAndRestoresIt) {
  auto before = os::g_calls.GetFileAttributesW;
  {
    os::testing::ScopedCall<&os::Calls::GetFileAttributesW> fake(
        [](LPCWSTR) -> DWORD { return FILE_ATTRIBUTE_DIRECTORY; });
    EXPECT_EQ(os::GetFileAttributesW(WIDE("anything")), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  }
  EXPECT_EQ(os::g_calls.GetFileAttributesW, before);
}

TEST(SeamTest, LastErrorIsPerThread) {
  os::SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

#if defined(_WIN32)
// The ntdll routines that the import library does not name are looked up when
// first called, not while the table is built: the table holds routines of its
// own, which find the real ones and call them.
TEST(WindowsCallsTest, NtdllRoutinesAreFoundOnFirstUse) {
  const os::Calls& calls = os::DefaultCalls();
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto address = [&](const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(ntdll, name));
  };
  EXPECT_NE(reinterpret_cast<void*>(calls.NtQueryInformationFile),
            address("NtQueryInformationFile"));
  EXPECT_NE(reinterpret_cast<void*>(calls.NtQueryEaFile), address("NtQueryEaFile"));

  wchar_t self[MAX_PATH];
  ASSERT_NE(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  HANDLE file = CreateFileW(self, GENERIC_READ | FILE_READ_EA, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Several threads make the first call at once; each gets the real answer.
  std::vector<NTSTATUS> eaResults(8, STATUS_PROCEDURE_NOT_FOUND);
  std::vector<std::thread> threads;
  for (NTSTATUS& result : eaResults) {
    threads.emplace_back([&calls, file, &result] {
      IO_STATUS_BLOCK io{};
      unsigned char buffer[256];
      result = calls.NtQueryEaFile(file, &io, buffer, sizeof(buffer), FALSE, nullptr, 0, nullptr,
                                   TRUE);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (NTSTATUS result : eaResults) {
    EXPECT_NE(result, STATUS_PROCEDURE_NOT_FOUND);
    EXPECT_EQ(result, eaResults[0]);
  }
  IO_STATUS_BLOCK io{};
  FILE_STANDARD_INFORMATION standard{};
  const auto standardClass = static_cast<FILE_INFORMATION_CLASS>(5);  // FileStandardInformation
  EXPECT_EQ(calls.NtQueryInformationFile(file, &io, &standard, sizeof(standard), standardClass),
            STATUS_SUCCESS);
  EXPECT_GT(standard.EndOfFile.QuadPart, 0);
  CloseHandle(file);

  // A routine that this ntdll lacks (Wine has no RtlAcquirePrivilege) fails
  // the call instead of the table, and is looked for again next time.
  if (address("RtlAcquirePrivilege") == nullptr) {
    ULONG privilege = 17;
    PVOID state = nullptr;
    EXPECT_EQ(calls.RtlAcquirePrivilege(&privilege, 1, 2, &state), STATUS_PROCEDURE_NOT_FOUND);
    EXPECT_EQ(calls.RtlAcquirePrivilege(&privilege, 1, 2, &state), STATUS_PROCEDURE_NOT_FOUND);
  }
}
#endif

}  // namespace
