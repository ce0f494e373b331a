// A test process playing the part of one module of the failure layer: the
// fixture installs the hooks and an anchor as the module's initialisers would,
// and notes every report that reaches the failure history.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/seam.h"
#include "platform/wide.h"
#include "result/failure_history.h"
#include "result/hooks.h"
#include "result/module_identity.h"
#include "result/report.h"
#include "result/shared_block.h"
#include "result/system_routines.h"

namespace failure_state_test {

struct SeenReport {
  HRESULT hr;
  std::string fileName;
  unsigned line;
};

class SeenReports {
 public:
  void Add(const pelorin::FailureRecord& record) {
    std::lock_guard<std::mutex> guard(lock_);
    reports_.push_back({record.hr, record.fileName ? record.fileName : "", record.line});
  }
  std::vector<SeenReport> Take() {
    std::lock_guard<std::mutex> guard(lock_);
    return std::move(reports_);
  }
  void Clear() { Take(); }

 private:
  std::mutex lock_;
  std::vector<SeenReport> reports_;
};

inline SeenReports& Seen() {
  static SeenReports seen;
  return seen;
}

// Notes the report, then hands it on as the installed routine would be.
inline void NotingHistoryHook(pelorin::FailureRecord& record, char* context, size_t capacity) {
  Seen().Add(record);
  pelorin::OfferFailureToHistory(record, context, capacity);
}

inline size_t CountFrom(const std::vector<SeenReport>& reports, const char* fileName, HRESULT hr) {
  size_t count = 0;
  for (const SeenReport& r : reports) count += (r.fileName == fileName && r.hr == hr) ? 1 : 0;
  return count;
}

inline WideString BlockMutexName() {
  WCHAR name[pelorin::kObjectNameCapacity];
  pelorin::FormatBlockMutexName(name, pelorin::kSharedBlockVersion);
  return WideString(name);
}
inline WideString LowSemaphoreName() { return BlockMutexName() + WIDE("_p0"); }
inline WideString HighSemaphoreName() { return LowSemaphoreName() + WIDE("h"); }

inline bool SemaphoreExists(const WideString& name) {
  HANDLE h = os::OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str());
  if (h == nullptr) return false;
  os::CloseHandle(h);
  return true;
}

// Opening a mutex by creating it: ERROR_ALREADY_EXISTS tells that it lived.
inline bool MutexExists(const WideString& name) {
  HANDLE h = os::CreateMutexExW(nullptr, name.c_str(), 0, MUTEX_ALL_ACCESS);
  if (h == nullptr) return false;
  const bool existed = os::GetLastError() == static_cast<DWORD>(ERROR_ALREADY_EXISTS);
  os::CloseHandle(h);
  return existed;
}

inline bool BlockObjectsExist() {
  return MutexExists(BlockMutexName()) || SemaphoreExists(LowSemaphoreName()) ||
         SemaphoreExists(HighSemaphoreName());
}

// A node for the calling thread, made and linked as a watching module would.
inline pelorin::ThreadFailureNode* WatchThisThread(pelorin::SharedFailureBlock& block,
                                                   uint32_t watchMark) {
  auto* node = static_cast<pelorin::ThreadFailureNode*>(
      os::HeapAlloc(os::GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(pelorin::ThreadFailureNode)));
  node->threadId = os::GetCurrentThreadId();
  node->history.watchMark = watchMark;
  auto& head = block.threadTable[node->threadId % pelorin::kThreadTableSize];
  node->next = head;
  head = node;
  return node;
}

// Makes the shutdown query answer true for a scope.
class ScopedShutdown {
 public:
  ScopedShutdown() : saved_(pelorin::DllShutdownQueryHook) {
    pelorin::DllShutdownQueryHook = [] { return true; };
  }
  ~ScopedShutdown() { pelorin::DllShutdownQueryHook = saved_; }
  ScopedShutdown(const ScopedShutdown&) = delete;
  ScopedShutdown& operator=(const ScopedShutdown&) = delete;

 private:
  pelorin::DllShutdownQueryRoutine saved_;
};

class FailureStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(BlockObjectsExist()) << "a block of an earlier test is still alive";
    Seen().Clear();
    pelorin::FailureHistoryHook = &NotingHistoryHook;
    pelorin::ModuleNameHook = &pelorin::CurrentModuleName;
    pelorin::NtStatusToWin32Hook = &pelorin::NtStatusToWin32Error;
    pelorin::DllShutdownQueryHook = &pelorin::IsDllShutdownInProgress;
    pelorin::DisownAllocationHook = &pelorin::DisownHeapAllocation;
    pelorin::SharedBlockAnchorPointer = &anchor_;
  }

  void TearDown() override {
    if (anchor_.block != nullptr) pelorin::ReleaseSharedBlock(anchor_.block);
    anchor_.block = nullptr;
    pelorin::SharedBlockAnchorPointer = nullptr;
    pelorin::FailureHistoryHook = nullptr;
    pelorin::ModuleNameHook = nullptr;
    pelorin::NtStatusToWin32Hook = nullptr;
    pelorin::DllShutdownQueryHook = nullptr;
    pelorin::DisownAllocationHook = nullptr;
    EXPECT_FALSE(BlockObjectsExist());
  }

  // A failure reported as the library's own code would.
  static void ReportFailure(HRESULT hr) { pelorin::ReturnCode(PELORIN_CALLER, 77, "test.cpp", hr); }

  pelorin::SharedBlockAnchor anchor_{pelorin::kSharedBlockVersion, nullptr};
};

}  // namespace failure_state_test
