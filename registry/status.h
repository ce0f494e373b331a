// What a registry step gives back: success, or what failed in words the user
// can act on, with the HRESULT a reader or the mount hands on.
#pragma once

#include <string>

#include "platform/types.h"

namespace pelorin::registry {

struct Status {
  HRESULT code = 0;
  std::string message;  // empty on success

  bool ok() const { return code >= 0; }
};

inline Status Ok() { return {}; }
inline Status Failure(HRESULT code, std::string message) { return {code, std::move(message)}; }

// The codes a registry step fails with.
inline constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002u);        // ERROR_FILE_NOT_FOUND
inline constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005u);    // ERROR_ACCESS_DENIED
inline constexpr HRESULT kBadReference = static_cast<HRESULT>(0x8007007Bu);    // ERROR_INVALID_NAME
inline constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x80070057u);  // ERROR_INVALID_PARAMETER
inline constexpr HRESULT kDamaged = static_cast<HRESULT>(0x80070570u);         // ERROR_FILE_CORRUPT
inline constexpr HRESULT kNetwork = static_cast<HRESULT>(0x800704CFu);  // ERROR_NETWORK_UNREACHABLE
inline constexpr HRESULT kProtocol = static_cast<HRESULT>(0x8007000Du);  // ERROR_INVALID_DATA
inline constexpr HRESULT kWriteFailed = static_cast<HRESULT>(0x8007001Du);  // ERROR_WRITE_FAULT

}  // namespace pelorin::registry
