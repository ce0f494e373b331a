// The one report routine and the module-wide report state behind it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "platform/types.h"
#include "result/failure_record.h"

namespace pelorin {

// Where a failure was seen, as the call site passes it.
struct FailureLocation {
  void* callerAddress;
  unsigned line;
  const char* fileName;
};

// Size in UTF-16 units of the buffer for a caller's formatted message.
constexpr size_t kFailureMessageCapacity = 2048;
// Size in bytes of the call-context buffer handed to the failure history.
constexpr size_t kCallContextCapacity = 1024;

// Makes the message of a formatted entry point: the narrow format is widened
// unit by unit and applied to the arguments, cut to capacity - 1 units. No
// format gives an empty text. capacity must be at least 1.
void FormatCallerMessage(WCHAR* buffer, size_t capacity, const char* format,
                         va_list arguments) noexcept;

// Fills, counts and publishes the record, writes the log line to an attached
// debugger, and ends by the kind: returns for Return and Log, throws through
// ResultExceptionHook for Exception, ends the process for FailFast. A code
// that is not a failure ends the process for Return and Exception.
void DispatchFailure(FailureKind kind, const FailureLocation& location, void* returnAddress,
                     const FailureCodes& codes, const WCHAR* message);

// The per-kind counters: each bumps its counter atomically and gives the new
// value. NoteFailFast keeps no counter and gives 1. The hr is not kept.
int32_t CountExceptionFailure(HRESULT hr) noexcept;
int32_t CountReturnFailure(HRESULT hr) noexcept;
int32_t CountLogFailure(HRESULT hr) noexcept;
int32_t NoteFailFast(HRESULT hr) noexcept;

// The module's report sequence after an atomic increment.
int32_t NextFailureSequence() noexcept;

}  // namespace pelorin
