// The failure record: what one report knows about one failure.
//
// A FailureRecord lives in the frame of the report that fills it and points at
// texts it does not own (the call site's file name literal, the module's name
// buffer, the report's message buffer). It is valid only while the report
// runs; whoever keeps a failure longer copies what it needs.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace pelorin {

// The kind of a report, which also decides how the report ends. Signed 32-bit;
// values outside the four below can appear in a record handed in from outside.
enum class FailureKind : int32_t {
  Exception = 0,  // raises a ResultException
  Return = 1,     // gives the code back to the caller
  Log = 2,        // notes the failure and goes on
  FailFast = 3,   // ends the process
};

// One failure's code in both families, made by the entry point.
struct FailureCodes {
  HRESULT hr;
  NTSTATUS ntStatus;
  bool isNtStatus;  // reported as an NTSTATUS
};

// Codes made from an HRESULT: the status is ResultToStatus(hr).
FailureCodes CodesFromResult(HRESULT hr) noexcept;
// Codes made from an NTSTATUS: the HRESULT is StatusToResult(status).
FailureCodes CodesFromStatus(NTSTATUS status) noexcept;

// A call context open on the reporting thread. No part of this system opens
// one, so every snapshot in a report is all zero.
struct ContextSnapshot {
  int32_t id;
  const char* name;
  const WCHAR* text;
};

// FailureRecord::flags bit: the failure was reported as an NTSTATUS.
constexpr uint32_t kFailureFromNtStatus = 8;

struct FailureRecord {
  FailureKind kind;
  uint32_t flags;             // kFailureFromNtStatus or 0
  HRESULT hr;                 // negative once the record is complete
  NTSTATUS ntStatus;          // the same failure as an NTSTATUS
  int32_t sequence;           // the module's running report number, from 1
  const WCHAR* message;       // the caller's formatted message, or null
  uint32_t threadId;          // the reporting thread
  const char* codeText;       // always null in this library
  const char* functionName;   // always null in this library
  const char* fileName;       // the call site's source file name, or null
  uint32_t line;              // line of the check
  int32_t kindCount;          // reports of this kind so far, this one included
  const char* callContext;    // always null in this library
  ContextSnapshot outerContext;
  ContextSnapshot innerContext;
  const char* moduleName;     // from ModuleNameHook, or null
  void* returnAddress;        // just behind the call of the entry point
  void* callerAddress;        // where the checking function returns to
};

}  // namespace pelorin
