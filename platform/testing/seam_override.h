// Test helpers that replace one call of the platform seam for a scope.
//
//   os::testing::ScopedCall<&os::Calls::GetFileSizeEx> fail(
//       [](HANDLE, PLARGE_INTEGER) -> BOOL { os::SetLastError(5); return FALSE; });
//
// The previous entry is restored when the object leaves scope. A replacement is
// a plain function (a lambda without captures); state it needs lives in a
// static or in the fixture. FaultOnCall<Member> fails the Nth call and forwards
// the others to the entry that was in place before.
#pragma once

#include "platform/seam.h"
#include "platform/testing/scoped_override.h"

namespace os::testing {

template <auto Member>
using ScopedCall = seam::ScopedOverride<&g_calls, Member>;

template <auto Member>
using FaultOnCall = seam::FaultOnCall<&g_calls, Member>;

// The entry of the untouched default table, for replacements that forward.
template <auto Member>
auto DefaultCall() {
  return DefaultCalls().*Member;
}

}  // namespace os::testing
