// The codes the project returns and reports: Win32 errors, HRESULTs and
// NTSTATUS values, each with its name and the system's one-line text.
//
// The Linux stand-ins of FormatMessageW and RtlNtStatusToDosErrorNoTeb, the
// failure layer's HRESULT to NTSTATUS conversion and the store's descriptions
// all read this one table. Code elsewhere names a code (ERROR_..., E_...,
// STATUS_...) and never retypes its value.
#pragma once

#include <cstdint>
#include <span>

#include "platform/types.h"

namespace codes {

enum class Family : uint8_t {
  kWin32,   // a Win32 error; its HRESULT is HRESULT_FROM_WIN32(value)
  kResult,  // an HRESULT outside the Win32 facility
  kStatus,  // an NTSTATUS
};

struct Code {
  Family family;
  uint32_t value;
  const char* name;  // the identifier, as the Windows headers spell it
  const char* text;  // the system's text, without its line break
  // For a status: the Win32 error it converts to (ERROR_MR_MID_NOT_FOUND for
  // none). For a Win32 error or an HRESULT: the NTSTATUS its HRESULT converts
  // to when that is fixed rather than worked out by rule, 0 otherwise.
  uint32_t counterpart;
};

// Every code, Win32 errors first, then HRESULTs, then statuses.
std::span<const Code> All();

// The entry of `value` in `family`; null when the table does not hold it.
const Code* Find(Family family, uint32_t value);

// The entry for an HRESULT: the Win32 error of a HRESULT_FROM_WIN32 value
// (S_OK is ERROR_SUCCESS), or an HRESULT of its own; null otherwise.
const Code* FindResult(HRESULT hr);

// The text of a code, or null when the table has none.
const char* Win32Text(DWORD error);
const char* ResultText(HRESULT hr);
const char* StatusText(NTSTATUS status);

}  // namespace codes
