#include "tools/interrupt_watch.h"

#include <signal.h>

#include <csignal>

namespace pelorin::tools {
namespace {

// A signal handler has no context to be given: the signal that came is kept
// where it can read it, for as long as an InterruptWatch lives.
volatile std::sig_atomic_t g_signal = 0;

extern "C" void OnSignal(int number) {
  if (g_signal != 0) {
    // A second one: the user wants out now.
    signal(number, SIG_DFL);
    raise(number);
    return;
  }
  g_signal = number;
}

}  // namespace

InterruptWatch::InterruptWatch() {
  g_signal = 0;
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
}

InterruptWatch::~InterruptWatch() {
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
}

bool InterruptWatch::Requested() { return g_signal != 0; }

int InterruptWatch::ExitCode(int code) { return g_signal != 0 ? 128 + g_signal : code; }

}  // namespace pelorin::tools
