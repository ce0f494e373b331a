// Names as a Windows volume holds them: which are valid, and how they compare
// (case-insensitive, by upper-cased UTF-16 units; case is kept).
#pragma once

#include <vector>

#include "platform/wide.h"

namespace zarnfs {

WCHAR UpcaseUnit(WCHAR unit);
WideString UpcaseName(WideStringView name);
// <0, 0, >0 as the upper-cased names order.
int CompareNames(WideStringView a, WideStringView b);

// A file or directory name Windows can hold: 1 to 255 units, none of them NUL,
// a control character, '\', '/', ':', '<', '>', '"', '|', '?' or '*', and not
// "." or "..".
bool IsValidName(WideStringView name);
// A stream name: 1 to 255 units, no NUL, '\', '/' or ':'.
bool IsValidStreamName(WideStringView name);

// Splits "a\b/c" into names; the empty path gives none. kInvalidName when a
// name is not valid (an empty one included).
HRESULT SplitPath(WideStringView path, std::vector<WideStringView>* names);

}  // namespace zarnfs
