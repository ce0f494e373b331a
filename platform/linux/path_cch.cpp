// Linux stand-ins: path editing.
#include "platform/linux/linux_calls.h"
#include "platform/wide.h"

namespace os::lnx {
namespace {

constexpr size_t kMaximumPathCharacters = 32768;  // PATHCCH_MAX_CCH

bool IsDriveLetter(WCHAR c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

size_t FindBackslash(const WCHAR* path, size_t length, size_t from) {
  for (size_t i = from; i < length; ++i) {
    if (path[i] == u'\\') return i;
  }
  return length;
}

// "server\share" at `start`: the end of the share name.
size_t UncRootEnd(const WCHAR* path, size_t length, size_t start) {
  const size_t serverEnd = FindBackslash(path, length, start);
  if (serverEnd == length) return length;
  return FindBackslash(path, length, serverEnd + 1);
}

// The length of the root: "C:\", "C:", "\", "\\server\share",
// "\\?\C:\", "\\?\UNC\server\share"; 0 for a relative path.
size_t RootLength(const WCHAR* path, size_t length) {
  const WideStringView view(path, length);
  if (view.substr(0, 8) == u"\\\\?\\UNC\\") return UncRootEnd(path, length, 8);
  if (view.substr(0, 4) == u"\\\\?\\") {
    if (length >= 6 && IsDriveLetter(path[4]) && path[5] == u':') return length >= 7 && path[6] == u'\\' ? 7 : 6;
    return 4;
  }
  if (view.substr(0, 2) == u"\\\\") return UncRootEnd(path, length, 2);
  if (length >= 2 && IsDriveLetter(path[0]) && path[1] == u':') return length >= 3 && path[2] == u'\\' ? 3 : 2;
  if (length >= 1 && path[0] == u'\\') return 1;
  return 0;
}

}  // namespace

HRESULT PathCchRemoveFileSpec(PWSTR path, size_t pathSize) {
  if (path == nullptr || pathSize == 0 || pathSize > kMaximumPathCharacters) return E_INVALIDARG;
  // The path ends at its NUL or at the end of the buffer, whichever comes
  // first: callers pass a string's length without its terminator.
  size_t length = 0;
  while (length < pathSize && path[length] != 0) ++length;

  const size_t root = RootLength(path, length);
  size_t cut = root;
  for (size_t i = length; i > root; --i) {
    if (path[i - 1] == u'\\') {
      cut = i - 1;
      break;
    }
  }
  if (cut >= length) return S_FALSE;
  path[cut] = 0;
  return S_OK;
}

}  // namespace os::lnx
