// The stop that Ctrl-C or SIGTERM asks of push and pull: the one place the
// registry commands handle signals.
#pragma once

namespace pelorin::tools {

// While it lives, SIGINT and SIGTERM ask the transfer to stop (the first
// one; a second one ends the process at once, as the default does).
class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  static bool Requested();
  // 128 + the signal's number once one came, else `code`.
  static int ExitCode(int code);
};

}  // namespace pelorin::tools
