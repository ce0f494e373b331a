/*
 * Runs a command in a child process and returns its exit status with stdout and stderr merged into
 * one string. One way gives it a pseudo-terminal and can signal it once its progress reaches a
 * chosen share; the other runs it as another user behind a pipe. In both, the parent reads until
 * the output ends and then reaps the child.
 */
#include "tests/tools/command_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pelorin_test {
namespace {

constexpr int kExecFailed = 127;

// The pointers lead into the caller's strings, which must outlive the result; execv needs the
// closing null.
std::vector<char*> ArgvOf(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

int StatusOf(int waited) {
  if (WIFEXITED(waited)) return WEXITSTATUS(waited);
  // A death by signal maps as in a shell: SIGTERM, 15, gives 143.
  if (WIFSIGNALED(waited)) return 128 + WTERMSIG(waited);
  return -1;
}

int Wait(pid_t pid) {
  int waited = 0;
  while (::waitpid(pid, &waited, 0) < 0 && errno == EINTR) {
  }
  return StatusOf(waited);
}

// Each "N/M entries" of the progress after `*from`, the last one into
// `shown` and `expected`; `*from` moves past what was read.
bool LastProgress(const std::string& output, size_t* from, uint64_t* shown, uint64_t* expected) {
  bool found = false;
  // Steps back from " entries" over digits and '/', so "12/40 entries" yields 12 and 40. Text cut
  // off by a read is found on a later call, since `*from` moves only past matches.
  for (size_t at; (at = output.find(" entries", *from)) != std::string::npos; *from = at + 1) {
    size_t start = at;
    while (start > 0 && (std::isdigit(static_cast<unsigned char>(output[start - 1])) || output[start - 1] == '/')) {
      --start;
    }
    unsigned long long n = 0, m = 0;
    if (std::sscanf(output.c_str() + start, "%llu/%llu entries", &n, &m) == 2) {
      *shown = n;
      *expected = m;
      found = true;
    }
  }
  return found;
}

// Reads all a file descriptor gives until its other end closes.
std::string Drain(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

}  // namespace

std::vector<std::string> Pelorin(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), PELORIN_CLI);
  return arguments;
}

CommandRun RunOnTerminal(const std::vector<std::string>& argv, const Interrupt& interrupt) {
  CommandRun run;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return run;
  const std::string slave = ::ptsname(master);
  std::vector<char*> args = ArgvOf(argv);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    // After setsid, opening the terminal without O_NOCTTY makes it the child's controlling
    // terminal.
    const int terminal = ::open(slave.c_str(), O_RDWR);
    const int nothing = ::open("/dev/null", O_RDONLY);
    if (terminal < 0 || nothing < 0) ::_exit(kExecFailed);
    ::dup2(nothing, 0);
    ::dup2(terminal, 1);
    ::dup2(terminal, 2);
    ::setenv("TERM", "xterm", 1);
    ::execv(args[0], args.data());
    ::_exit(kExecFailed);
  }
  size_t parsed = 0;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // EIO once the command and everything it started have closed the terminal.
    if (got <= 0) break;
    run.output.append(buffer, static_cast<size_t>(got));
    uint64_t shown = 0, expected = 0;
    // With a fraction of 0.5 and 40 entries expected, the signal goes out once 20 or more are
    // shown, and just once.
    if (interrupt.signal != 0 && !run.signalled && LastProgress(run.output, &parsed, &shown, &expected) &&
        static_cast<double>(shown) >= interrupt.fraction * static_cast<double>(expected)) {
      ::kill(pid, interrupt.signal);
      run.signalled = true;
      run.entriesShown = shown;
    }
  }
  ::close(master);
  run.status = Wait(pid);
  return run;
}

CommandRun RunAs(uid_t uid, gid_t gid, const std::vector<std::string>& argv) {
  CommandRun run;
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return run;
  std::vector<char*> args = ArgvOf(argv);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe[1], 1);
    ::dup2(pipe[1], 2);
    // Groups go before the user: once the user ID is given up, the process may no longer change
    // them.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      ::_exit(kExecFailed);
    }
    ::execv(args[0], args.data());
    ::_exit(kExecFailed);
  }
  ::close(pipe[1]);
  // Draining comes before waiting, since a child blocked on a full pipe would never exit.
  run.output = Drain(pipe[0]);
  ::close(pipe[0]);
  run.status = Wait(pid);
  return run;
}

}  // namespace pelorin_test
