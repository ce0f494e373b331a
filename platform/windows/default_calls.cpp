// The default table on Windows: the system's own functions.
#include "platform/seam.h"

#include <atomic>

namespace os {
namespace {

// The __fastfail request: interrupt 0x29 with the code in ECX.
[[noreturn]] void FastFailThroughSystem(unsigned int code) {
  __asm__ __volatile__("int $0x29" : : "c"(code));
  __builtin_unreachable();
}

// Routines of ntdll that the import library does not name, found by name on
// their first call rather than when the library loads. Threads that race on
// the first call each store the same address. A routine that this ntdll lacks
// answers STATUS_PROCEDURE_NOT_FOUND and is looked for again on the next call.
constexpr char kRtlAcquirePrivilege[] = "RtlAcquirePrivilege";
constexpr char kNtQueryEaFile[] = "NtQueryEaFile";
constexpr char kNtQueryInformationFile[] = "NtQueryInformationFile";

template <const char* kName, class Routine>
struct FoundOnFirstUse;

template <const char* kName, class... Args>
struct FoundOnFirstUse<kName, NTSTATUS(NTAPI*)(Args...)> {
  using Routine = NTSTATUS(NTAPI*)(Args...);

  static NTSTATUS NTAPI Call(Args... args) {
    static constinit std::atomic<Routine> found{nullptr};
    Routine routine = found.load(std::memory_order_acquire);
    if (routine == nullptr) {
      HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
      routine = reinterpret_cast<Routine>(reinterpret_cast<void*>(::GetProcAddress(ntdll, kName)));
      if (routine == nullptr) {
        return STATUS_PROCEDURE_NOT_FOUND;
      }
      found.store(routine, std::memory_order_release);
    }
    return routine(args...);
  }
};

// A Windows entry has no Linux metadata.
BOOL WINAPI NoLinuxMetadata(HANDLE file, LPVOID, DWORD, LPDWORD returned) {
  if (file == nullptr || file == INVALID_HANDLE_VALUE || returned == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *returned = 0;
  return TRUE;
}

Calls MakeDefaultCalls() {
  return Calls{
      .GetLastError = &::GetLastError,
      .SetLastError = &::SetLastError,
      .GetCurrentThreadId = &::GetCurrentThreadId,
      .GetCurrentProcessId = &::GetCurrentProcessId,
      .IsDebuggerPresent = &::IsDebuggerPresent,
      .OutputDebugStringW = &::OutputDebugStringW,
      .FormatMessageW = &::FormatMessageW,
      .FastFail = &FastFailThroughSystem,
      .GetProcessHeap = &::GetProcessHeap,
      .HeapAlloc = &::HeapAlloc,
      .HeapFree = &::HeapFree,
      .CreateMutexExW = &::CreateMutexExW,
      .CreateSemaphoreExW = &::CreateSemaphoreExW,
      .OpenSemaphoreW = &::OpenSemaphoreW,
      .WaitForSingleObject = &::WaitForSingleObject,
      .WaitForSingleObjectEx = &::WaitForSingleObjectEx,
      .ReleaseMutex = &::ReleaseMutex,
      .ReleaseSemaphore = &::ReleaseSemaphore,
      .GetModuleHandleExW = &::GetModuleHandleExW,
      .GetModuleFileNameA = &::GetModuleFileNameA,
      .GetModuleHandleW = &::GetModuleHandleW,
      .GetProcAddress = &::GetProcAddress,
      .DisableThreadLibraryCalls = &::DisableThreadLibraryCalls,
      .CreateFileW = &::CreateFileW,
      .ReadFile = &::ReadFile,
      .GetFileSizeEx = &::GetFileSizeEx,
      .GetFileInformationByHandleEx = &::GetFileInformationByHandleEx,
      .GetFileInformationByHandle = &::GetFileInformationByHandle,
      .DeviceIoControl = &::DeviceIoControl,
      .CloseHandle = &::CloseHandle,
      .FindFirstFileW = &::FindFirstFileW,
      .FindNextFileW = &::FindNextFileW,
      .FindClose = &::FindClose,
      .FindFirstFileNameW = &::FindFirstFileNameW,
      .FindNextFileNameW = &::FindNextFileNameW,
      .GetFileAttributesW = &::GetFileAttributesW,
      .PathCchRemoveFileSpec = &::PathCchRemoveFileSpec,
      .GetSecurityInfo = &::GetSecurityInfo,
      .GetSecurityDescriptorLength = &::GetSecurityDescriptorLength,
      .LocalFree = &::LocalFree,
      .RtlAcquirePrivilege =
          &FoundOnFirstUse<kRtlAcquirePrivilege, decltype(Calls::RtlAcquirePrivilege)>::Call,
      .NtQueryEaFile = &FoundOnFirstUse<kNtQueryEaFile, decltype(Calls::NtQueryEaFile)>::Call,
      .NtQueryInformationFile =
          &FoundOnFirstUse<kNtQueryInformationFile, decltype(Calls::NtQueryInformationFile)>::Call,
      .GetLinuxMetadata = &NoLinuxMetadata,
  };
}

}  // namespace

// Built before any other static object, so that load-time code can use it.
Calls g_calls __attribute__((init_priority(101))) = MakeDefaultCalls();

const Calls& DefaultCalls() {
  static const Calls defaults = MakeDefaultCalls();
  return defaults;
}

}  // namespace os
