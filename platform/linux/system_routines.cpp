// Linux stand-ins: the process-shutdown query and the fail-fast exception.
#include <atomic>
#include <cstdlib>

#include "platform/linux/system_routines.h"
#include "platform/seam.h"

namespace os::lnx {
namespace {

std::atomic<bool> g_processExiting{false};

void MarkProcessExiting() { g_processExiting.store(true); }

// Exit functions run in reverse order of registration, so this first
// registration, made while this library loads, covers the exit of a process
// that never loaded a module of its own.
struct ExitWatch {
  ExitWatch() { std::atexit(&MarkProcessExiting); }
} g_exitWatch;

}  // namespace

BOOLEAN NTAPI RtlDllShutdownInProgress() { return g_processExiting.load() ? 1 : 0; }

void WatchExitOfLoadedModule() {
  // Registered from this library, so it runs at process exit (not when the
  // module is unloaded) and before every exit function registered before it.
  std::atexit(&MarkProcessExiting);
}

// The record goes to the platform's fast-fail, which writes it to standard
// error before the process dies.
void WINAPI RaiseFailFastException(PEXCEPTION_RECORD exceptionRecord, PCONTEXT contextRecord,
                                   DWORD flags) {
  (void)contextRecord;
  (void)flags;
  unsigned int code = FAST_FAIL_FATAL_APP_EXIT;
  if (exceptionRecord != nullptr && exceptionRecord->NumberParameters >= 1) {
    code = static_cast<unsigned int>(exceptionRecord->ExceptionInformation[0]);
  }
  os::NoteFailFastRecord(exceptionRecord);
  os::FastFail(code);
}

}  // namespace os::lnx
