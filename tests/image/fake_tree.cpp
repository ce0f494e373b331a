/*
 * Answers each entry write the walk asks for from a script, after recording it: a chosen exception
 * comes first, then a chosen failure code, then the entry's attributes. The newest tree alive
 * receives the writes, and destroying it hands them back to the one before.
 */
#include "tests/image/fake_tree.h"

#include <new>

namespace pelorin::testing {

FakeTree* FakeTree::current = nullptr;

FakeTree::FakeTree(WideString root) : ScriptedPlatform(std::move(root)), previous_(current) {
  current = this;
}

// Trees must end in reverse order of construction, or `current` would be left pointing to a
// destroyed one.
FakeTree::~FakeTree() { current = previous_; }

std::vector<WideString> FakeTree::WrittenPaths() const {
  std::vector<WideString> paths;
  for (const WriteCall& call : writes_) paths.push_back(call.relativePath);
  return paths;
}

HRESULT FakeTree::Write(const WideString& sourceRoot, const WideString& imageRoot,
                        const WideString& relativePath, DWORD& attributes) {
  // Recorded before the script can fail the call, so a failed write still shows up in
  // WrittenPaths.
  writes_.push_back(WriteCall{sourceRoot, imageRoot, relativePath});
  if (writeThrows_ && *writeThrows_ == relativePath) throw std::bad_alloc();
  auto failure = writeFailures_.find(relativePath);
  if (failure != writeFailures_.end()) return failure->second;
  auto written = writtenAttributes_.find(Key(relativePath));
  attributes =
      written != writtenAttributes_.end() ? written->second : File(relativePath).attributes;
  return S_OK;
}

}  // namespace pelorin::testing
