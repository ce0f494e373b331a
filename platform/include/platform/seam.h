// The one seam between the code and the platform.
//
// Every operating-system call goes through the table `os::g_calls`; the image
// store's calls have a table of their own, owned by its callers
// (capture/store_calls.h). On Windows it holds the system's own functions; on
// Linux the project's stand-ins (platform/linux). A test replaces one entry at
// a time (platform/testing/seam_override.h) to inject a failure; a call costs
// one indirect call.
//
// The wrappers below carry the Windows names inside namespace os, so code reads
// os::CreateFileW(...) on both targets.
#pragma once

#include <cstdarg>

#include "platform/platform_api.h"
#include "platform/types.h"

namespace os {

struct Calls {
  // Thread, process and debugger
  DWORD(WINAPI* GetLastError)();
  void(WINAPI* SetLastError)(DWORD error);
  DWORD(WINAPI* GetCurrentThreadId)();
  DWORD(WINAPI* GetCurrentProcessId)();
  BOOL(WINAPI* IsDebuggerPresent)();
  void(WINAPI* OutputDebugStringW)(LPCWSTR text);
  DWORD(WINAPI* FormatMessageW)(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                                LPWSTR buffer, DWORD size, va_list* arguments);
  // Ends the process at once with the fast-fail code (the __fastfail request).
  // Never returns.
  void (*FastFail)(unsigned int code);

  // Heap
  HANDLE(WINAPI* GetProcessHeap)();
  LPVOID(WINAPI* HeapAlloc)(HANDLE heap, DWORD flags, SIZE_T bytes);
  BOOL(WINAPI* HeapFree)(HANDLE heap, DWORD flags, LPVOID block);

  // Named kernel objects and waits
  HANDLE(WINAPI* CreateMutexExW)(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags,
                                 DWORD access);
  HANDLE(WINAPI* CreateSemaphoreExW)(LPSECURITY_ATTRIBUTES attributes, LONG initialCount,
                                     LONG maximumCount, LPCWSTR name, DWORD flags, DWORD access);
  HANDLE(WINAPI* OpenSemaphoreW)(DWORD access, BOOL inherit, LPCWSTR name);
  DWORD(WINAPI* WaitForSingleObject)(HANDLE handle, DWORD milliseconds);
  DWORD(WINAPI* WaitForSingleObjectEx)(HANDLE handle, DWORD milliseconds, BOOL alertable);
  BOOL(WINAPI* ReleaseMutex)(HANDLE mutex);
  BOOL(WINAPI* ReleaseSemaphore)(HANDLE semaphore, LONG releaseCount, LPLONG previousCount);

  // Modules and system routines
  BOOL(WINAPI* GetModuleHandleExW)(DWORD flags, LPCWSTR moduleNameOrAddress, HMODULE* module);
  DWORD(WINAPI* GetModuleFileNameA)(HMODULE module, LPSTR fileName, DWORD size);
  HMODULE(WINAPI* GetModuleHandleW)(LPCWSTR moduleName);
  FARPROC(WINAPI* GetProcAddress)(HMODULE module, LPCSTR procName);
  BOOL(WINAPI* DisableThreadLibraryCalls)(HMODULE module);

  // Files
  HANDLE(WINAPI* CreateFileW)(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                              LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                              DWORD flagsAndAttributes, HANDLE templateFile);
  BOOL(WINAPI* ReadFile)(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
                         LPOVERLAPPED overlapped);
  BOOL(WINAPI* GetFileSizeEx)(HANDLE file, PLARGE_INTEGER size);
  BOOL(WINAPI* GetFileInformationByHandleEx)(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass,
                                             LPVOID info, DWORD bufferSize);
  // The volume serial number and file index say which file a handle is.
  BOOL(WINAPI* GetFileInformationByHandle)(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info);
  BOOL(WINAPI* DeviceIoControl)(HANDLE device, DWORD ioControlCode, LPVOID inBuffer,
                                DWORD inBufferSize, LPVOID outBuffer, DWORD outBufferSize,
                                LPDWORD bytesReturned, LPOVERLAPPED overlapped);
  BOOL(WINAPI* CloseHandle)(HANDLE handle);
  HANDLE(WINAPI* FindFirstFileW)(LPCWSTR fileName, LPWIN32_FIND_DATAW findData);
  BOOL(WINAPI* FindNextFileW)(HANDLE find, LPWIN32_FIND_DATAW findData);
  BOOL(WINAPI* FindClose)(HANDLE find);
  HANDLE(WINAPI* FindFirstFileNameW)(LPCWSTR fileName, DWORD flags, LPDWORD stringLength,
                                     PWSTR linkName);
  BOOL(WINAPI* FindNextFileNameW)(HANDLE find, LPDWORD stringLength, PWSTR linkName);
  DWORD(WINAPI* GetFileAttributesW)(LPCWSTR fileName);
  HRESULT(WINAPI* PathCchRemoveFileSpec)(PWSTR path, size_t pathSize);

  // Security
  DWORD(WINAPI* GetSecurityInfo)(HANDLE handle, SE_OBJECT_TYPE objectType,
                                 SECURITY_INFORMATION securityInfo, PSID* owner, PSID* group,
                                 PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* securityDescriptor);
  DWORD(WINAPI* GetSecurityDescriptorLength)(PSECURITY_DESCRIPTOR securityDescriptor);
  HLOCAL(WINAPI* LocalFree)(HLOCAL memory);
  NTSTATUS(NTAPI* RtlAcquirePrivilege)(PULONG privileges, ULONG count, ULONG flags,
                                       PVOID* returnedState);

  // Native file information
  NTSTATUS(NTAPI* NtQueryEaFile)(HANDLE file, PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length,
                                 BOOLEAN returnSingleEntry, PVOID eaList, ULONG eaListLength,
                                 PULONG eaIndex, BOOLEAN restartScan);
  NTSTATUS(NTAPI* NtQueryInformationFile)(HANDLE file, PIO_STATUS_BLOCK ioStatus, PVOID info,
                                          ULONG length, FILE_INFORMATION_CLASS infoClass);

  // Linux metadata: the whole st_mode, owner, group, device number and every
  // extended attribute of an entry opened with CreateFileW, as Linux gives
  // them (laid out as platform/layout/linux_metadata.h says). Asked once per
  // entry: the Linux stand-in reads it on the first call and keeps it for the
  // handle. TRUE with `*returned` 0 when the entry has none (every entry on
  // Windows; an entry that carries Windows metadata, of an ntfs-3g volume).
  // TRUE with the bytes and their count in `*returned`; a buffer too small
  // (null with size 0 too) gets FALSE, ERROR_MORE_DATA and the size needed in
  // `*returned`; any other failure FALSE and its error.
  BOOL(WINAPI* GetLinuxMetadata)(HANDLE file, LPVOID buffer, DWORD bufferSize, LPDWORD returned);
};

// The table in use. Tests change single entries; nothing else writes it.
PLATFORM_API extern Calls g_calls;

// The table as the process started, for tests that restore or forward.
PLATFORM_API const Calls& DefaultCalls();

inline DWORD GetLastError() { return g_calls.GetLastError(); }
inline void SetLastError(DWORD e) { g_calls.SetLastError(e); }
inline DWORD GetCurrentThreadId() { return g_calls.GetCurrentThreadId(); }
inline DWORD GetCurrentProcessId() { return g_calls.GetCurrentProcessId(); }
inline BOOL IsDebuggerPresent() { return g_calls.IsDebuggerPresent(); }
inline void OutputDebugStringW(LPCWSTR t) { g_calls.OutputDebugStringW(t); }
inline DWORD FormatMessageW(DWORD f, LPCVOID s, DWORD id, DWORD lang, LPWSTR b, DWORD n,
                            va_list* a) {
  return g_calls.FormatMessageW(f, s, id, lang, b, n, a);
}
[[noreturn]] inline void FastFail(unsigned int code) {
  g_calls.FastFail(code);
  __builtin_unreachable();
}

inline HANDLE GetProcessHeap() { return g_calls.GetProcessHeap(); }
inline LPVOID HeapAlloc(HANDLE h, DWORD f, SIZE_T n) { return g_calls.HeapAlloc(h, f, n); }
inline BOOL HeapFree(HANDLE h, DWORD f, LPVOID p) { return g_calls.HeapFree(h, f, p); }

inline HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES a, LPCWSTR n, DWORD f, DWORD acc) {
  return g_calls.CreateMutexExW(a, n, f, acc);
}
inline HANDLE CreateSemaphoreExW(LPSECURITY_ATTRIBUTES a, LONG i, LONG m, LPCWSTR n, DWORD f,
                                 DWORD acc) {
  return g_calls.CreateSemaphoreExW(a, i, m, n, f, acc);
}
inline HANDLE OpenSemaphoreW(DWORD acc, BOOL inh, LPCWSTR n) {
  return g_calls.OpenSemaphoreW(acc, inh, n);
}
inline DWORD WaitForSingleObject(HANDLE h, DWORD ms) { return g_calls.WaitForSingleObject(h, ms); }
inline DWORD WaitForSingleObjectEx(HANDLE h, DWORD ms, BOOL al) {
  return g_calls.WaitForSingleObjectEx(h, ms, al);
}
inline BOOL ReleaseMutex(HANDLE h) { return g_calls.ReleaseMutex(h); }
inline BOOL ReleaseSemaphore(HANDLE h, LONG n, LPLONG prev) {
  return g_calls.ReleaseSemaphore(h, n, prev);
}

inline BOOL GetModuleHandleExW(DWORD f, LPCWSTR n, HMODULE* m) {
  return g_calls.GetModuleHandleExW(f, n, m);
}
inline DWORD GetModuleFileNameA(HMODULE m, LPSTR b, DWORD n) {
  return g_calls.GetModuleFileNameA(m, b, n);
}
inline HMODULE GetModuleHandleW(LPCWSTR n) { return g_calls.GetModuleHandleW(n); }
inline FARPROC GetProcAddress(HMODULE m, LPCSTR n) { return g_calls.GetProcAddress(m, n); }
inline BOOL DisableThreadLibraryCalls(HMODULE m) { return g_calls.DisableThreadLibraryCalls(m); }

inline HANDLE CreateFileW(LPCWSTR n, DWORD acc, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disp,
                          DWORD flags, HANDLE tmpl) {
  return g_calls.CreateFileW(n, acc, share, sa, disp, flags, tmpl);
}
inline BOOL ReadFile(HANDLE h, LPVOID b, DWORD n, LPDWORD got, LPOVERLAPPED o) {
  return g_calls.ReadFile(h, b, n, got, o);
}
inline BOOL GetFileSizeEx(HANDLE h, PLARGE_INTEGER s) { return g_calls.GetFileSizeEx(h, s); }
inline BOOL GetFileInformationByHandleEx(HANDLE h, FILE_INFO_BY_HANDLE_CLASS c, LPVOID i,
                                         DWORD n) {
  return g_calls.GetFileInformationByHandleEx(h, c, i, n);
}
inline BOOL GetFileInformationByHandle(HANDLE h, LPBY_HANDLE_FILE_INFORMATION i) {
  return g_calls.GetFileInformationByHandle(h, i);
}
inline BOOL DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                            DWORD outSize, LPDWORD got, LPOVERLAPPED o) {
  return g_calls.DeviceIoControl(h, code, in, inSize, out, outSize, got, o);
}
inline BOOL CloseHandle(HANDLE h) { return g_calls.CloseHandle(h); }
inline HANDLE FindFirstFileW(LPCWSTR n, LPWIN32_FIND_DATAW d) { return g_calls.FindFirstFileW(n, d); }
inline BOOL FindNextFileW(HANDLE h, LPWIN32_FIND_DATAW d) { return g_calls.FindNextFileW(h, d); }
inline BOOL FindClose(HANDLE h) { return g_calls.FindClose(h); }
inline HANDLE FindFirstFileNameW(LPCWSTR n, DWORD f, LPDWORD len, PWSTR name) {
  return g_calls.FindFirstFileNameW(n, f, len, name);
}
inline BOOL FindNextFileNameW(HANDLE h, LPDWORD len, PWSTR name) {
  return g_calls.FindNextFileNameW(h, len, name);
}
inline DWORD GetFileAttributesW(LPCWSTR n) { return g_calls.GetFileAttributesW(n); }
inline HRESULT PathCchRemoveFileSpec(PWSTR p, size_t n) { return g_calls.PathCchRemoveFileSpec(p, n); }

inline DWORD GetSecurityInfo(HANDLE h, SE_OBJECT_TYPE t, SECURITY_INFORMATION si, PSID* o, PSID* g,
                             PACL* d, PACL* s, PSECURITY_DESCRIPTOR* sd) {
  return g_calls.GetSecurityInfo(h, t, si, o, g, d, s, sd);
}
inline DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR sd) {
  return g_calls.GetSecurityDescriptorLength(sd);
}
inline HLOCAL LocalFree(HLOCAL m) { return g_calls.LocalFree(m); }
inline NTSTATUS RtlAcquirePrivilege(PULONG p, ULONG n, ULONG f, PVOID* state) {
  return g_calls.RtlAcquirePrivilege(p, n, f, state);
}

inline NTSTATUS NtQueryEaFile(HANDLE h, PIO_STATUS_BLOCK io, PVOID b, ULONG n, BOOLEAN single,
                              PVOID list, ULONG listLength, PULONG index, BOOLEAN restart) {
  return g_calls.NtQueryEaFile(h, io, b, n, single, list, listLength, index, restart);
}
inline NTSTATUS NtQueryInformationFile(HANDLE h, PIO_STATUS_BLOCK io, PVOID i, ULONG n,
                                       FILE_INFORMATION_CLASS c) {
  return g_calls.NtQueryInformationFile(h, io, i, n, c);
}
inline BOOL GetLinuxMetadata(HANDLE h, LPVOID b, DWORD n, LPDWORD got) {
  return g_calls.GetLinuxMetadata(h, b, n, got);
}

#if !defined(_WIN32)
// Linux only: where OutputDebugStringW sends its lines. With a sink set, a
// debugger counts as attached. Pass null to remove it. Not thread-safe against
// concurrent output; set it before work starts.
using DebugOutputSink = void (*)(const WCHAR* line, void* context);
PLATFORM_API void SetDebugOutputSink(DebugOutputSink sink, void* context);

// Linux only: the fail-fast exception record that the next FastFail on this
// thread writes to standard error (fast-fail code, HRESULT, line) before the
// process dies; null forgets it. The record is copied.
PLATFORM_API void NoteFailFastRecord(const EXCEPTION_RECORD* record);
#endif

}  // namespace os
