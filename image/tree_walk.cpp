#include "image/tree_walk.h"

#include <vector>

#include "capture/entry_writer.h"
#include "image/directory_cursor.h"
#include "image/hard_links.h"
#include "platform/layout/reparse.h"
#include "platform/seam.h"
#include "result/report.h"

namespace pelorin {
namespace {

constexpr WCHAR kBackslash = WCHAR('\\');
constexpr DWORD kDescendMask = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
// HRESULT_FROM_WIN32's bits, applied by hand so that a last error of 0 still
// gives a failure.
constexpr HRESULT kWin32Facility = static_cast<HRESULT>(0x80000000u | (FACILITY_WIN32 << 16));

bool IsSkippedName(const WideString& name) {
  return name == WIDE(".") || name == WIDE("..") || name == WIDE("System Volume Information");
}

// An entry of the root gets its bare name without a leading backslash, the form in which the link
// table and the left-out list are searched.
WideString ChildPath(const WideString& relativeDirectory, const WCHAR* name) {
  if (relativeDirectory.empty()) {
    return WideString(name);
  }
  return relativeDirectory + kBackslash + name;
}

WideString EnumerationPattern(const WideString& sourceRoot, const WideString& relativePath) {
  WideString pattern = sourceRoot;
  if (!relativePath.empty()) {
    pattern += kBackslash;
    pattern += relativePath;
  }
  pattern += WIDE("\\*");
  return pattern;
}

// One walk: its cursors, its table and the one find-data record they share.
// Every report carries `caller`, the address WriteTree returns to, whichever
// member makes it and whether or not the compiler inlined that member.
class TreeWalk {
 public:
  TreeWalk(void* caller, ZarnImageHandle image, const WideString& sourceRoot,
           const WideString& imageRoot, const LeftOut& leftOut)
      : caller_(caller), image_(image), sourceRoot_(sourceRoot), imageRoot_(imageRoot),
        leftOut_(leftOut) {}

  HRESULT Run() {
    HRESULT hr = Start();
    // While the cursor is open, the find data holds an entry not yet visited. Advance closes the
    // cursor to end the loop; a failure ends it too and skips the links.
    while (SUCCEEDED(hr) && current_.IsOpen()) {
      hr = VisitEntry();
    }
    if (FAILED(hr)) {
      return hr;
    }
    return CreateLinks();
  }

 private:
  HRESULT Start() {
    current_ = DirectoryCursor(WideString(), os::FindFirstFileW(
                                                 EnumerationPattern(sourceRoot_, WideString()).c_str(),
                                                 &findData_));
    if (!current_.IsOpen()) {
      return ReturnLastErrorFormatted(caller_, __LINE__, PELORIN_FILE, "FindFirstFile failed");
    }
    DWORD attributes = 0;
    // The empty relative path stands for the root itself. It is written here because the
    // enumeration shows the root only as ".", which VisitEntry skips.
    const HRESULT hr = WriteEntry(image_, sourceRoot_, imageRoot_, WideString(), attributes);
    if (FAILED(hr)) {
      ReturnCodeFormatted(caller_, __LINE__, PELORIN_FILE, hr, "WriteEntry Failed %ls",
                          sourceRoot_.c_str());
      return hr;
    }
    return S_OK;
  }

  // Handles the entry now in the find data, then moves to the next one.
  HRESULT VisitEntry() {
    const WideString name(findData_.cFileName);
    if (IsSkippedName(name)) {
      return Advance();
    }
    WideString relativePath = ChildPath(current_.relativeDirectory(), findData_.cFileName);
    if (IsLeftOut(relativePath)) {
      return Advance();
    }
    DWORD attributes = findData_.dwFileAttributes;
    const bool isDirectory = (findData_.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (isDirectory || !IsRecordedLink(links_, relativePath)) {
      const HRESULT hr = WriteEntry(image_, sourceRoot_, imageRoot_, relativePath, attributes);
      if (FAILED(hr)) {
        ReturnCodeFormatted(caller_, __LINE__, PELORIN_FILE, hr, "WriteEntry Failed %ls",
                            relativePath.c_str());
        return hr;
      }
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        RecordHardLinks(sourceRoot_, relativePath, links_);
      }
    }
    // Decided before moving on, because Enter and Advance both overwrite the find data that
    // ShouldEnter reads.
    if (ShouldEnter(attributes)) {
      return Enter(std::move(relativePath));
    }
    return Advance();
  }

  // Only an entry that may be the image (a file of its size) or its data
  // folder (a directory of its name) is asked what it is.
  bool IsLeftOut(const WideString& relativePath) const {
    const bool isDirectory = (findData_.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const std::optional<FileIdentity>& wanted = isDirectory ? leftOut_.dataFolder : leftOut_.image;
    if (!wanted) {
      return false;
    }
    const uint64_t size = static_cast<uint64_t>(findData_.nFileSizeHigh) << 32 | findData_.nFileSizeLow;
    if (isDirectory ? !MayBeDataFolder(findData_.cFileName) : size != leftOut_.imageSize) {
      return false;
    }
    FileIdentity identity;
    uint64_t entrySize = 0;
    return IdentityOf(sourceRoot_ + kBackslash + relativePath, &identity, &entrySize) && identity == *wanted;
  }

  bool ShouldEnter(DWORD attributes) const {
    // The tag is only meaningful for a reparse point.
    const DWORD tag = (findData_.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
                          ? findData_.dwReserved0
                          : 0;
    // Attributes 0x10, a plain directory, pass the first test; 0x410, a directory that is also a
    // reparse point, does not and is entered only if its tag passes one of the other two. This
    // keeps the walk from following other directory links.
    return (attributes & kDescendMask) == FILE_ATTRIBUTE_DIRECTORY ||
           (tag & layout::kReparseTagDirectory) != 0 || tag == layout::kReparseTagWci;
  }

  // Continues with the entry that the new enumeration returned first.
  HRESULT Enter(WideString relativePath) {
    // The parent's enumeration stays open on the stack, so Advance can resume it after the entry
    // being entered.
    stack_.push_back(std::move(current_));
    // Built first, as the next statement moves relativePath into the cursor.
    const WideString pattern = EnumerationPattern(sourceRoot_, relativePath);
    current_ = DirectoryCursor(std::move(relativePath),
                               os::FindFirstFileW(pattern.c_str(), &findData_));
    if (!current_.IsOpen()) {
      return ReturnLastErrorFormatted(caller_, __LINE__, PELORIN_FILE, "FindFirstFile failed");
    }
    return S_OK;
  }

  // Moves to the next entry, climbing out of exhausted directories; leaves
  // the current cursor closed when the whole tree is done.
  HRESULT Advance() {
    // One call may climb several levels: if c.txt is the last entry of a\b and b the last of a,
    // both enumerations run out and the root's is asked next.
    while (!os::FindNextFileW(current_.findHandle(), &findData_)) {
      const DWORD error = os::GetLastError();
      if (error != ERROR_NO_MORE_FILES) {
        // Error 5 becomes 0x80070005, and error 0 becomes 0x80070000, which still counts as a
        // failure and stops the walk.
        const HRESULT hr = kWin32Facility | static_cast<HRESULT>(error & 0xFFFF);
        ReturnCodeFormatted(caller_, __LINE__, PELORIN_FILE, hr, "FindNextFile failed");
        return hr;
      }
      if (stack_.empty()) {
        current_.Close();
        return S_OK;
      }
      // The assignment closes the exhausted enumeration before it takes over the parent's handle
      // and path.
      current_ = std::move(stack_.back());
      stack_.pop_back();
    }
    return S_OK;
  }

  HRESULT CreateLinks() {
    // Runs in the order of the link paths, not of their discovery, and stops at the first failure.
    // Both names are moved under imageRoot: with root data, b\c.txt becomes data\b\c.txt.
    for (const auto& [linkPath, targetPath] : links_) {
      const WideString link = ImagePathOf(imageRoot_, linkPath);
      const WideString target = ImagePathOf(imageRoot_, targetPath);
      const HRESULT hr = store::ZarnCreateHardLink(image_, link.c_str(), target.c_str());
      if (FAILED(hr)) {
        ReturnCodeFormatted(caller_, __LINE__, PELORIN_FILE, hr,
                            "ZarnCreateHardLink Failed %ls to %ls", link.c_str(), target.c_str());
        return hr;
      }
    }
    return S_OK;
  }

  void* const caller_;
  ZarnImageHandle image_;
  const WideString& sourceRoot_;
  const WideString& imageRoot_;
  const LeftOut& leftOut_;
  HardLinkTable links_;
  WIN32_FIND_DATAW findData_{};
  DirectoryCursor current_;
  std::vector<DirectoryCursor> stack_;
};

}  // namespace

// An empty side adds no backslash; when both are empty the result is empty too, which stands for
// the image's root.
WideString ImagePathOf(const WideString& imageRoot, const WideString& relativePath) {
  if (imageRoot.empty()) {
    return relativePath;
  }
  if (relativePath.empty()) {
    return imageRoot;
  }
  return imageRoot + kBackslash + relativePath;
}

// Never inlined, so that PELORIN_CALLER is where WriteTree itself returns to.
[[gnu::noinline]] HRESULT WriteTree(ZarnImageHandle image, const WideString& sourceRoot,
                                    const WideString& imageRoot,
                                    const LeftOut& leftOut) {
  TreeWalk walk(PELORIN_CALLER, image, sourceRoot, imageRoot, leftOut);
  return walk.Run();
}

}  // namespace pelorin
