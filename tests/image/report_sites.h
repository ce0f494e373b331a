// Catches where each report was made, through the failure-history hook: the
// source file, the line and the caller's address, in report order.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/types.h"
#include "result/hooks.h"
#include "tests/support/report_capture.h"

namespace pelorin::testing {

struct ReportSite {
  std::string fileName;
  unsigned line = 0;
  void* callerAddress = nullptr;
  HRESULT hr = S_OK;
  std::string message;
};

// While alive, every report lands in sites(). One at a time.
class ReportSites {
 public:
  ReportSites();
  ~ReportSites();
  ReportSites(const ReportSites&) = delete;
  ReportSites& operator=(const ReportSites&) = delete;

  const std::vector<ReportSite>& sites() const;

 private:
  FailureHistoryRoutine saved_;
};

using test_support::IsInside;

}  // namespace pelorin::testing
