// What every seam-driven capture test needs: result exceptions raised as the
// loaded module raises them, the reported lines caught, and the shared test
// values.
#pragma once

#include <gtest/gtest.h>

#include "result/hooks.h"
#include "result/result_exception.h"
#include "tests/support/report_capture.h"
#include "tests/support/values.h"

namespace capture_test {

using test_support::Bytes;
using test_support::Concat;
using test_support::IsInside;
using test_support::Narrow;
using test_support::Pattern;
using test_support::ReportCapture;
using test_support::U32;

// Installs ThrowFailureAsException in ResultExceptionHook for its scope, as
// the module's load does.
class ScopedExceptionHook {
 public:
  ScopedExceptionHook() { pelorin::ResultExceptionHook = &pelorin::ThrowFailureAsException; }
  ~ScopedExceptionHook() { pelorin::ResultExceptionHook = nullptr; }
  ScopedExceptionHook(const ScopedExceptionHook&) = delete;
  ScopedExceptionHook& operator=(const ScopedExceptionHook&) = delete;
};

}  // namespace capture_test
