// What a registry step gives back: success, or what failed in words the user
// can act on, with the HRESULT a reader or the mount hands on.
#pragma once

#include <string>
#include <string_view>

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
inline constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
inline constexpr HRESULT kAccessDenied = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
inline constexpr HRESULT kBadReference = HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
inline constexpr HRESULT kInvalidArgument = HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
inline constexpr HRESULT kDamaged = HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT);
inline constexpr HRESULT kNetwork = HRESULT_FROM_WIN32(ERROR_NETWORK_UNREACHABLE);
inline constexpr HRESULT kProtocol = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
inline constexpr HRESULT kReadFailed = HRESULT_FROM_WIN32(ERROR_READ_FAULT);
inline constexpr HRESULT kWriteFailed = HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
inline constexpr HRESULT kExists = HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
inline constexpr HRESULT kTooLarge = HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
inline constexpr HRESULT kTimedOut = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
inline constexpr HRESULT kCancelled = HRESULT_FROM_WIN32(ERROR_CANCELLED);
inline constexpr HRESULT kBusy = HRESULT_FROM_WIN32(ERROR_BUSY);

// Text that came from a registry (a title, a tag, an error message) made safe
// to show: control characters, '\' and bytes that are not UTF-8 become \xNN
// escapes, so that no name can drive a terminal or pass for another line.
std::string Shown(std::string_view text);

}  // namespace pelorin::registry
