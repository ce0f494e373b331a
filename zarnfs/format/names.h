// Names as a Windows volume holds them: which are valid, and how they compare.
// A directory keeps names in the order of platform/name_order.h. A name is
// found by its exact units first, else as the one name equal to it without
// regard to case.
#pragma once

#include <algorithm>
#include <vector>

#include "platform/name_order.h"
#include "platform/wide.h"

namespace zarnfs {

using os::CompareNames;
using os::CompareNamesExact;
using os::UpcaseName;
using os::UpcaseUnit;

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
