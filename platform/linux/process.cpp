// Linux stand-ins: thread, process, debugger output, messages and fail-fast.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/codes.h"
#include "platform/linux/linux_calls.h"
#include "platform/seam.h"
#include "platform/wide.h"

namespace os::lnx {
namespace {

thread_local DWORD t_lastError = 0;
thread_local EXCEPTION_RECORD t_failFastRecord;
thread_local bool t_hasFailFastRecord = false;

std::atomic<DebugOutputSink> g_debugSink{nullptr};
std::atomic<void*> g_debugSinkContext{nullptr};

// ---- messages ---------------------------------------------------------------

constexpr uint32_t kLargestWin32Error = 0xFFFF;

// The system's text for a message id: a Win32 error, its HRESULT form, or
// another HRESULT that the library reports.
const char* SystemText(uint32_t id) {
  if (id <= kLargestWin32Error) return codes::Win32Text(id);
  return codes::ResultText(static_cast<HRESULT>(id));
}

// ---- debugger ---------------------------------------------------------------

bool IsTraced() {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[4096];
  ssize_t got = ::read(fd, text, sizeof(text) - 1);
  ::close(fd);
  if (got <= 0) return false;
  text[got] = 0;
  const char* tracer = std::strstr(text, "TracerPid:");
  if (tracer == nullptr) return false;
  tracer += std::strlen("TracerPid:");
  while (*tracer == ' ' || *tracer == '\t') ++tracer;
  return *tracer >= '1' && *tracer <= '9';
}

void WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t wrote = ::write(fd, data, length);
    if (wrote <= 0) return;
    data += wrote;
    length -= static_cast<size_t>(wrote);
  }
}

// Writes UTF-16 text as UTF-8 through a fixed buffer: the report path
// allocates nothing. Unpaired surrogates become U+FFFD.
void WriteUtf8(int fd, LPCWSTR text) {
  const WideStringView units(text, WideLength(text));
  char chunk[512];
  size_t used = 0;
  size_t pos = 0;
  while (pos < units.size()) {
    if (used + kMaxUtf8Bytes > sizeof(chunk)) {
      WriteAll(fd, chunk, used);
      used = 0;
    }
    used += EncodeUtf8(NextCodePointForDisplay(units, &pos), chunk + used);
  }
  WriteAll(fd, chunk, used);
}

// Dies by SIGABRT with its default action: no handler, no unwinding, no
// exit functions.
[[noreturn]] void DieBySignal() {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = SIG_DFL;
  ::sigaction(SIGABRT, &action, nullptr);
  sigset_t abortOnly;
  sigemptyset(&abortOnly);
  sigaddset(&abortOnly, SIGABRT);
  ::pthread_sigmask(SIG_UNBLOCK, &abortOnly, nullptr);
  ::raise(SIGABRT);
  ::kill(::getpid(), SIGKILL);
  ::_exit(127);
}

}  // namespace

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD error) { t_lastError = error; }

DWORD GetCurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

BOOL IsDebuggerPresent() {
  if (g_debugSink.load(std::memory_order_acquire) != nullptr) return TRUE;
  return IsTraced() ? TRUE : FALSE;
}

void OutputDebugStringW(LPCWSTR text) {
  if (text == nullptr) return;
  DebugOutputSink sink = g_debugSink.load(std::memory_order_acquire);
  if (sink != nullptr) {
    sink(text, g_debugSinkContext.load(std::memory_order_acquire));
    return;
  }
  if (IsTraced()) WriteUtf8(STDERR_FILENO, text);
}

// Only what the failure line asks for: FORMAT_MESSAGE_FROM_SYSTEM for Win32
// errors and HRESULTs, FORMAT_MESSAGE_FROM_HMODULE for native statuses (the
// module is taken to be ntdll, the only one the library asks), no inserts.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                     LPWSTR buffer, DWORD size, va_list* arguments) {
  (void)source;
  (void)languageId;
  (void)arguments;
  if ((flags & (FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_STRING)) != 0 ||
      buffer == nullptr) {
    t_lastError = ERROR_INVALID_PARAMETER;
    return 0;
  }
  const char* text = nullptr;
  if ((flags & FORMAT_MESSAGE_FROM_HMODULE) != 0) {
    text = codes::StatusText(static_cast<NTSTATUS>(messageId));
  }
  if (text == nullptr && (flags & FORMAT_MESSAGE_FROM_SYSTEM) != 0) text = SystemText(messageId);
  if (text == nullptr) {
    t_lastError = ERROR_MR_MID_NOT_FOUND;
    return 0;
  }
  // The system's texts end with a line break of their own.
  size_t length = std::strlen(text) + 2;
  if (length + 1 > size) {
    t_lastError = ERROR_INSUFFICIENT_BUFFER;
    return 0;
  }
  size_t i = 0;
  for (; text[i] != 0; ++i) buffer[i] = static_cast<WCHAR>(static_cast<unsigned char>(text[i]));
  buffer[i++] = u'\r';
  buffer[i++] = u'\n';
  buffer[i] = 0;
  return static_cast<DWORD>(length);
}

void FastFail(unsigned int code) {
  char line[160];
  int length;
  if (t_hasFailFastRecord && t_failFastRecord.NumberParameters >= 3) {
    length = std::snprintf(line, sizeof(line), "fail-fast: code %u, hr 0x%08X, line %u\n", code,
                           static_cast<unsigned>(t_failFastRecord.ExceptionInformation[1]),
                           static_cast<unsigned>(t_failFastRecord.ExceptionInformation[2]));
  } else {
    length = std::snprintf(line, sizeof(line), "fail-fast: code %u\n", code);
  }
  if (length > 0) WriteAll(STDERR_FILENO, line, static_cast<size_t>(length));
  DieBySignal();
}

}  // namespace os::lnx

namespace os {

void SetDebugOutputSink(DebugOutputSink sink, void* context) {
  lnx::g_debugSinkContext.store(context, std::memory_order_release);
  lnx::g_debugSink.store(sink, std::memory_order_release);
}

void NoteFailFastRecord(const EXCEPTION_RECORD* record) {
  lnx::t_hasFailFastRecord = record != nullptr;
  if (record != nullptr) lnx::t_failFastRecord = *record;
}

}  // namespace os
