// Linux stand-ins: thread, process, debugger output, messages and fail-fast.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/linux/linux_calls.h"
#include "platform/seam.h"

namespace os::lnx {
namespace {
thread_local DWORD t_lastError = 0;
}  // namespace

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD error) { t_lastError = error; }

DWORD GetCurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

BOOL IsDebuggerPresent() { return FALSE; }

void OutputDebugStringW(LPCWSTR text) { (void)text; }

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                     LPWSTR buffer, DWORD size, va_list* arguments) {
  (void)flags;
  (void)source;
  (void)messageId;
  (void)languageId;
  (void)buffer;
  (void)size;
  (void)arguments;
  return 0;
}

void FastFail(unsigned int code) {
  (void)code;
  ::abort();
}

}  // namespace os::lnx

namespace os {
void SetDebugOutputSink(DebugOutputSink sink, void* context) {
  (void)sink;
  (void)context;
}
}  // namespace os
