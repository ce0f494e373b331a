// Test helpers that replace one call of the image store for a scope, as
// platform/testing/seam_override.h does for the OS seam.
//
//   store::testing::ScopedCall<&store::Calls::ZarnCommitImage> fail(
//       [](ZarnImageHandle) -> HRESULT { return E_FAIL; });
//
// FaultOnCall<Member> fails the Nth call and forwards the others to the entry
// that was in place before.
#pragma once

#include "capture/store_calls.h"
#include "platform/testing/scoped_override.h"

namespace store::testing {

template <auto Member>
using ScopedCall = seam::ScopedOverride<&g_calls, Member>;

template <auto Member>
using FaultOnCall = seam::FaultOnCall<&g_calls, Member>;

// The entry of the untouched default table, for replacements that forward.
template <auto Member>
auto DefaultCall() {
  return DefaultCalls().*Member;
}

}  // namespace store::testing
