// Linux stand-ins: thread, process, debugger output, messages and fail-fast.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/linux/linux_calls.h"
#include "platform/seam.h"

namespace os::lnx {
namespace {

thread_local DWORD t_lastError = 0;
thread_local EXCEPTION_RECORD t_failFastRecord;
thread_local bool t_hasFailFastRecord = false;

std::atomic<DebugOutputSink> g_debugSink{nullptr};
std::atomic<void*> g_debugSinkContext{nullptr};

constexpr DWORD kMessageNotFound = 317;  // ERROR_MR_MID_NOT_FOUND

// ---- messages ---------------------------------------------------------------

struct MessageText {
  uint32_t id;
  const char* text;
};

// One-line texts for the Win32 errors that the library reports.
constexpr MessageText kWin32Messages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {11, "An attempt was made to load a program with an incorrect format."},
    {13, "The data is invalid."},
    {14, "Not enough memory resources are available to complete this operation."},
    {18, "There are no more files."},
    {21, "The device is not ready."},
    {24, "The program issued a command but the command length is incorrect."},
    {29, "The system cannot write to the specified device."},
    {30, "The system cannot read from the specified device."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {38, "Reached the end of the file."},
    {50, "The request is not supported."},
    {55, "The specified device is no longer available."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {111, "The file name is too long."},
    {112, "There is not enough space on the disk."},
    {120, "This function is not supported on this system."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {145, "The directory is not empty."},
    {161, "The specified path is invalid."},
    {170, "The requested resource is in use."},
    {183, "Cannot create a file when that file already exists."},
    {206, "The filename or extension is too long."},
    {234, "More data is available."},
    {255, "The extended attributes are inconsistent."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {288, "Attempt to release mutex not owned by caller."},
    {298, "Too many posts were made to a semaphore."},
    {317, "The system cannot find message text for the message number."},
    {534, "Arithmetic result exceeded 32 bits."},
    {574, "An unhandled exception occurred in the application."},
    {582, "An illegal character was found in the text."},
    {583, "The character is not defined in the character set."},
    {626, "There are no more matches."},
    {668, "An assertion failure has occurred."},
    {995, "The I/O operation has been aborted by a thread exit or an application request."},
    {997, "Overlapped I/O operation is in progress."},
    {998, "Invalid access to memory location."},
    {1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {1114, "A dynamic link library (DLL) initialization routine failed."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1150, "The specified program requires a newer version of Windows."},
    {1168, "Element not found."},
    {1292, "An implementation limit was reached."},
    {1306, "Indicates two revision levels are incompatible."},
    {1313, "A specified privilege does not exist."},
    {1314, "A required privilege is not held by the client."},
    {1338, "The security descriptor structure is invalid."},
    {1359, "An internal error occurred."},
    {1392, "The file or directory is corrupted and unreadable."},
    {1393, "The disk structure is corrupted and unreadable."},
    {1450, "Insufficient system resources exist to complete the requested service."},
    {1465, "The XML text could not be parsed."},
    {1653, "The program was ended by a fail fast request."},
    {1920, "The file cannot be accessed by the system."},
    {1921, "The name of the file cannot be resolved by the system."},
    {4390, "The file or directory is not a reparse point."},
    {4392, "The data present in the reparse point buffer is invalid."},
    {5023, "The group or resource is not in the correct state to perform the requested operation."},
};

// HRESULTs outside the Win32 facility that the library reports.
constexpr MessageText kResultMessages[] = {
    {0x80004001, "Not implemented."},
    {0x80004005, "Unspecified error."},
    {0x8000000B, "The operation attempted to access data outside the valid range."},
    {0x8000FFFF, "Catastrophic failure."},
};

// One-line texts for the native statuses that the library reports.
constexpr MessageText kStatusMessages[] = {
    {0x80000005, "The data was too large to fit into the specified buffer."},
    {0x80000006, "No more files were found that match the name."},
    {0x80000012, "No more extended attributes (EAs) were found for the file."},
    {0x8000001A, "No more entries are available from an enumeration operation."},
    {0xC0000001, "The operation was unsuccessful."},
    {0xC0000002, "The requested operation is not implemented."},
    {0xC0000003, "An invalid information class was specified for the request."},
    {0xC0000004, "The specified information record length does not match the length required."},
    {0xC0000005, "The instruction referenced memory that could not be accessed."},
    {0xC0000008, "An invalid handle was specified."},
    {0xC000000D, "An invalid parameter was passed to a service or function."},
    {0xC000000F, "The file does not exist."},
    {0xC0000010, "The specified request is not a valid operation for the target device."},
    {0xC0000011, "The end of the file was reached."},
    {0xC0000017, "Not enough virtual memory or paging file quota is available."},
    {0xC0000022, "A process has requested access to an object that it does not have rights to."},
    {0xC0000023, "The buffer is too small to contain the entry."},
    {0xC0000024, "The type of the object does not match the requested operation."},
    {0xC0000025, "Execution cannot continue after a noncontinuable exception."},
    {0xC0000032, "The disk structure is corrupted and unreadable."},
    {0xC0000033, "The object name is invalid."},
    {0xC0000034, "The object name is not found."},
    {0xC0000035, "The object name already exists."},
    {0xC0000039, "The object path component was not a directory object."},
    {0xC000003A, "The path does not exist."},
    {0xC000003B, "The object path syntax is invalid."},
    {0xC0000043, "A file cannot be opened because the share access flags are incompatible."},
    {0xC0000050, "The extended attributes (EAs) are too large for the buffer."},
    {0xC0000051, "The specified extended attribute (EA) does not exist."},
    {0xC0000052, "The file has no extended attributes (EAs)."},
    {0xC0000053, "The extended attributes (EAs) of the file are corrupt."},
    {0xC0000056, "A file that is pending deletion cannot be opened."},
    {0xC0000059, "The revision level is not recognized."},
    {0xC0000061, "A required privilege is not held by the client."},
    {0xC000007A, "The specified procedure could not be found."},
    {0xC000007F, "There is not enough space on the disk."},
    {0xC0000095, "An integer operation overflowed."},
    {0xC000009A, "Insufficient system resources exist to complete the API."},
    {0xC00000BA, "The file that was specified is a directory."},
    {0xC00000BB, "The request is not supported."},
    {0xC00000E5, "An internal error occurred."},
    {0xC0000101, "The directory is not empty."},
    {0xC0000102, "The file or directory is corrupt and unreadable."},
    {0xC0000103, "A requested opened file is not a directory."},
    {0xC0000120, "The I/O request was canceled."},
    {0xC0000121, "An attempt has been made to remove a file or directory that cannot be deleted."},
    {0xC0000128, "An I/O request was made on a closed file."},
    {0xC0000135, "The code execution cannot proceed because a required library was not found."},
    {0xC0000142, "A dynamic link library (DLL) initialization routine failed."},
    {0xC0000161, "An illegal character was found in the text."},
    {0xC0000163, "The character is not defined in the character set."},
    {0xC0000225, "The object was not found."},
    {0xC0000273, "There are no more matches."},
    {0xC0000275, "The file or directory is not a reparse point."},
    {0xC0000409, "A buffer overrun was detected in this application."},
    {0xC000042B, "An implementation limit was reached."},
    {0xC0000602, "A fail fast exception occurred."},
    {0xC000A083, "The XML text could not be parsed."},
};

template <size_t N>
const char* FindText(const MessageText (&table)[N], uint32_t id) {
  for (const MessageText& entry : table) {
    if (entry.id == id) return entry.text;
  }
  return nullptr;
}

// The system's text for a message id: a Win32 error, its HRESULT form, or
// another HRESULT that the library reports.
const char* SystemText(uint32_t id) {
  if ((id & 0xFFFF0000u) == 0x80070000u) return FindText(kWin32Messages, id & 0xFFFF);
  if (id <= 0xFFFF) return FindText(kWin32Messages, id);
  return FindText(kResultMessages, id);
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

// Appends one code point as UTF-8; unpaired surrogates become U+FFFD.
size_t EncodeUtf8(uint32_t codePoint, char* out) {
  if (codePoint < 0x80) {
    out[0] = static_cast<char>(codePoint);
    return 1;
  }
  if (codePoint < 0x800) {
    out[0] = static_cast<char>(0xC0 | (codePoint >> 6));
    out[1] = static_cast<char>(0x80 | (codePoint & 0x3F));
    return 2;
  }
  if (codePoint < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (codePoint >> 12));
    out[1] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (codePoint & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (codePoint >> 18));
  out[1] = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (codePoint & 0x3F));
  return 4;
}

// Writes UTF-16 text as UTF-8 through a fixed buffer: the report path
// allocates nothing.
void WriteUtf8(int fd, LPCWSTR text) {
  char chunk[512];
  size_t used = 0;
  for (size_t i = 0; text[i] != 0; ++i) {
    uint32_t unit = text[i];
    uint32_t codePoint = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      codePoint = 0x10000 + ((unit - 0xD800) << 10) + (static_cast<uint32_t>(text[i + 1]) - 0xDC00);
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      codePoint = 0xFFFD;
    }
    if (used + 4 > sizeof(chunk)) {
      WriteAll(fd, chunk, used);
      used = 0;
    }
    used += EncodeUtf8(codePoint, chunk + used);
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
  if ((flags & FORMAT_MESSAGE_FROM_HMODULE) != 0) text = FindText(kStatusMessages, messageId);
  if (text == nullptr && (flags & FORMAT_MESSAGE_FROM_SYSTEM) != 0) text = SystemText(messageId);
  if (text == nullptr) {
    t_lastError = kMessageNotFound;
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
