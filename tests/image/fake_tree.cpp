#include "tests/image/fake_tree.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace pelorin::testing {

FakeTree* FakeTree::current = nullptr;

struct FakeTree::Enumeration {
  bool ofNames = false;
  WideString directory;              // folded full path, for a directory enumeration
  std::vector<WideString> items;     // entry names or volume names
  size_t next = 0;
};

namespace {

FakeTree& Tree() { return *FakeTree::current; }

void CopyText(const WideString& text, WCHAR* buffer, size_t capacity) {
  const size_t count = std::min(text.size(), capacity - 1);
  std::copy_n(text.data(), count, buffer);
  buffer[count] = WCHAR(0);
}

}  // namespace

std::string Narrow(const WideString& text) { return os::NarrowForDisplay(text); }

FakeTree::FakeTree(WideString root)
    : root_(std::move(root)),
      findFirst_([](LPCWSTR p, LPWIN32_FIND_DATAW d) { return Tree().FindFirst(p, d); }),
      findNext_([](HANDLE h, LPWIN32_FIND_DATAW d) { return Tree().FindNext(h, d); }),
      findClose_([](HANDLE h) { return Tree().Close(h); }),
      findFirstName_([](LPCWSTR n, DWORD, LPDWORD len, PWSTR b) {
        return Tree().FindFirstName(n, len, b);
      }),
      findNextName_([](HANDLE h, LPDWORD len, PWSTR b) { return Tree().FindNextName(h, len, b); }),
      createLink_([](ZarnImageHandle, const WCHAR* l, const WCHAR* t) { return Tree().Link(l, t); }),
      debuggerPresent_([]() -> BOOL { return TRUE; }),
      debugOutput_([](LPCWSTR line) { Tree().Debug(line); }) {
  previous_ = current;
  current = this;
  entries_[Fold(root_)] = FakeEntry{FILE_ATTRIBUTE_DIRECTORY, 0, std::nullopt};
  children_[Fold(root_)];
}

FakeTree::~FakeTree() { current = previous_; }

WideString FakeTree::Fold(WideString path) {
  for (WCHAR& c : path) {
    if (c >= WCHAR('A') && c <= WCHAR('Z')) {
      c = static_cast<WCHAR>(c - WCHAR('A') + WCHAR('a'));
    }
  }
  return path;
}

void FakeTree::Add(const WideString& relative, const FakeEntry& entry) {
  const size_t slash = relative.rfind(WCHAR('\\'));
  const WideString parent = slash == WideString::npos ? WideString() : relative.substr(0, slash);
  const WideString name = slash == WideString::npos ? relative : relative.substr(slash + 1);
  auto parentChildren = children_.find(Fold(Full(parent)));
  if (parentChildren == children_.end()) {
    throw std::logic_error("parent added after child: " + Narrow(relative));
  }
  parentChildren->second.push_back(name);
  entries_[Fold(Full(relative))] = entry;
}

void FakeTree::AddDirectory(const WideString& relative, DWORD attributes, DWORD reparseTag) {
  Add(relative, FakeEntry{attributes, reparseTag, std::nullopt});
  children_[Fold(Full(relative))];
}

void FakeTree::AddFile(const WideString& relative, DWORD attributes, DWORD reparseTag) {
  Add(relative, FakeEntry{attributes, reparseTag, std::nullopt});
}

void FakeTree::SetNames(const WideString& relative, std::vector<WideString> volumeNames) {
  names_[Fold(Full(relative))] = std::move(volumeNames);
}

std::vector<WideString> FakeTree::WrittenPaths() const {
  std::vector<WideString> paths;
  for (const WriteCall& call : writes_) {
    paths.push_back(call.relativePath);
  }
  return paths;
}

bool FakeTree::AnyLineContains(const std::string& text) const {
  return std::any_of(debugLines_.begin(), debugLines_.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

HANDLE FakeTree::FindFirst(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
  const WideString text(pattern);
  patterns_.push_back(text);
  const WideString suffix = WIDE("\\*");
  if (text.size() < suffix.size() || text.compare(text.size() - 2, 2, suffix) != 0) {
    os::SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  const WideString directory = Fold(text.substr(0, text.size() - 2));
  auto found = children_.find(directory);
  if (found == children_.end()) {
    os::SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto enumeration = std::make_unique<Enumeration>();
  enumeration->directory = directory;
  enumeration->items = {WIDE("."), WIDE("..")};
  enumeration->items.insert(enumeration->items.end(), found->second.begin(), found->second.end());
  HANDLE handle = enumeration.release();
  ++openHandles_;
  maxOpenEnumerations_ = std::max(maxOpenEnumerations_, ++openEnumerations_);
  FindNext(handle, data);
  return handle;
}

BOOL FakeTree::FindNext(HANDLE find, LPWIN32_FIND_DATAW data) {
  auto* enumeration = static_cast<Enumeration*>(find);
  auto failure = nextFileFailures_.find(enumeration->directory);
  if (enumeration->next >= 3 && failure != nextFileFailures_.end()) {
    os::SetLastError(failure->second);
    return FALSE;
  }
  if (enumeration->next >= enumeration->items.size()) {
    os::SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  const WideString& name = enumeration->items[enumeration->next++];
  *data = WIN32_FIND_DATAW{};
  CopyText(name, data->cFileName, MAX_PATH);
  if (name == WIDE(".") || name == WIDE("..")) {
    data->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
  } else {
    const FakeEntry& entry = entries_.at(enumeration->directory + WCHAR('\\') + Fold(name));
    data->dwFileAttributes = entry.attributes;
    data->dwReserved0 = entry.reparseTag;
  }
  return TRUE;
}

BOOL FakeTree::Close(HANDLE find) {
  auto* enumeration = static_cast<Enumeration*>(find);
  if (!enumeration->ofNames) {
    --openEnumerations_;
  }
  --openHandles_;
  delete enumeration;
  return TRUE;
}

HANDLE FakeTree::FindFirstName(LPCWSTR fileName, LPDWORD length, PWSTR buffer) {
  const WideString full(fileName);
  namesListedFor_.push_back(full);
  const WideString folded = Fold(full);
  if (entries_.find(folded) == entries_.end()) {
    os::SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto enumeration = std::make_unique<Enumeration>();
  enumeration->ofNames = true;
  auto registered = names_.find(folded);
  if (registered != names_.end()) {
    enumeration->items = registered->second;
  } else {
    const size_t colon = full.find(WCHAR(':'));
    enumeration->items = {colon == WideString::npos ? full : full.substr(colon + 1)};
  }
  if (enumeration->items.empty()) {
    os::SetLastError(ERROR_HANDLE_EOF);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = enumeration.release();
  ++openHandles_;
  FindNextName(handle, length, buffer);
  return handle;
}

BOOL FakeTree::FindNextName(HANDLE find, LPDWORD length, PWSTR buffer) {
  auto* enumeration = static_cast<Enumeration*>(find);
  if (enumeration->next >= enumeration->items.size()) {
    os::SetLastError(ERROR_HANDLE_EOF);
    return FALSE;
  }
  const WideString& name = enumeration->items[enumeration->next];
  if (name.size() + 1 > *length) {
    *length = static_cast<DWORD>(name.size() + 1);
    os::SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  ++enumeration->next;
  CopyText(name, buffer, *length);
  *length = static_cast<DWORD>(name.size());
  return TRUE;
}

HRESULT FakeTree::Write(const WideString& sourceRoot, const WideString& imageRoot,
                        const WideString& relativePath, DWORD& attributes) {
  writes_.push_back(WriteCall{sourceRoot, imageRoot, relativePath});
  if (writeThrows_ && *writeThrows_ == relativePath) {
    throw std::bad_alloc();
  }
  auto failure = writeFailures_.find(relativePath);
  if (failure != writeFailures_.end()) {
    return failure->second;
  }
  const FakeEntry& entry = entries_.at(Fold(Full(relativePath)));
  attributes = entry.writtenAttributes.value_or(entry.attributes);
  return S_OK;
}

HRESULT FakeTree::Link(const WCHAR* link, const WCHAR* target) {
  const size_t index = links_.size();
  links_.push_back(LinkCall{link, target});
  return index == linkFailureIndex_ ? linkFailure_ : S_OK;
}

void FakeTree::Debug(LPCWSTR line) { debugLines_.push_back(Narrow(WideString(line))); }

}  // namespace pelorin::testing
