// The image builder's test tree: the scripted platform with a source root,
// the entry writer that stands in for capture/ (fake_entry_writer.cpp), and
// the report lines. The writer records every call and answers with the
// entry's attributes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/report_capture.h"
#include "tests/support/scripted_platform.h"
#include "tests/support/values.h"

namespace pelorin::testing {

using test_support::Narrow;

struct WriteCall {
  WideString sourceRoot;
  WideString imageRoot;
  WideString relativePath;
};

class FakeTree : public test_support::ScriptedPlatform {
 public:
  // `root` is the source root.
  explicit FakeTree(WideString root);
  ~FakeTree();
  FakeTree(const FakeTree&) = delete;
  FakeTree& operator=(const FakeTree&) = delete;

  // What WriteEntry hands back for the entry, where it differs from the
  // enumeration's attributes.
  void SetWrittenAttributes(const WideString& relative, DWORD attributes) {
    writtenAttributes_[Key(relative)] = attributes;
  }
  void FailWriteAt(const WideString& relativePath, HRESULT hr) { writeFailures_[relativePath] = hr; }
  void ThrowWriteAt(const WideString& relativePath) { writeThrows_ = relativePath; }

  std::vector<WideString> WrittenPaths() const;
  const std::vector<WriteCall>& writes() const { return writes_; }
  const std::vector<std::string>& debugLines() const { return reports_.lines(); }
  bool AnyLineContains(const std::string& text) const { return reports_.AnyLineContains(text); }

  // The tree the entry writer uses; null when none is installed.
  static FakeTree* current;

  HRESULT Write(const WideString& sourceRoot, const WideString& imageRoot,
                const WideString& relativePath, DWORD& attributes);

 private:
  FakeTree* previous_ = nullptr;
  std::map<WideString, DWORD> writtenAttributes_;  // by key
  std::map<WideString, HRESULT> writeFailures_;
  std::optional<WideString> writeThrows_;
  std::vector<WriteCall> writes_;
  test_support::ReportCapture reports_;
};

}  // namespace pelorin::testing
