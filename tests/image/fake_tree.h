// A scripted source tree behind the seam, for the walk, link and build tests.
//
// Directories and files are added by their full path in the Windows form
// (sourceRoot\...). FindFirstFileW/FindNextFileW enumerate ".", ".." and the
// children in the order they were added; FindFirstFileNameW gives a file's
// registered volume names (by default the one name of its full path without
// the drive). Lookups ignore ASCII case, as a Windows volume does. The
// entry writer of these tests (fake_entry_writer.cpp) records every call in
// the installed tree and answers with the entry's attributes.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/testing/store_override.h"
#include "platform/testing/seam_override.h"
#include "platform/wide.h"

namespace pelorin::testing {

struct FakeEntry {
  DWORD attributes = 0;   // what the enumeration shows
  DWORD reparseTag = 0;   // dwReserved0 of the find data
  std::optional<DWORD> writtenAttributes;  // what WriteEntry hands back, if different
};

struct WriteCall {
  WideString sourceRoot;
  WideString imageRoot;
  WideString relativePath;
};

struct LinkCall {
  WideString link;
  WideString target;
};

class FakeTree {
 public:
  // Installs the fakes for the calls named above and for ZarnCreateHardLink,
  // IsDebuggerPresent and OutputDebugStringW; `root` is the source root.
  explicit FakeTree(WideString root);
  ~FakeTree();
  FakeTree(const FakeTree&) = delete;
  FakeTree& operator=(const FakeTree&) = delete;

  const WideString& root() const { return root_; }

  // `relative` is below the root, names joined by '\'.
  void AddDirectory(const WideString& relative, DWORD attributes = FILE_ATTRIBUTE_DIRECTORY,
                    DWORD reparseTag = 0);
  void AddFile(const WideString& relative, DWORD attributes = FILE_ATTRIBUTE_ARCHIVE,
               DWORD reparseTag = 0);
  // What WriteEntry hands back for the entry, where it differs from the
  // enumeration's attributes.
  void SetWrittenAttributes(const WideString& relative, DWORD attributes) {
    entries_.at(Fold(Full(relative))).writtenAttributes = attributes;
  }
  // The names FindFirstFileNameW lists for the file, volume-relative.
  void SetNames(const WideString& relative, std::vector<WideString> volumeNames);
  void FailWriteAt(const WideString& relativePath, HRESULT hr) { writeFailures_[relativePath] = hr; }
  void ThrowWriteAt(const WideString& relativePath) { writeThrows_ = relativePath; }
  void FailNextFileIn(const WideString& relativeDirectory, DWORD error) {
    nextFileFailures_[Fold(Full(relativeDirectory))] = error;
  }
  void FailLinkAt(size_t callIndex, HRESULT hr) {
    linkFailureIndex_ = callIndex;
    linkFailure_ = hr;
  }

  std::vector<WideString> WrittenPaths() const;
  const std::vector<WriteCall>& writes() const { return writes_; }
  const std::vector<LinkCall>& links() const { return links_; }
  const std::vector<WideString>& enumeratedPatterns() const { return patterns_; }
  const std::vector<WideString>& namesListedFor() const { return namesListedFor_; }
  const std::vector<std::string>& debugLines() const { return debugLines_; }
  bool AnyLineContains(const std::string& text) const;
  int openHandles() const { return openHandles_; }
  int maxOpenEnumerations() const { return maxOpenEnumerations_; }

  // The tree the fakes use; null when none is installed.
  static FakeTree* current;

  // Used by the fakes.
  struct Enumeration;
  HANDLE FindFirst(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
  BOOL FindNext(HANDLE find, LPWIN32_FIND_DATAW data);
  BOOL Close(HANDLE find);
  HANDLE FindFirstName(LPCWSTR fileName, LPDWORD length, PWSTR buffer);
  BOOL FindNextName(HANDLE find, LPDWORD length, PWSTR buffer);
  HRESULT Write(const WideString& sourceRoot, const WideString& imageRoot,
                const WideString& relativePath, DWORD& attributes);
  HRESULT Link(const WCHAR* link, const WCHAR* target);
  void Debug(LPCWSTR line);

 private:
  WideString Full(const WideString& relative) const {
    return relative.empty() ? root_ : root_ + WCHAR('\\') + relative;
  }
  static WideString Fold(WideString path);
  void Add(const WideString& relative, const FakeEntry& entry);

  FakeTree* previous_ = nullptr;
  WideString root_;
  std::map<WideString, FakeEntry> entries_;                    // by folded full path
  std::map<WideString, std::vector<WideString>> children_;     // folded full path: names
  std::map<WideString, std::vector<WideString>> names_;        // folded full path: volume names
  std::map<WideString, HRESULT> writeFailures_;
  std::optional<WideString> writeThrows_;
  std::map<WideString, DWORD> nextFileFailures_;
  size_t linkFailureIndex_ = SIZE_MAX;
  HRESULT linkFailure_ = S_OK;

  std::vector<WriteCall> writes_;
  std::vector<LinkCall> links_;
  std::vector<WideString> patterns_;
  std::vector<WideString> namesListedFor_;
  std::vector<std::string> debugLines_;
  int openHandles_ = 0;
  int openEnumerations_ = 0;
  int maxOpenEnumerations_ = 0;

  os::testing::ScopedCall<&os::Calls::FindFirstFileW> findFirst_;
  os::testing::ScopedCall<&os::Calls::FindNextFileW> findNext_;
  os::testing::ScopedCall<&os::Calls::FindClose> findClose_;
  os::testing::ScopedCall<&os::Calls::FindFirstFileNameW> findFirstName_;
  os::testing::ScopedCall<&os::Calls::FindNextFileNameW> findNextName_;
  store::testing::ScopedCall<&store::Calls::ZarnCreateHardLink> createLink_;
  os::testing::ScopedCall<&os::Calls::IsDebuggerPresent> debuggerPresent_;
  os::testing::ScopedCall<&os::Calls::OutputDebugStringW> debugOutput_;
};

// Readable paths in failure messages.
std::string Narrow(const WideString& text);

}  // namespace pelorin::testing
