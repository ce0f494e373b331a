// The Linux stand-ins behind the failure layer: message texts, the debugger
// test and its output.
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "platform/seam.h"
#include "platform/wide.h"

namespace {

constexpr DWORD kSystemFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
// Statuses are found only with the module flag; the same id asked with kSystemFlags alone gives
// error 317, as a test below checks.
constexpr DWORD kStatusFlags = kSystemFlags | FORMAT_MESSAGE_FROM_HMODULE;

// One answer of FormatMessageW. The length counts UTF-16 units without the terminator, and text
// stays empty when the length is 0.
struct Message {
  DWORD length;
  DWORD lastError;
  std::string text;
};

// The size is only what the call is told; the buffer has 256 units, so a caller must not pass
// more. The last error is cleared first, so a value read afterwards comes from this call. The
// braces evaluate left to right, which reads the last error before the conversion to narrow text
// runs.
Message Ask(DWORD flags, DWORD id, DWORD size = 256) {
  WCHAR buffer[256] = {u'#', 0};
  os::SetLastError(0);
  DWORD length = os::FormatMessageW(flags, nullptr, id, 0x400, buffer, size, nullptr);
  return {length, os::GetLastError(), length == 0 ? "" : os::NarrowForDisplay(buffer)};
}

TEST(LinuxFormatMessageTest, KnownCodesGiveOneLineEndingInALineBreak) {
  struct Case {
    DWORD flags;
    DWORD id;
    const char* text;
  };
  const Case cases[] = {
      {kSystemFlags, 5, "Access is denied.\r\n"},
      {kSystemFlags, 0x80070005, "Access is denied.\r\n"},  // the HRESULT form
      {kSystemFlags, 0x8007029C, "An assertion failure has occurred.\r\n"},
      {kSystemFlags, 0x8000FFFF, "Catastrophic failure.\r\n"},
      {kStatusFlags, 0xC0000022,
       "A process has requested access to an object that it does not have rights to.\r\n"},
      {kStatusFlags, 0xC0000034, "The object name is not found.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "id 0x" << c.id);
    Message message = Ask(c.flags, c.id);
    EXPECT_EQ(message.text, c.text);
    // The expected texts are plain ASCII, so bytes and UTF-16 units agree: "Access is denied.\r\n"
    // has 19 of each.
    EXPECT_EQ(message.length, std::char_traits<char>::length(c.text));
  }
}

TEST(LinuxFormatMessageTest, EveryCodeTheTablesNameHasAText) {
  for (DWORD id : {2u, 3u, 87u, 122u, 183u, 1314u, 4390u}) {
    EXPECT_NE(Ask(kSystemFlags, id).length, 0u) << id;
  }
  // 0x80000005 is a warning status rather than an error one, and must be found as well.
  for (DWORD id : {0xC0000017u, 0xC000003Au, 0xC00000E5u, 0x80000005u}) {
    EXPECT_NE(Ask(kStatusFlags, id).length, 0u) << std::hex << id;
  }
}

TEST(LinuxFormatMessageTest, UnknownCodesAndBadRequestsGiveNothing) {
  // This is 0xC0000022 with bit 0x10000000 added. The lookup does not take that bit off again to
  // find the status text.
  Message unknown = Ask(kSystemFlags, 0xD0000022);
  EXPECT_EQ(unknown.length, 0u);
  EXPECT_EQ(unknown.lastError, 317u);  // ERROR_MR_MID_NOT_FOUND
  // A status is not a system message without the module's table.
  EXPECT_EQ(Ask(kSystemFlags, 0xC0000022).lastError, 317u);
  // The text for 5 needs 20 units with its terminator. With room for 8 the call fails as a whole
  // instead of cutting the text.
  Message small = Ask(kSystemFlags, 5, 8);
  EXPECT_EQ(small.length, 0u);
  EXPECT_EQ(small.lastError, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(Ask(kSystemFlags | FORMAT_MESSAGE_ALLOCATE_BUFFER, 5).lastError,
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// A traced process counts as debugged and its lines go to standard error as
// UTF-8. The child asks to be traced by this process.
TEST(LinuxDebuggerTest, TracedProcessWritesLinesToStandardError) {
  EXPECT_FALSE(os::IsDebuggerPresent()) << "this test must not run under a debugger";
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(pipeEnds[1], STDERR_FILENO);
    ::close(pipeEnds[0]);
    // The exit code tells the parent what happened: 2 means tracing was refused, which skips the
    // test, and 3 means the trace was not noticed, which fails it. _exit keeps the child from
    // running the exit handlers and flushing the stdio buffers it inherited.
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(2);
    if (!os::IsDebuggerPresent()) ::_exit(3);
    // The accented letter is one UTF-16 unit and two UTF-8 bytes; the emoji is a surrogate pair
    // and must come out as one four-byte sequence, not as two halves.
    os::OutputDebugStringW(WIDE("caf\u00e9 \U0001F600 line\n"));
    ::_exit(0);
  }
  ::close(pipeEnds[1]);
  // The child is waited for before the pipe is read, so its output must stay small enough for the
  // pipe's buffer.
  int status = 0;
  // Nothing stops the child but signals, which are passed on.
  while (::waitpid(child, &status, 0) == child && WIFSTOPPED(status)) {
    int signal = WSTOPSIG(status);
    ::ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(signal)));
  }
  // The loop ends when read returns 0, which needs every write end closed: the parent's own above,
  // and the child's through its exit.
  std::string output;
  char chunk[256];
  ssize_t got;
  while ((got = ::read(pipeEnds[0], chunk, sizeof(chunk))) > 0) output.append(chunk, got);
  ::close(pipeEnds[0]);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "ptrace is not allowed here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(output, "caf\xC3\xA9 \xF0\x9F\x98\x80 line\n");
}

// Needs a process without a sink, so a test that registers one has to remove it again.
TEST(LinuxDebuggerTest, UntracedProcessWithoutSinkWritesNothing) {
  ASSERT_FALSE(os::IsDebuggerPresent());
  // Must neither crash nor need a debugger.
  os::OutputDebugStringW(WIDE("dropped\n"));
}

}  // namespace
