// The one report routine: record, count, publish, show, end.
#include "result/dispatch.h"

#include <atomic>

#include "platform/seam.h"
#include "result/fail_fast.h"
#include "result/failure_line.h"
#include "result/hooks.h"

namespace pelorin {
namespace {

// Module-wide report state: zero at load, never reset.
constinit std::atomic<int32_t> g_sequence{0};
constinit std::atomic<int32_t> g_exceptionCount{0};
constinit std::atomic<int32_t> g_returnCount{0};
constinit std::atomic<int32_t> g_logCount{0};

// fetch_add gives the old value, hence the + 1: the first report gets 1. Relaxed order is enough
// to hand concurrent reports different numbers, but it orders no other memory.
int32_t Bump(std::atomic<int32_t>& counter) {
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

int32_t CountByKind(FailureKind kind, HRESULT hr) {
  switch (kind) {
    case FailureKind::Exception: return CountExceptionFailure(hr);
    case FailureKind::Return: return CountReturnFailure(hr);
    case FailureKind::Log: return CountLogFailure(hr);
    case FailureKind::FailFast: break;
  }
  return NoteFailFast(hr);
}

void WriteToDebugger(const FailureRecord& record, WCHAR* lineBuffer, size_t capacity) {
  // The line is formatted only when a debugger is there to read it; otherwise the buffer stays
  // empty.
  if (!os::IsDebuggerPresent()) return;
  FormatFailureLine(lineBuffer, capacity, record);
  os::OutputDebugStringW(lineBuffer);
}

}  // namespace

int32_t CountExceptionFailure(HRESULT) noexcept { return Bump(g_exceptionCount); }
int32_t CountReturnFailure(HRESULT) noexcept { return Bump(g_returnCount); }
int32_t CountLogFailure(HRESULT) noexcept { return Bump(g_logCount); }
int32_t NoteFailFast(HRESULT) noexcept { return 1; }
int32_t NextFailureSequence() noexcept { return Bump(g_sequence); }

// The record lives on this stack and borrows the caller's message, so a hook that wants either
// after the call must copy it.
void DispatchFailure(FailureKind kind, const FailureLocation& location, void* returnAddress,
                     const FailureCodes& codes, const WCHAR* message) {
  WCHAR lineBuffer[kFailureLineCapacity];
  char callContext[kCallContextCapacity];
  lineBuffer[0] = 0;
  callContext[0] = 0;

  FailureRecord record{};
  record.hr = codes.hr;
  record.ntStatus = codes.ntStatus;
  record.kindCount = CountByKind(kind, record.hr);
  record.kind = kind;
  record.flags = codes.isNtStatus ? kFailureFromNtStatus : 0;
  record.sequence = NextFailureSequence();
  // An empty message counts as none, so readers of the record need to test only the pointer.
  record.message = (message != nullptr && message[0] != 0) ? message : nullptr;
  record.threadId = os::GetCurrentThreadId();
  record.fileName = location.fileName;
  record.line = location.line;
  record.returnAddress = returnAddress;
  record.callerAddress = location.callerAddress;
  record.moduleName = ModuleNameHook != nullptr ? ModuleNameHook() : nullptr;

  // Runs before the success check below, so the history gets the code as reported even when the
  // process is about to end.
  if (FailureHistoryHook != nullptr) FailureHistoryHook(record, callContext, sizeof(callContext));

  if (record.hr >= 0) {
    // Ends before the debugger line is written. A Log report with a success code passes this block
    // unchanged.
    if (kind == FailureKind::Return || kind == FailureKind::Exception) FastFailNow();
    if (kind == FailureKind::FailFast) {
      // Both codes are replaced together, so that a fail-fast reported with S_OK still shows a
      // failure in the line and in the final record.
      record.hr = E_UNEXPECTED;
      record.ntStatus = STATUS_INTERNAL_ERROR;
    }
  }

  // Has to come before the branches below: the exception hook may throw, and a fail-fast does not
  // come back.
  WriteToDebugger(record, lineBuffer, kFailureLineCapacity);

  if (kind == FailureKind::Return || kind == FailureKind::Log) return;
  if (kind == FailureKind::Exception && ResultExceptionHook != nullptr) ResultExceptionHook(record);
  // A fail-fast report, or an exception report without its hook (or whose
  // hook came back).
  FailFastFromRecord(record);
}

}  // namespace pelorin
