// A small module with the library's failure layer and load code.
#include "tests/module/test_module.h"

#include <atomic>

#include "result/failure_history.h"
#include "result/report.h"

#if defined(_WIN32)
// extern "C" keeps the exported names unmangled, so a lookup by plain name in the loaded library
// finds them.
#define TEST_MODULE_EXPORT extern "C" __declspec(dllexport)
#else
#define TEST_MODULE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

TEST_MODULE_EXPORT void TestModuleReport(HRESULT hr) {
  pelorin::ReturnCode(PELORIN_CALLER, 21, "test_module.cpp", hr);
}

TEST_MODULE_EXPORT HRESULT TestModuleReportStatus(NTSTATUS status) {
  return pelorin::ReturnStatus(PELORIN_CALLER, 25, "test_module.cpp", status);
}

TEST_MODULE_EXPORT void TestModuleRaise(HRESULT hr) {
  pelorin::RaiseCode(PELORIN_CALLER, 29, "test_module.cpp", hr);
}

TEST_MODULE_EXPORT void* TestModuleBlock() {
  // The anchor's pointer is a plain field, so atomic_ref is what makes this read atomic. A store
  // from another thread has to be atomic too, or the two race.
  return std::atomic_ref<pelorin::SharedFailureBlock*>(pelorin::ModuleSharedBlockAnchor.block)
      .load();
}

TEST_MODULE_EXPORT os::Calls* TestModuleCalls() { return &os::g_calls; }
