/*
 * Gives names their case folding, order and validity, and splits paths into names. Both
 * comparisons rest on the same unit-by-unit upcasing, so changing that table changes the order in
 * which directories are searched and sorted. Splitting applies the file-name check to each part it
 * finds.
 */
#include "names.h"

#include "errors.h"
#include "format.h"

namespace zarnfs {

// A fixed table, the same on every target, so that images sort the same
// wherever they are written: ASCII, Latin-1, Latin Extended-A, Greek and
// Cyrillic letters.
WCHAR UpcaseUnit(WCHAR unit) {
  const uint32_t c = static_cast<uint32_t>(unit);
  uint32_t up = c;
  if (c >= 'a' && c <= 'z') {
    up = c - 0x20;
  } else if (c < 0xE0) {
    // The micro sign folds to the Greek capital mu, outside Latin-1.
    up = c == 0xB5 ? 0x39C : c;
  } else if (c <= 0xFE) {
    // 0xF7 is the division sign, which has no upper case; 0xE9 becomes 0xC9.
    up = c == 0xF7 ? c : c - 0x20;
  } else if (c == 0xFF) {
    up = 0x178;
  } else if (c >= 0x100 && c <= 0x17F) {
    // Letters here come in pairs, capital first, but the capital is even in some runs and odd in
    // others: 0x101 becomes 0x100, 0x13A becomes 0x139.
    const bool oddLower = (c <= 0x137) || (c >= 0x14A && c <= 0x177);
    const bool evenLower = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    // Dotless i must be caught before the pair rule, which would turn it into 0x130.
    if (c == 0x131) {
      up = 'I';
    } else if (oddLower && (c & 1u) == 1u) {
      up = c - 1;
    } else if (evenLower && (c & 1u) == 0u) {
      up = c - 1;
    }
  } else if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) {
    up = c - 0x20;
  } else if (c == 0x3C2) {
    // Final sigma shares its capital with 0x3C3; subtracting 0x20 would give 0x3A2 instead.
    up = 0x3A3;
  } else if (c >= 0x430 && c <= 0x44F) {
    up = c - 0x20;
  } else if (c >= 0x450 && c <= 0x45F) {
    up = c - 0x50;
  }
  return static_cast<WCHAR>(up);
}

WideString UpcaseName(WideStringView name) {
  WideString out(name);
  for (WCHAR& unit : out) unit = UpcaseUnit(unit);
  return out;
}

int CompareNames(WideStringView a, WideStringView b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    const uint16_t x = static_cast<uint16_t>(UpcaseUnit(a[i]));
    const uint16_t y = static_cast<uint16_t>(UpcaseUnit(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  // The common part is equal, so the shorter name comes first: "ab" before "ABC".
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int CompareNamesExact(WideStringView a, WideStringView b) {
  const int folded = CompareNames(a, b);
  if (folded != 0) return folded;
  // Reached only when the names fold alike, as "A" and "a" do; "A" then comes first, 0x41 being
  // below 0x61.
  const int exact = a.compare(b);
  return exact < 0 ? -1 : exact > 0 ? 1 : 0;
}

bool IsValidName(WideStringView name) {
  if (name.empty() || name.size() > kMaxNameUnits) return false;
  if (name.size() == 1 && name[0] == '.') return false;
  if (name.size() == 2 && name[0] == '.' && name[1] == '.') return false;
  for (WCHAR unit : name) {
    const uint32_t c = static_cast<uint32_t>(unit);
    if (c < 0x20) return false;
    switch (c) {
      case '\\': case '/': case ':': case '<': case '>': case '"': case '|': case '?': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

bool IsValidStreamName(WideStringView name) {
  if (name.empty() || name.size() > kMaxNameUnits) return false;
  for (WCHAR unit : name) {
    if (unit == 0 || unit == '\\' || unit == '/' || unit == ':') return false;
  }
  return true;
}

// The views point into `path`, whose text must outlive them. A leading, trailing or doubled
// separator yields an empty name and so kInvalidName, with the names before it left in `names`.
HRESULT SplitPath(WideStringView path, std::vector<WideStringView>* names) {
  names->clear();
  if (path.empty()) return S_OK;
  size_t start = 0;
  while (true) {
    size_t end = start;
    while (end < path.size() && path[end] != '\\' && path[end] != '/') ++end;
    const WideStringView name = path.substr(start, end - start);
    if (!IsValidName(name)) return kInvalidName;
    names->push_back(name);
    if (end == path.size()) return S_OK;
    start = end + 1;
  }
}

}  // namespace zarnfs
