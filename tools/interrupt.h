// How a command stops when the user interrupts it: SIGINT (Ctrl-C) and
// SIGTERM ask the work to stop instead of ending the process where it is, so
// that the work can remove what it had not finished (a build's temporary data
// file, extract's temporary files) and the command can end with the status a
// shell gives a command that a signal ended (128 + the signal's number: 130,
// 143). The work is asked through the store's progress callback, which the
// store's long operations (an image build, an extract) call on the thread
// that called them (StoppingProgress below), or through StopRequested()
// between steps of the command's own.
#pragma once

#include <array>
#include <csignal>
#include <cstdint>
#include <string>

#include "zarnfs/reader.h"

namespace pelorin::tools {

// While one lives, the first SIGINT or SIGTERM is noted and does not end the
// process; a second one of the same kind ends it as before, for a user who
// will not wait. The handlers are restored when it goes. One at a time in a
// process (signal dispositions are the process's).
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // Whether a signal has asked the work to stop. Any thread, any time.
  static bool StopRequested();
  // The signal that asked, 0 when none came.
  static int Signal();
  // The exit status of a command that ends now: 128 + the signal's number
  // once one came, else `code`.
  static int ExitCode(int code);

 private:
  // The dispositions to restore: SIGINT's, SIGTERM's.
  std::array<struct sigaction, 2> previous_;
};

// The store's progress callback for work that stops on a signal: each report
// is handed on to `next` (when there is one), and once a signal has come the
// store is asked to stop (its call fails with ERROR_CANCELLED).
class StoppingProgress {
 public:
  StoppingProgress(ZarnProgressCallback next, void* nextContext) : next_(next), nextContext_(nextContext) {}
  // Switches the process-wide callback off again when Install() set it.
  ~StoppingProgress();
  StoppingProgress(const StoppingProgress&) = delete;
  StoppingProgress& operator=(const StoppingProgress&) = delete;

  // Makes this the store's process-wide callback of image writing
  // (ZarnSetProgressCallback), in place of any other.
  void Install();

  // The callback, with this object as its context: for an operation that
  // takes one of its own (extract).
  static int Report(uint64_t entries, uint64_t bytes, void* context);

 private:
  ZarnProgressCallback next_;
  void* nextContext_;
  bool installed_ = false;
};

// Prints "pelorin: WHAT: 0x800704C7 The operation was canceled by the user."
// on stderr and ends the command with 128 + the signal's number.
[[noreturn]] void EndInterrupted(const std::string& what);

}  // namespace pelorin::tools
