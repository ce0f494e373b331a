// What every seam-driven capture test needs: result exceptions raised as the
// loaded module raises them, and the reported lines caught.
#pragma once

#include <gtest/gtest.h>

#include "result/hooks.h"
#include "result/result_exception.h"
#include "tests/capture/report_capture.h"

namespace capture_test {

// Installs ThrowFailureAsException in ResultExceptionHook for its scope, as
// the module's load does.
class ScopedExceptionHook {
 public:
  ScopedExceptionHook() { pelorin::ResultExceptionHook = &pelorin::ThrowFailureAsException; }
  ~ScopedExceptionHook() { pelorin::ResultExceptionHook = nullptr; }
  ScopedExceptionHook(const ScopedExceptionHook&) = delete;
  ScopedExceptionHook& operator=(const ScopedExceptionHook&) = delete;
};

// Keeps a call from becoming a tail call, so that the return address of the
// call lies inside the calling function.
#define CAPTURE_TEST_NO_TAIL_CALL() asm volatile("" ::: "memory")

}  // namespace capture_test
