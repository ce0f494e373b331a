/*
 * Binds the seam to Linux by filling its table with the functions of os::lnx. One builder makes
 * two separate tables: the writable g_calls, which the wrappers in seam.h read at each call, and
 * the constant one that DefaultCalls hands out. Since they share no storage, an entry replaced in
 * g_calls can be put back from the constant table.
 */
#include "platform/seam.h"

#include "platform/linux/linux_calls.h"

namespace os {
namespace {

Calls MakeDefaultCalls() {
  // C++ requires designated initializers in the order in which Calls declares its members, so a
  // new entry takes the same place in both lists. An entry left out is legal but null, and its
  // wrapper would then call through a null pointer.
  return Calls{
      .GetLastError = &lnx::GetLastError,
      .SetLastError = &lnx::SetLastError,
      .GetCurrentThreadId = &lnx::GetCurrentThreadId,
      .GetCurrentProcessId = &lnx::GetCurrentProcessId,
      .IsDebuggerPresent = &lnx::IsDebuggerPresent,
      .OutputDebugStringW = &lnx::OutputDebugStringW,
      .FormatMessageW = &lnx::FormatMessageW,
      .FastFail = &lnx::FastFail,
      .GetProcessHeap = &lnx::GetProcessHeap,
      .HeapAlloc = &lnx::HeapAlloc,
      .HeapFree = &lnx::HeapFree,
      .CreateMutexExW = &lnx::CreateMutexExW,
      .CreateSemaphoreExW = &lnx::CreateSemaphoreExW,
      .OpenSemaphoreW = &lnx::OpenSemaphoreW,
      .WaitForSingleObject = &lnx::WaitForSingleObject,
      .WaitForSingleObjectEx = &lnx::WaitForSingleObjectEx,
      .ReleaseMutex = &lnx::ReleaseMutex,
      .ReleaseSemaphore = &lnx::ReleaseSemaphore,
      .GetModuleHandleExW = &lnx::GetModuleHandleExW,
      .GetModuleFileNameA = &lnx::GetModuleFileNameA,
      .GetModuleHandleW = &lnx::GetModuleHandleW,
      .GetProcAddress = &lnx::GetProcAddress,
      .DisableThreadLibraryCalls = &lnx::DisableThreadLibraryCalls,
      .CreateFileW = &lnx::CreateFileW,
      .ReadFile = &lnx::ReadFile,
      .GetFileSizeEx = &lnx::GetFileSizeEx,
      .GetFileInformationByHandleEx = &lnx::GetFileInformationByHandleEx,
      .GetFileInformationByHandle = &lnx::GetFileInformationByHandle,
      .DeviceIoControl = &lnx::DeviceIoControl,
      .CloseHandle = &lnx::CloseHandle,
      .FindFirstFileW = &lnx::FindFirstFileW,
      .FindNextFileW = &lnx::FindNextFileW,
      .FindClose = &lnx::FindClose,
      .FindFirstFileNameW = &lnx::FindFirstFileNameW,
      .FindNextFileNameW = &lnx::FindNextFileNameW,
      .GetFileAttributesW = &lnx::GetFileAttributesW,
      .PathCchRemoveFileSpec = &lnx::PathCchRemoveFileSpec,
      .GetSecurityInfo = &lnx::GetSecurityInfo,
      .GetSecurityDescriptorLength = &lnx::GetSecurityDescriptorLength,
      .LocalFree = &lnx::LocalFree,
      .RtlAcquirePrivilege = &lnx::RtlAcquirePrivilege,
      .NtQueryEaFile = &lnx::NtQueryEaFile,
      .NtQueryInformationFile = &lnx::NtQueryInformationFile,
      .GetLinuxMetadata = &lnx::GetLinuxMetadata,
  };
}

}  // namespace

// Built before any other static object, so that load-time code can use it.
Calls g_calls __attribute__((init_priority(101))) = MakeDefaultCalls();

const Calls& DefaultCalls() {
  // Built on the first call from the functions themselves, not copied from g_calls, so the result
  // is right even when an entry was replaced before that call.
  static const Calls defaults = MakeDefaultCalls();
  return defaults;
}

}  // namespace os
