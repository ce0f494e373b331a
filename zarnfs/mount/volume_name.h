// The text form of a volume GUID, as used for mount directories and on the
// command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace zarnfs {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex digits: the form
// Windows itself prints a GUID in.
std::string GuidToText(const GUID& guid);

// Accepts the text with or without braces, in either case.
std::optional<GUID> GuidFromText(std::string_view text);

}  // namespace zarnfs
