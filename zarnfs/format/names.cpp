/*
 * Tests names unit by unit and cuts paths into views, holding each component to the file name
 * rule.
 */
#include "zarnfs/format/names.h"

#include "zarnfs/format/errors.h"
#include "zarnfs/format/format.h"

namespace zarnfs {

bool IsValidName(WideStringView name) {
  if (name.empty() || name.size() > kMaxNameUnits) return false;
  if (name.size() == 1 && name[0] == '.') return false;
  if (name.size() == 2 && name[0] == '.' && name[1] == '.') return false;
  for (WCHAR unit : name) {
    // Unsigned, so a high unit cannot compare as below 0x20.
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

// Looser than IsValidName: "." and control characters other than NUL pass.
bool IsValidStreamName(WideStringView name) {
  if (name.empty() || name.size() > kMaxNameUnits) return false;
  for (WCHAR unit : name) {
    if (unit == 0 || unit == '\\' || unit == '/' || unit == ':') return false;
  }
  return true;
}

// The views point into the caller's path, which must outlive them. On failure, names keeps the
// components before the bad one.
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
    // For "a\" start becomes 2, the path's size, so the next name is empty and the path is
    // refused.
    start = end + 1;
  }
}

}  // namespace zarnfs
