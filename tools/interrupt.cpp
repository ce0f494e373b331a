#include "tools/interrupt.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <tuple>

#include <CLI/CLI.hpp>

#include "tools/command_support.h"

namespace pelorin::tools {
namespace {

constexpr int kStoppingSignals[] = {SIGINT, SIGTERM};
// What a shell reports for a command that a signal ended: 128 + its number.
constexpr int kSignalExitBase = 128;
constexpr HRESULT kCancelled = HRESULT_FROM_WIN32(ERROR_CANCELLED);

// A signal handler has no context to reach: the one signal that asked is kept
// here, for the process. Lock-free, so that the handler may store it.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void NoteSignal(int signal) {
  int none = 0;
  g_signal.compare_exchange_strong(none, signal);
}

}  // namespace

InterruptScope::InterruptScope() {
  static_assert(std::size(kStoppingSignals) == std::tuple_size_v<decltype(previous_)>);
  g_signal.store(0);
  struct sigaction action{};
  action.sa_handler = &NoteSignal;
  sigemptyset(&action.sa_mask);
  // Calls in progress go on (no EINTR for the work to handle); the handler
  // goes after its first signal, so that a second one ends the process.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (size_t i = 0; i < std::size(kStoppingSignals); ++i) {
    ::sigaction(kStoppingSignals[i], &action, &previous_[i]);
  }
}

InterruptScope::~InterruptScope() {
  for (size_t i = 0; i < std::size(kStoppingSignals); ++i) {
    ::sigaction(kStoppingSignals[i], &previous_[i], nullptr);
  }
}

bool InterruptScope::StopRequested() { return g_signal.load() != 0; }

int InterruptScope::Signal() { return g_signal.load(); }

int InterruptScope::ExitCode(int code) {
  const int signal = g_signal.load();
  return signal != 0 ? kSignalExitBase + signal : code;
}

StoppingProgress::~StoppingProgress() {
  if (installed_) ZarnSetProgressCallback(nullptr, nullptr);
}

void StoppingProgress::Install() {
  ZarnSetProgressCallback(&StoppingProgress::Report, this);
  installed_ = true;
}

int StoppingProgress::Report(uint64_t entries, uint64_t bytes, void* context) {
  const auto* self = static_cast<const StoppingProgress*>(context);
  if (self->next_ != nullptr) self->next_(entries, bytes, self->nextContext_);
  return InterruptScope::StopRequested() ? 1 : 0;
}

void EndInterrupted(const std::string& what) {
  const std::string shown = IsTerminal(stderr) ? ForTerminal(what) : what;
  std::fprintf(stderr, "pelorin: %s: 0x%08X %s\n", shown.c_str(), static_cast<unsigned>(kCancelled),
               Narrow(zarnfs::DescribeResult(kCancelled)).c_str());
  const int signal = InterruptScope::Signal();
  throw CLI::RuntimeError(kSignalExitBase + (signal != 0 ? signal : SIGINT));
}

}  // namespace pelorin::tools
