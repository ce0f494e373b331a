// Test helpers that replace one entry of a call table for a scope. They work
// on any table of function pointers: the OS seam (platform/testing/
// seam_override.h) and the image store's calls (capture/testing/
// store_override.h) name their own shorthands for them.
//
//   seam::ScopedOverride<&os::g_calls, &os::Calls::GetFileSizeEx> fail(
//       [](HANDLE, PLARGE_INTEGER) -> BOOL { os::SetLastError(5); return FALSE; });
//
// The previous entry is restored when the object leaves scope. A replacement is
// a plain function (a lambda without captures); state it needs lives in a
// static or in the fixture.
#pragma once

#include <atomic>
#include <type_traits>

namespace seam {

template <auto* Table, auto Member>
class ScopedOverride {
 public:
  using Fn = std::remove_reference_t<decltype(Table->*Member)>;

  explicit ScopedOverride(Fn replacement) : saved_(Table->*Member) { Table->*Member = replacement; }
  ~ScopedOverride() { Table->*Member = saved_; }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

  // The entry that was in place before this override.
  Fn previous() const { return saved_; }

 private:
  Fn saved_;
};

// Fails the Nth call of one entry (1 is the first call after construction) by
// calling `failure` in its place, and forwards every other call to the entry
// that was in place before. The count is shared by all threads. One
// FaultOnCall per entry at a time: its state is static, since the entry it
// installs is a plain function.
//
//   seam::FaultOnCall<&os::g_calls, &os::Calls::ReadFile> third(3,
//       [](HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) -> BOOL {
//         os::SetLastError(ERROR_READ_FAULT);
//         return FALSE;
//       });
template <auto* Table, auto Member>
class FaultOnCall {
 public:
  using Fn = typename ScopedOverride<Table, Member>::Fn;

  FaultOnCall(unsigned failingCall, Fn failure)
      : override_(Arm(failingCall, failure, Table->*Member)) {}
  FaultOnCall(const FaultOnCall&) = delete;
  FaultOnCall& operator=(const FaultOnCall&) = delete;

  // Calls of the entry since construction, the failed one included.
  unsigned calls() const { return state_.calls.load(); }
  // Whether the failing call has happened (never for call 0).
  bool fired() const { return state_.failingCall != 0 && calls() >= state_.failingCall; }

 private:
  struct State {
    std::atomic<unsigned> calls{0};
    unsigned failingCall = 0;
    Fn failure = nullptr;
    Fn previous = nullptr;
  };

  template <class F>
  struct Trampoline;
  template <class R, class... Args>
  struct Trampoline<R (*)(Args...)> {
    static R Call(Args... args) {
      const unsigned call = state_.calls.fetch_add(1) + 1;
      return (call == state_.failingCall ? state_.failure : state_.previous)(args...);
    }
  };

  static Fn Arm(unsigned failingCall, Fn failure, Fn previous) {
    state_.calls.store(0);
    state_.failingCall = failingCall;
    state_.failure = failure;
    state_.previous = previous;
    return &Trampoline<Fn>::Call;
  }

  static inline State state_;
  ScopedOverride<Table, Member> override_;
};

}  // namespace seam
