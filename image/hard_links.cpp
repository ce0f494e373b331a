/*
 * Lists the other names of a written file and keeps those inside the source tree in the caller's
 * table. The enumeration gives names without a drive, such as \src\a.txt, while sourceRoot may
 * carry one, so the drive part is cut off before the two are compared. Comparison is by code unit,
 * so names that differ only in case count as different.
 */
#include "image/hard_links.h"

#include <vector>

#include "platform/seam.h"

namespace pelorin {
namespace {

constexpr DWORD kNameBufferLength = 0x7FFF;
constexpr WCHAR kBackslash = WCHAR('\\');
constexpr WCHAR kColon = WCHAR(':');

// Closes a name enumeration on every way out.
class NameEnumeration {
 public:
  explicit NameEnumeration(HANDLE handle) : handle_(handle) {}
  ~NameEnumeration() {
    if (IsOpen()) {
      os::FindClose(handle_);
    }
  }
  NameEnumeration(const NameEnumeration&) = delete;
  NameEnumeration& operator=(const NameEnumeration&) = delete;

  bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

void ConsiderName(const WCHAR* buffer, const WideString& fullPath, const WideString& sourceRoot,
                  const WideString& relativePath, HardLinkTable& table) {
  const WideString name(buffer);
  WideString linkPath = RootRelativeName(name, sourceRoot);
  // The enumeration also delivers the name just written, which must not become a link to itself.
  // For C:\src and a.txt, \src\a.txt is skipped, while \src\b\c.txt is recorded as b\c.txt.
  if (SameLinkPath(fullPath, name) || linkPath.empty()) {
    return;
  }
  table.try_emplace(std::move(linkPath), relativePath);
}

}  // namespace

void RecordHardLinks(const WideString& sourceRoot, const WideString& relativePath,
                     HardLinkTable& table) {
  const WideString fullPath = sourceRoot + kBackslash + relativePath;
  std::vector<WCHAR> buffer(kNameBufferLength, WCHAR(0));
  DWORD length = kNameBufferLength;
  NameEnumeration names(os::FindFirstFileNameW(fullPath.c_str(), 0, &length, buffer.data()));
  if (!names.IsOpen()) {
    return;
  }
  // A text that fills the buffer is cut at its last unit rather than read past.
  buffer.back() = WCHAR(0);
  ConsiderName(buffer.data(), fullPath, sourceRoot, relativePath, table);
  for (;;) {
    // The buffer keeps its full size; each name is read up to its NUL.
    length = kNameBufferLength;
    // Any failure ends the listing, not only the end of the names; what was recorded so far stays.
    if (!os::FindNextFileNameW(names.get(), &length, buffer.data())) {
      break;
    }
    buffer.back() = WCHAR(0);
    ConsiderName(buffer.data(), fullPath, sourceRoot, relativePath, table);
  }
}

WideString NormalizeLinkPath(const WideString& path) {
  WideString normalized = path;
  const size_t colon = normalized.find(kColon);
  if (colon != WideString::npos) {
    normalized.erase(0, colon + 1);
  }
  if (!normalized.empty() && normalized.front() == kBackslash) {
    normalized.erase(0, 1);
  }
  if (!normalized.empty() && normalized.back() == kBackslash) {
    normalized.pop_back();
  }
  return normalized;
}

bool SameLinkPath(const WideString& left, const WideString& right) {
  return NormalizeLinkPath(left) == NormalizeLinkPath(right);
}

WideString RootRelativeName(const WideString& name, const WideString& sourceRoot) {
  WideString prefix = sourceRoot + kBackslash;
  const size_t colon = sourceRoot.find(kColon);
  if (colon != WideString::npos) {
    prefix.erase(0, colon + 1);
  }
  // C:\src gives the prefix \src\, whose closing backslash keeps \src2\a.txt from matching. A name
  // shorter than the prefix compares unequal and counts as outside.
  if (name.compare(0, prefix.size(), prefix) != 0) {
    return WideString();
  }
  return name.substr(prefix.size());
}

bool IsRecordedLink(const HardLinkTable& table, const WideString& relativePath) {
  return table.find(relativePath) != table.end();
}

}  // namespace pelorin
