// Linux stand-ins: directory enumeration and the names of a file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "platform/errno_codes.h"
#include "platform/linux/enumeration_state.h"
#include "platform/linux/file_attributes.h"
#include "platform/linux/handle.h"
#include "platform/linux/linux_calls.h"
#include "platform/linux/path_resolve.h"
#include "platform/linux_names.h"

namespace os::lnx {
namespace {

// How many entries an enumeration reads ahead of the one it returns, and how
// much of each regular file among them it asks the kernel to read ahead: the
// walk then finds their data on its way, as on a file system that reads
// ahead of its callers.
constexpr size_t kListedAhead = 16;
constexpr off_t kReadAheadBytes = 1 << 20;

struct ListedEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

class DirectoryFind : public KernelObject {
 public:
  ~DirectoryFind() override {
    if (token != 0) UnregisterEnumeratedDirectory(token);  // before the descriptor goes
    if (dir != nullptr) ::closedir(dir);
  }
  DIR* dir = nullptr;
  uint64_t token = 0;
  WideString volumeName;  // empty when it cannot be formed: no names are remembered
  std::deque<ListedEntry> ahead;
  int readError = 0;  // of the listing, given once the entries before it are
  bool listed = false;
};

class NameFind : public KernelObject {
 public:
  std::vector<WideString> names;
  size_t next = 0;
};

HANDLE Fail(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

BOOL FailBool(DWORD error) {
  SetLastError(error);
  return FALSE;
}

void PutFileTime(int64_t value, FILETIME* out) {
  out->dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(value));
  out->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(value) >> 32);
}

DWORD OpenDirectory(const LocatedEntry& entry, UniqueFd* out) {
  const DWORD error = OpenLocated(entry, O_RDONLY | O_DIRECTORY, out);
  if (error == ERROR_FILE_NOT_FOUND) return ERROR_PATH_NOT_FOUND;
  return error;
}

// Opens a regular file just listed and asks the kernel to read its start;
// the descriptor is kept for the entry's open.
void ReadAhead(DirectoryFind* find, const ListedEntry& entry) {
  if (entry.type != DT_REG) return;
  UniqueFd fd(::openat(::dirfd(find->dir), entry.name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return;
  ::posix_fadvise(fd.get(), 0, kReadAheadBytes, POSIX_FADV_WILLNEED);
  KeepOpenedAhead(find->token, entry.name, std::move(fd));
}

// Lists up to kListedAhead entries beyond the one returned next.
void ListAhead(DirectoryFind* find) {
  while (!find->listed && find->ahead.size() <= kListedAhead) {
    errno = 0;
    const dirent* entry = ::readdir(find->dir);
    if (entry == nullptr) {
      find->readError = errno;
      find->listed = true;
      return;
    }
    find->ahead.push_back(ListedEntry{entry->d_name, entry->d_type});
    ReadAhead(find, find->ahead.back());
  }
}

// Fills the find data for one entry; false when it vanished since it was read.
bool DescribeFound(DirectoryFind* find, const ListedEntry* entry, WIN32_FIND_DATAW* data, DWORD* error) {
  *data = WIN32_FIND_DATAW{};
  const WideString name = WindowsNameFromLinux(entry->name.c_str());
  if (name.size() >= MAX_PATH) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return true;
  }
  std::memcpy(data->cFileName, name.data(), name.size() * sizeof(WCHAR));
  const int dirFd = ::dirfd(find->dir);
  struct statx st;
  const int err = StatEntry(dirFd, entry->name.c_str(), &st);
  if (err == ENOENT) return false;
  if (err != 0) {
    // Listed but not examinable (a directory readable but not searchable):
    // the entry still shows, and fails when it is opened.
    data->dwFileAttributes = entry->type == DT_DIR ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    return true;
  }
  NoteEnumeratedEntry(find->token, entry->name.c_str(), st.stx_mode & S_IFMT);
  const uint64_t device = makedev(st.stx_dev_major, st.stx_dev_minor);
  EntryFacts facts;
  const EntryPlace place{TargetForEntry(dirFd, entry->name.c_str(), device, st.stx_ino), dirFd, entry->name.c_str(), -1};
  if (int describeError = DescribeEntry(place, st, &facts)) {
    *error = codes::Win32FromErrno(describeError);
    return true;
  }
  data->dwFileAttributes = facts.attributes;
  PutFileTime(facts.creationTime, &data->ftCreationTime);
  PutFileTime(facts.lastAccessTime, &data->ftLastAccessTime);
  PutFileTime(facts.lastWriteTime, &data->ftLastWriteTime);
  const uint64_t size = S_ISREG(st.stx_mode) ? st.stx_size : 0;
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size);
  data->dwReserved0 = (facts.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? facts.reparseTag : 0;
  if (!S_ISDIR(st.stx_mode) && st.stx_nlink > 1 && !find->volumeName.empty()) {
    WideString volumeName = find->volumeName == u"\\" ? WideString() : find->volumeName;
    volumeName += u'\\';
    volumeName += name;
    RememberLinkName(find->token, device, st.stx_ino, volumeName);
  }
  return true;
}

BOOL NextEntry(DirectoryFind* find, WIN32_FIND_DATAW* data) {
  for (;;) {
    // Refilled only when it runs low, so the reads ahead go in batches.
    if (find->ahead.size() <= kListedAhead / 2) ListAhead(find);
    if (find->ahead.empty()) {
      return FailBool(find->readError == 0 ? ERROR_NO_MORE_FILES : codes::Win32FromErrno(find->readError));
    }
    const ListedEntry entry = std::move(find->ahead.front());
    find->ahead.pop_front();
    DWORD error = 0;
    if (!DescribeFound(find, &entry, data, &error)) continue;
    if (error != 0) return FailBool(error);
    return TRUE;
  }
}

bool IsMatchAll(WideStringView pattern) { return pattern == u"*" || pattern == u"*.*"; }

DWORD OpenFind(WideStringView pattern, std::unique_ptr<DirectoryFind>* out) {
  const size_t split = pattern.find_last_of(u"\\/");
  const size_t patternStart = split == WideStringView::npos ? 0 : split + 1;
  if (!IsMatchAll(pattern.substr(patternStart))) return ERROR_NOT_SUPPORTED;
  // "*" lists the current directory, "\*" the root.
  const WideStringView directory = split == WideStringView::npos ? WideStringView(u".")
                                   : pattern.substr(0, split == 0 ? 1 : split);
  WindowsPath path;
  if (DWORD error = ParseWindowsPath(directory, &path)) return error;
  if (path.hasStream) return ERROR_INVALID_NAME;
  LocatedEntry entry;
  if (DWORD error = LocateEntry(path, &entry)) return error;
  UniqueFd fd;
  if (DWORD error = OpenDirectory(entry, &fd)) return error;
  auto find = std::make_unique<DirectoryFind>();
  find->dir = ::fdopendir(fd.get());
  if (find->dir == nullptr) return codes::Win32FromErrno(errno);
  const int dirFd = fd.release();
  if (!VolumeName(path, &find->volumeName)) find->volumeName.clear();
  find->token = RegisterEnumeratedDirectory(AnchorKey(path, path.NameCount()), find->volumeName, dirFd);
  *out = std::move(find);
  return 0;
}

// Copies `name` and its NUL if the buffer holds them; else ERROR_MORE_DATA
// with the length needed.
DWORD CopyName(const WideString& name, LPDWORD stringLength, PWSTR linkName) {
  const DWORD needed = static_cast<DWORD>(name.size() + 1);
  if (*stringLength < needed || linkName == nullptr) {
    *stringLength = needed;
    return ERROR_MORE_DATA;
  }
  std::memcpy(linkName, name.data(), name.size() * sizeof(WCHAR));
  linkName[name.size()] = 0;
  *stringLength = static_cast<DWORD>(name.size());
  return 0;
}

// The names of the entry: its own, then every other one known. A file with
// more links than known names gets the one pass over the tree being walked.
DWORD ListNames(LPCWSTR fileName, std::vector<WideString>* names) {
  WindowsPath path;
  if (DWORD error = ParseWindowsPath(WideStringView(fileName), &path)) return error;
  LocatedEntry entry;
  if (DWORD error = LocateEntry(path, &entry)) return error;
  struct statx st;
  if (int err = StatEntry(entry.dir(), entry.name.c_str(), &st)) {
    return err == ENOENT ? ERROR_FILE_NOT_FOUND : codes::Win32FromErrno(err);
  }
  WideString own;
  if (!VolumeName(path, &own)) return ERROR_NO_UNICODE_TRANSLATION;
  names->push_back(own);
  if (st.stx_nlink <= 1 || S_ISDIR(st.stx_mode)) return 0;
  const uint64_t device = makedev(st.stx_dev_major, st.stx_dev_minor);
  std::vector<WideString> known = KnownLinkNames(device, st.stx_ino);
  bool ownKnown = false;
  for (const WideString& name : known) ownKnown = ownKnown || name == own;
  if (known.size() + (ownKnown ? 0 : 1) < st.stx_nlink && ScanOutermostDirectoryOnce()) {
    known = KnownLinkNames(device, st.stx_ino);
  }
  for (WideString& name : known) {
    if (name != own) names->push_back(std::move(name));
  }
  return 0;
}

}  // namespace

HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData) {
  if (fileName == nullptr || findData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::unique_ptr<DirectoryFind> find;
  if (DWORD error = OpenFind(WideStringView(fileName), &find)) return Fail(error);
  if (!NextEntry(find.get(), findData)) {
    const DWORD error = GetLastError();
    return Fail(error == ERROR_NO_MORE_FILES ? ERROR_FILE_NOT_FOUND : error);
  }
  return RegisterHandle(find.release());
}

BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW findData) {
  DirectoryFind* object = HandleAs<DirectoryFind>(find);
  if (object == nullptr) return FailBool(ERROR_INVALID_HANDLE);
  if (findData == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
  return NextEntry(object, findData);
}

BOOL FindClose(HANDLE find) {
  if (HandleAs<DirectoryFind>(find) == nullptr && HandleAs<NameFind>(find) == nullptr) {
    return FailBool(ERROR_INVALID_HANDLE);
  }
  return CloseHandle(find);
}

HANDLE FindFirstFileNameW(LPCWSTR fileName, DWORD flags, LPDWORD stringLength, PWSTR linkName) {
  if (fileName == nullptr || stringLength == nullptr || flags != 0) return Fail(ERROR_INVALID_PARAMETER);
  auto find = std::make_unique<NameFind>();
  if (DWORD error = ListNames(fileName, &find->names)) return Fail(error);
  if (DWORD error = CopyName(find->names[0], stringLength, linkName)) return Fail(error);
  find->next = 1;
  return RegisterHandle(find.release());
}

BOOL FindNextFileNameW(HANDLE find, LPDWORD stringLength, PWSTR linkName) {
  NameFind* object = HandleAs<NameFind>(find);
  if (object == nullptr) return FailBool(ERROR_INVALID_HANDLE);
  if (stringLength == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
  if (object->next >= object->names.size()) return FailBool(ERROR_HANDLE_EOF);
  // A buffer too small leaves the name for the next call.
  if (DWORD error = CopyName(object->names[object->next], stringLength, linkName)) return FailBool(error);
  ++object->next;
  return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR fileName) {
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  WindowsPath path;
  LocatedEntry entry;
  DWORD error = ParseWindowsPath(WideStringView(fileName), &path);
  if (error == 0) error = LocateEntry(path, &entry);
  struct statx st;
  if (error == 0) {
    const int err = StatEntry(entry.dir(), entry.name.c_str(), &st);
    if (err != 0) error = err == ENOENT ? ERROR_FILE_NOT_FOUND : codes::Win32FromErrno(err);
  }
  EntryFacts facts;
  if (error == 0) {
    const uint64_t device = makedev(st.stx_dev_major, st.stx_dev_minor);
    const EntryPlace place{TargetForEntry(entry.dir(), entry.name, device, st.stx_ino),
                           entry.dir(), entry.name, -1};
    if (int err = DescribeEntry(place, st, &facts)) error = codes::Win32FromErrno(err);
  }
  if (error != 0) {
    SetLastError(error);
    return INVALID_FILE_ATTRIBUTES;
  }
  return facts.attributes;
}

}  // namespace os::lnx
