// Runs the `pelorin` command as a user would: on a terminal of its own (a
// pseudo-terminal, where it draws its progress) with a signal sent once the
// progress shows the entries asked for, or as another user.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pelorin_test {

struct CommandRun {
  int status = -1;     // the exit status; 128 + N for a process that signal N ended
  std::string output;  // stdout and stderr as they came (on a terminal: with its redraws)
  uint64_t entriesShown = 0;  // the entries the progress showed when the signal was sent
  bool signalled = false;     // the signal was sent before the command ended
};

// When to interrupt a command on a terminal: `signal` once its progress line
// shows at least `fraction` of the entries it expects (0: at the first line).
struct Interrupt {
  int signal = 0;
  double fraction = 0;
};

// The `pelorin` built beside the tests, with `arguments`.
std::vector<std::string> Pelorin(std::vector<std::string> arguments);

// Runs `argv` with its stdout and stderr on a pseudo-terminal and sends
// `interrupt.signal` (when not 0) as its progress passes `interrupt.fraction`.
CommandRun RunOnTerminal(const std::vector<std::string>& argv, const Interrupt& interrupt);

// Runs `argv` as user `uid` and group `gid` (no other groups), its stdout and
// stderr into `output`.
CommandRun RunAs(uid_t uid, gid_t gid, const std::vector<std::string>& argv);

}  // namespace pelorin_test
