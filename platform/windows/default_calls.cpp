// The default table on Windows: the system's own functions.
#include "platform/seam.h"

namespace os {
namespace {

// The __fastfail request: interrupt 0x29 with the code in ECX.
[[noreturn]] void FastFailThroughSystem(unsigned int code) {
  __asm__ __volatile__("int $0x29" : : "c"(code));
  __builtin_unreachable();
}

// Routines of ntdll that the import library does not name.
template <class Fn>
Fn NtdllRoutine(const char* name) {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, name)));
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
      .RtlAcquirePrivilege = NtdllRoutine<decltype(Calls::RtlAcquirePrivilege)>("RtlAcquirePrivilege"),
      .NtQueryEaFile = NtdllRoutine<decltype(Calls::NtQueryEaFile)>("NtQueryEaFile"),
      .NtQueryInformationFile = NtdllRoutine<decltype(Calls::NtQueryInformationFile)>("NtQueryInformationFile"),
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
