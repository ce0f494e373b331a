// Linux stand-ins: directory enumeration and the names of a file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/errno_codes.h"
#include "platform/linux/enumeration_state.h"
#include "platform/linux/file_attributes.h"
#include "platform/linux/handle.h"
#include "platform/linux/linux_calls.h"
#include "platform/linux/path_resolve.h"
#include "platform/linux_names.h"
#include "platform/name_order.h"

namespace os::lnx {
namespace {

// How many entries an enumeration reads ahead of the one it returns, and how
// much of each regular file among them it asks the kernel to read ahead: the
// walk then finds their data on its way, as on a file system that reads
// ahead of its callers.
constexpr size_t kListedAhead = 16;
constexpr off_t kReadAheadBytes = 1 << 20;

// An entry of the listing: its Linux and Windows names lie in the listing's
// buffers, so that a directory of many entries costs few allocations.
struct ListedEntry {
  size_t name = 0;  // offset in `names`, NUL-terminated
  size_t wideName = 0;  // offset in `wideNames`
  size_t wideSize = 0;
  unsigned char type = DT_UNKNOWN;
};

// A directory read whole and put in the order NTFS lists it, so that a walk
// meets the entries in the same order on every file system.
struct Listing {
  std::string names;
  WideString wideNames;
  std::vector<ListedEntry> entries;
  const char* NameOf(const ListedEntry& entry) const { return names.c_str() + entry.name; }
  WideStringView WideNameOf(const ListedEntry& entry) const {
    return WideStringView(wideNames).substr(entry.wideName, entry.wideSize);
  }
};

// The directory's descriptor is the enumeration state's (it may close it
// while deeper ones are in use and open it again): each call asks for it.
class DirectoryFind : public KernelObject {
 public:
  ~DirectoryFind() override {
    if (token != 0) UnregisterEnumeratedDirectory(token);
  }
  uint64_t token = 0;
  WideString volumeName;  // empty when it cannot be formed: no names are remembered
  Listing listing;
  size_t next = 0;       // the entry returned next
  size_t readAhead = 0;  // the entries before it have been read ahead
  int readError = 0;  // of the listing, given once the entries before it are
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

// Opens a regular file about to be returned and, when it has data, asks the
// kernel to read its start. The descriptor and what it opened are kept for
// the entry's listing and open, which then look the name up no more than once.
void ReadAhead(DirectoryFind* find, int dirFd, const ListedEntry& entry) {
  if (entry.type != DT_REG) return;
  const char* name = find->listing.NameOf(entry);
  UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return;
  struct statx st;
  if (StatEntry(fd.get(), "", &st) != 0 || !S_ISREG(st.stx_mode)) return;
  if (st.stx_size > 0) ::posix_fadvise(fd.get(), 0, kReadAheadBytes, POSIX_FADV_WILLNEED);
  KeepOpenedAhead(find->token, name, std::move(fd), st);
}

// Reads ahead the regular files among the next kListedAhead entries beyond
// the one returned next.
void ReadEntriesAhead(DirectoryFind* find, int dirFd) {
  const auto& entries = find->listing.entries;
  const size_t end = std::min(entries.size(), find->next + kListedAhead + 1);
  for (; find->readAhead < end; ++find->readAhead) ReadAhead(find, dirFd, entries[find->readAhead]);
}

// Reads the whole directory `dirFd`, through a stream of its own that is
// closed when done, then sorts it; an error of the read is given after the
// entries read before it.
DWORD ListDirectory(int dirFd, DirectoryFind* find) {
  UniqueFd own(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  DIR* dir = own.valid() ? ::fdopendir(own.get()) : nullptr;
  if (dir == nullptr) return codes::Win32FromErrno(errno);
  own.release();
  Listing& listing = find->listing;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      find->readError = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    const WideString wide = WindowsNameFromLinux(name);
    listing.entries.push_back({listing.names.size(), listing.wideNames.size(), wide.size(), entry->d_type});
    listing.names.append(name);
    listing.names.push_back('\0');
    listing.wideNames.append(wide);
  }
  // "." and ".." come first, as NTFS gives them.
  const auto rank = [&](const ListedEntry& entry) {
    const WideStringView name = listing.WideNameOf(entry);
    return name == u"." ? 0 : name == u".." ? 1 : 2;
  };
  std::sort(listing.entries.begin(), listing.entries.end(), [&](const ListedEntry& a, const ListedEntry& b) {
    const int rankA = rank(a);
    const int rankB = rank(b);
    if (rankA != rankB) return rankA < rankB;
    return CompareNamesExact(listing.WideNameOf(a), listing.WideNameOf(b)) < 0;
  });
  listing.names.shrink_to_fit();
  listing.wideNames.shrink_to_fit();
  ::closedir(dir);
  return 0;
}

// Fills the find data for one entry; false when it vanished since it was read.
bool DescribeFound(DirectoryFind* find, int dirFd, const ListedEntry& listed, WIN32_FIND_DATAW* data,
                   DWORD* error) {
  *data = WIN32_FIND_DATAW{};
  const char* linuxName = find->listing.NameOf(listed);
  const WideStringView name = find->listing.WideNameOf(listed);
  if (name.size() >= MAX_PATH) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return true;
  }
  std::memcpy(data->cFileName, name.data(), name.size() * sizeof(WCHAR));
  // A file opened ahead is described as it was opened.
  struct statx st;
  int aheadFd = -1;
  const int err = PeekOpenedAhead(find->token, linuxName, &aheadFd, &st) ? 0 : StatEntry(dirFd, linuxName, &st);
  if (err == ENOENT) return false;
  if (err != 0) {
    // Listed but not examinable (a directory readable but not searchable):
    // the entry still shows, and fails when it is opened.
    data->dwFileAttributes = listed.type == DT_DIR ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    return true;
  }
  NoteEnumeratedEntry(find->token, linuxName, st.stx_mode & S_IFMT, st.stx_nlink);
  const uint64_t device = makedev(st.stx_dev_major, st.stx_dev_minor);
  EntryFacts facts;
  const XattrTarget xattrs = aheadFd >= 0 ? TargetForFd(aheadFd, true, device, st.stx_ino)
                                          : TargetForEntry(dirFd, linuxName, device, st.stx_ino);
  const EntryPlace place{xattrs, dirFd, linuxName, aheadFd};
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

BOOL EndOfListing(const DirectoryFind* find) {
  return FailBool(find->readError == 0 ? ERROR_NO_MORE_FILES : codes::Win32FromErrno(find->readError));
}

BOOL NextEntry(DirectoryFind* find, WIN32_FIND_DATAW* data) {
  const auto& entries = find->listing.entries;
  if (find->next == entries.size()) return EndOfListing(find);
  int err = 0;
  const SharedFd dir = EnumeratedDirectoryFd(find->token, &err);
  if (dir == nullptr) return FailBool(err == ENOENT ? ERROR_PATH_NOT_FOUND : codes::Win32FromErrno(err));
  for (;;) {
    // Refilled only when it runs low, so the reads ahead go in batches.
    if (find->readAhead <= find->next + kListedAhead / 2) ReadEntriesAhead(find, dir->get());
    if (find->next == entries.size()) return EndOfListing(find);
    const ListedEntry& entry = entries[find->next++];
    DWORD error = 0;
    if (!DescribeFound(find, dir->get(), entry, data, &error)) continue;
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
  if (DWORD error = ListDirectory(fd.get(), find.get())) return error;
  if (!VolumeName(path, &find->volumeName)) find->volumeName.clear();
  find->token = RegisterEnumeratedDirectory(AnchorKey(path, path.NameCount()), find->volumeName, std::move(fd));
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
// more links than known names gets the one pass over the tree being walked;
// a pass that failed fails the listing of every file with several links.
DWORD ListNames(LPCWSTR fileName, std::vector<WideString>* names) {
  WindowsPath path;
  if (DWORD error = ParseWindowsPath(WideStringView(fileName), &path)) return error;
  LocatedEntry entry;
  if (DWORD error = LocateEntry(path, &entry)) return error;
  WideString own;
  if (!VolumeName(path, &own)) return ERROR_NO_UNICODE_TRANSLATION;
  // A file that the walk's enumeration listed with one name has no other:
  // a name made since is as new as one made after this call.
  if (entry.seenType != 0 && entry.seenType != S_IFDIR && entry.seenLinks == 1) {
    names->push_back(own);
    return 0;
  }
  struct statx st;
  if (int err = StatEntry(entry.dir(), entry.name.c_str(), &st)) {
    return err == ENOENT ? ERROR_FILE_NOT_FOUND : codes::Win32FromErrno(err);
  }
  names->push_back(own);
  if (st.stx_nlink <= 1 || S_ISDIR(st.stx_mode)) return 0;
  const uint64_t device = makedev(st.stx_dev_major, st.stx_dev_minor);
  // Once the pass has failed, no list of names is whole: a name of a file
  // left without its links may be written as a file of its own already.
  if (int err = FailedLinkScan()) return codes::Win32FromErrno(err);
  std::vector<WideString> known = KnownLinkNames(device, st.stx_ino);
  bool ownKnown = false;
  for (const WideString& name : known) ownKnown = ownKnown || name == own;
  if (known.size() + (ownKnown ? 0 : 1) < st.stx_nlink) {
    int err = 0;
    const bool scanned = ScanOutermostDirectoryOnce(&err);
    if (err != 0) return codes::Win32FromErrno(err);
    if (scanned) known = KnownLinkNames(device, st.stx_ino);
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
