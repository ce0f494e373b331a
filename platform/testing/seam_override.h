// Test helpers that replace one call of the platform seam for a scope.
//
//   ScopedCall<&os::Calls::GetFileSizeEx> fail(
//       [](HANDLE, PLARGE_INTEGER) -> BOOL { os::SetLastError(5); return FALSE; });
//
// The previous entry is restored when the object leaves scope. A replacement is
// a plain function (a lambda without captures); state it needs lives in a
// static or in the fixture. FaultOnCall<Member> fails the Nth call and forwards
// the others to the entry that was in place before.
#pragma once

#include <type_traits>
#include <utility>

#include "platform/seam.h"

namespace os::testing {

template <auto Member>
class ScopedCall {
 public:
  using Fn = std::remove_reference_t<decltype(g_calls.*Member)>;

  explicit ScopedCall(Fn replacement) : saved_(g_calls.*Member) { g_calls.*Member = replacement; }
  ~ScopedCall() { g_calls.*Member = saved_; }
  ScopedCall(const ScopedCall&) = delete;
  ScopedCall& operator=(const ScopedCall&) = delete;

  // The entry that was in place before this override.
  Fn previous() const { return saved_; }

 private:
  Fn saved_;
};

// The entry of the untouched default table, for replacements that forward.
template <auto Member>
auto DefaultCall() {
  return DefaultCalls().*Member;
}

}  // namespace os::testing
