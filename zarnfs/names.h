// Names as a Windows volume holds them: which are valid, and how they compare.
// A directory keeps names in the order of their upper-cased UTF-16 units, then
// of their exact units, so names that differ only in letter case (as NTFS
// holds POSIX-namespace names) are distinct and lie side by side. A name is
// found by its exact units first, else as the one name equal to it without
// regard to case.
#pragma once

#include <algorithm>
#include <vector>

#include "platform/wide.h"

namespace zarnfs {

WCHAR UpcaseUnit(WCHAR unit);
WideString UpcaseName(WideStringView name);
// <0, 0, >0 as the upper-cased names order.
int CompareNames(WideStringView a, WideStringView b);
// The order of a directory: the upper-cased names, then the exact units; 0
// only for equal names.
int CompareNamesExact(WideStringView a, WideStringView b);

struct NameOrder {
  using is_transparent = void;
  bool operator()(WideStringView a, WideStringView b) const { return CompareNamesExact(a, b) < 0; }
};

// Of names in directory order, the one that `name` finds: the exact one,
// else the only one equal to it without regard to case; `last` when there is
// none (several such names and no exact one included).
template <typename It, typename NameOf>
It FindName(It first, It last, WideStringView name, NameOf nameOf) {
  It it = std::lower_bound(first, last, name, [&](const auto& a, WideStringView b) {
    return CompareNames(nameOf(a), b) < 0;
  });
  It match = last;
  size_t matches = 0;
  for (; it != last && CompareNames(nameOf(*it), name) == 0; ++it) {
    if (WideStringView(nameOf(*it)) == name) return it;
    match = it;
    ++matches;
  }
  return matches == 1 ? match : last;
}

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
