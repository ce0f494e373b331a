// The Linux stand-ins for the platform calls, one file per area.
// platform/seam.cpp puts them into the default table.
#pragma once

#include <cstdarg>

#include "platform/types.h"

namespace os::lnx {

// handle.cpp: closing any handle
BOOL CloseHandle(HANDLE handle);

// process.cpp: thread, process, debugger output, messages and fail-fast
DWORD GetLastError();
void SetLastError(DWORD error);
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
BOOL IsDebuggerPresent();
void OutputDebugStringW(LPCWSTR text);
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size, va_list* arguments);
[[noreturn]] void FastFail(unsigned int code);

// heap.cpp: the process heap
HANDLE GetProcessHeap();
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID block);

// sync.cpp: named mutexes and semaphores
HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD access);
HANDLE CreateSemaphoreExW(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount, LPCWSTR name, DWORD flags, DWORD access);
HANDLE OpenSemaphoreW(DWORD access, BOOL inherit, LPCWSTR name);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable);
BOOL ReleaseMutex(HANDLE mutex);
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount);

// modules.cpp: modules and system routines found by name
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleNameOrAddress, HMODULE* module);
DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
HMODULE GetModuleHandleW(LPCWSTR moduleName);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
BOOL DisableThreadLibraryCalls(HMODULE module);

// files.cpp: file handles: open, read, size, basic information, reparse data
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped);
BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info, DWORD bufferSize);
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info);
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped);

// find.cpp: directory enumeration and the names of a file
HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData);
BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW findData);
BOOL FindClose(HANDLE find);
HANDLE FindFirstFileNameW(LPCWSTR fileName, DWORD flags, LPDWORD stringLength, PWSTR linkName);
BOOL FindNextFileNameW(HANDLE find, LPDWORD stringLength, PWSTR linkName);
DWORD GetFileAttributesW(LPCWSTR fileName);

// path_cch.cpp: path editing
HRESULT PathCchRemoveFileSpec(PWSTR path, size_t pathSize);

// security.cpp: security descriptors and privileges
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo, PSID* owner, PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* securityDescriptor);
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR securityDescriptor);
HLOCAL LocalFree(HLOCAL memory);
NTSTATUS RtlAcquirePrivilege(PULONG privileges, ULONG count, ULONG flags, PVOID* returnedState);

// native.cpp: native file information: EAs and streams
NTSTATUS NtQueryEaFile(HANDLE file, PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length, BOOLEAN returnSingleEntry, PVOID eaList, ULONG eaListLength, PULONG eaIndex, BOOLEAN restartScan);
NTSTATUS NtQueryInformationFile(HANDLE file, PIO_STATUS_BLOCK ioStatus, PVOID info, ULONG length, FILE_INFORMATION_CLASS infoClass);

// linux_metadata.cpp: an entry's Linux metadata
BOOL GetLinuxMetadata(HANDLE file, LPVOID buffer, DWORD bufferSize, LPDWORD returned);

}  // namespace os::lnx
