/*
 * Reaches system routines by looking them up at run time, so a missing one yields a fallback
 * result instead of a load failure. The ntdll wrappers share one cached module handle and keep
 * each found address in an atomic of its own. The fail-fast wrapper looks in kernelbase anew at
 * each call, and the message wrapper passes the ntdll handle to FormatMessageW as a source of
 * texts.
 */
#include "result/system_routines.h"

#include <atomic>

#include "platform/seam.h"
#include "platform/wide.h"

namespace pelorin {
namespace {

using StatusToErrorRoutine = ULONG(NTAPI*)(NTSTATUS status);
using ShutdownQueryRoutine = BOOLEAN(NTAPI*)();
using DisownRoutine = NTSTATUS(NTAPI*)(HANDLE heap, PVOID block);
using RaiseFailFastRoutine = void(WINAPI*)(PEXCEPTION_RECORD exceptionRecord,
                                           PCONTEXT contextRecord, DWORD flags);

// Two threads may look up the same routine at once; each stores the same
// result, so plain atomic loads and stores suffice.
constinit std::atomic<HMODULE> g_ntdll{nullptr};
constinit std::atomic<void*> g_statusToError{nullptr};
constinit std::atomic<void*> g_shutdownQuery{nullptr};
constinit std::atomic<void*> g_disown{nullptr};

HMODULE NtdllHandle() {
  HMODULE ntdll = g_ntdll.load();
  if (ntdll == nullptr) {
    // Not loaded by this call and its reference count is not raised.
    ntdll = os::GetModuleHandleW(WIDE("ntdll.dll"));
    g_ntdll.store(ntdll);
  }
  return ntdll;
}

// A failed lookup is not cached, so the next call tries again. Routine must match the real
// signature, as the cast checks nothing.
template <class Routine>
Routine NtdllRoutine(std::atomic<void*>& cache, const char* name) {
  void* address = cache.load();
  if (address == nullptr) {
    HMODULE ntdll = NtdllHandle();
    // Without ntdll there is nothing to look in.
    if (ntdll == nullptr) return nullptr;
    address = reinterpret_cast<void*>(os::GetProcAddress(ntdll, name));
    if (address == nullptr) return nullptr;
    cache.store(address);
  }
  return reinterpret_cast<Routine>(address);
}

}  // namespace

ULONG NtStatusToWin32Error(NTSTATUS status) noexcept {
  auto routine = NtdllRoutine<StatusToErrorRoutine>(g_statusToError, "RtlNtStatusToDosErrorNoTeb");
  // 0 equals ERROR_SUCCESS, so a caller has to treat 0 for a failed status as no translation.
  return routine == nullptr ? 0 : routine(status);
}

bool IsDllShutdownInProgress() noexcept {
  auto routine = NtdllRoutine<ShutdownQueryRoutine>(g_shutdownQuery, "RtlDllShutdownInProgress");
  // BOOLEAN is one byte wide, so only that byte is tested. A missing routine reads as no shutdown.
  return routine != nullptr && static_cast<uint8_t>(routine()) != 0;
}

NTSTATUS DisownHeapAllocation(HANDLE heap, PVOID block) noexcept {
  auto routine = NtdllRoutine<DisownRoutine>(g_disown, "RtlDisownModuleHeapAllocation");
  // A missing routine looks like success, since 0 is STATUS_SUCCESS.
  return routine == nullptr ? 0 : routine(heap, block);
}

DWORD FormatNtStatusMessage(NTSTATUS status, WCHAR* buffer, DWORD capacity) noexcept {
  // Inserts such as %1 stay in the text as they are, because no arguments are passed to fill them.
  // The return value is the length in units, 0 on failure.
  constexpr DWORD kFlags =
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS;
  constexpr DWORD kNeutralDefault = 0x400;  // LANG_NEUTRAL, SUBLANG_DEFAULT
  return os::FormatMessageW(kFlags, NtdllHandle(), static_cast<DWORD>(status), kNeutralDefault,
                            buffer, capacity, nullptr);
}

// Returns without effect when the module or routine is missing, so a caller that must end the
// process needs another way after this call.
void RaiseFailFastThroughSystem(PEXCEPTION_RECORD exceptionRecord, PCONTEXT contextRecord,
                                DWORD flags) noexcept {
  HMODULE kernelbase = os::GetModuleHandleW(WIDE("kernelbase.dll"));
  if (kernelbase == nullptr) return;
  auto routine = reinterpret_cast<RaiseFailFastRoutine>(
      reinterpret_cast<void*>(os::GetProcAddress(kernelbase, "RaiseFailFastException")));
  if (routine != nullptr) routine(exceptionRecord, contextRecord, flags);
}

}  // namespace pelorin
