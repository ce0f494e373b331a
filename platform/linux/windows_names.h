// Names between their Linux form (UTF-8 bytes) and their Windows form
// (UTF-16), for one name at a time.
//
// A Linux name that Windows cannot hold is never renamed. Each byte that
// stops it (a byte that is not part of valid UTF-8, a control character, or
// one of \ : * ? " < > |) is carried as a lone low surrogate, U+DC00 plus the
// byte, which no real name contains and which every path call refuses: the
// entry then fails at its open, and the failure names it.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"
#include "platform/wide.h"

namespace os::lnx {

// The Windows form of `name`; `*exact` is false when it holds carried bytes.
WideString WindowsNameFromLinux(std::string_view name, bool* exact);

// Whether Windows can hold `name` as it is (UTF-16 without carried bytes).
bool IsHoldableWindowsName(WideStringView name);

// The Linux form of one Windows name: 0, ERROR_INVALID_NAME for a character
// that Windows does not allow in a name, ERROR_NO_UNICODE_TRANSLATION for
// UTF-16 that is not valid (such as a carried byte that was not valid UTF-8).
DWORD LinuxNameFromWindows(WideStringView name, std::string* out);

}  // namespace os::lnx
