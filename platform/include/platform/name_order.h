// How a Windows volume orders the names of a directory: by their upper-cased
// UTF-16 units, then by their exact units, so that names differing only in
// letter case (as NTFS holds POSIX-namespace names) are distinct and lie side
// by side. Both the store and the Linux listing of a directory use it, so a
// tree walked on Linux meets its names in the order NTFS lists them.
#pragma once

#include "platform/wide.h"

namespace os {

WCHAR UpcaseUnit(WCHAR unit);
WideString UpcaseName(WideStringView name);
// <0, 0, >0 as the upper-cased names order.
int CompareNames(WideStringView a, WideStringView b);
// The order of a directory: the upper-cased names, then the exact units; 0
// only for equal names.
int CompareNamesExact(WideStringView a, WideStringView b);

}  // namespace os
