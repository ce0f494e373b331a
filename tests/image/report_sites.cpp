/*
 * Copies failure records into one shared list, null texts as empty strings, while a ReportSites
 * object holds FailureHistoryHook.
 */
#include "tests/image/report_sites.h"

#include "tests/image/fake_tree.h"

namespace pelorin::testing {
namespace {

std::vector<ReportSite> g_sites;

void KeepSite(FailureRecord& record, char*, size_t) {
  g_sites.push_back(ReportSite{record.fileName ? record.fileName : "", record.line,
                               record.callerAddress, record.hr,
                               record.message ? Narrow(WideString(record.message)) : ""});
}

}  // namespace

ReportSites::ReportSites() : saved_(FailureHistoryHook) {
  g_sites.clear();
  FailureHistoryHook = &KeepSite;
}

ReportSites::~ReportSites() {
  FailureHistoryHook = saved_;
  // A reference obtained from sites() sees an empty list from here on.
  g_sites.clear();
}

const std::vector<ReportSite>& ReportSites::sites() const { return g_sites; }

}  // namespace pelorin::testing
