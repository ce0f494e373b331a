/*
 * Turns a Windows path into Linux names and opens the directory that holds its last name.
 * ParseWindowsPath fills a WindowsPath, LocateEntry turns that into a parent descriptor and a
 * name, and OpenLocated opens the entry relative to that parent. The parent comes from the
 * enumeration state when it has the directory, otherwise from one open of the whole path, and from
 * a walk name by name when that path is too long. Functions returning DWORD give 0 or a Win32
 * error.
 */
#include "platform/linux/path_resolve.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errno_codes.h"
#include "platform/linux/enumeration_state.h"
#include "platform/linux_names.h"

namespace os::lnx {
namespace {

bool IsSeparator(WCHAR c) { return c == u'\\' || c == u'/'; }

// Ignores ASCII case, so "$data" matches too. The length is checked first because the loop reads
// exactly five units.
bool EqualsDataType(WideStringView type) {
  static constexpr char16_t kData[] = u"$DATA";
  if (type.size() != 5) return false;
  for (size_t i = 0; i < 5; ++i) {
    WCHAR c = type[i];
    if (c >= u'a' && c <= u'z') c = static_cast<WCHAR>(c - u'a' + u'A');
    if (c != kData[i]) return false;
  }
  return true;
}

// Splits "base:stream[:type]" into its parts.
DWORD ParseStreamName(WideStringView last, WideStringView* base, WindowsPath* out) {
  // The caller has made sure that `last` holds a colon. "f:s:$DATA" gives the base "f", the rest
  // "s:$DATA" and the stream "s".
  const size_t colon = last.find(u':');
  *base = last.substr(0, colon);
  WideStringView rest = last.substr(colon + 1);
  const size_t typeColon = rest.find(u':');
  WideStringView stream = rest.substr(0, typeColon);
  if (typeColon != WideStringView::npos && !EqualsDataType(rest.substr(typeColon + 1))) {
    return ERROR_INVALID_NAME;
  }
  // "f:" names no stream and is refused, while "f::$DATA" passes and leaves streamName empty with
  // hasStream set.
  if (stream.empty() && typeColon == WideStringView::npos) return ERROR_INVALID_NAME;
  out->hasStream = true;
  if (stream.empty()) return 0;
  return LinuxNameFromWindows(stream, &out->streamName) ? 0 : ERROR_NO_UNICODE_TRANSLATION;
}

// Whether `c` may stand in a name: not a character that Windows refuses.
// Linux names hold such characters in their Windows form (linux_names.h).
DWORD CheckNameUnit(WCHAR c) {
  // This covers NUL, which would end the name early where it is handed on as a C string.
  if (c < 0x20) return ERROR_INVALID_NAME;
  switch (c) {
    case u':': case u'*': case u'?': case u'"': case u'<': case u'>': case u'|':
      return ERROR_INVALID_NAME;
    default:
      return 0;
  }
}

// Most names are ASCII without private-use characters, whose Linux form is
// the same units narrowed.
bool NameToLinux(WideStringView name, std::string* out) {
  out->resize(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    // The first unit outside ASCII sends the whole name, not just the rest, through the full
    // conversion.
    if (name[i] >= 0x80) return LinuxNameFromWindows(name, out);
    (*out)[i] = static_cast<char>(name[i]);
  }
  return true;
}

// Adds each name of `wide` ('\\' or '/' between them) in its Linux form; "."
// names nothing, as on Windows, and ".." stays a step to the parent. Names
// are split first: the Linux form of a name may hold a '\\'.
bool AddNames(WideStringView wide, std::string* scratch, WindowsPath* out) {
  size_t start = 0;
  while (start < wide.size()) {
    size_t end = start;
    while (end < wide.size() && !IsSeparator(wide[end])) ++end;
    const WideStringView name = wide.substr(start, end - start);
    if (!NameToLinux(name, scratch)) return false;
    // Doubled separators give empty names, skipped like ".". "a\.\b" becomes joined "a/b",
    // nameEnds {1, 3} and windowsNames "\a\b".
    if (!scratch->empty() && *scratch != ".") {
      if (!out->nameEnds.empty()) out->joined += '/';
      out->joined += *scratch;
      out->nameEnds.push_back(out->joined.size());
      out->windowsNames += u'\\';
      out->windowsNames += name;
    }
    start = end + 1;
  }
  return true;
}

// False also when the soft limit already equals the hard one, as a second try would then fail the
// same way. A raised limit stays raised for the whole process.
bool RaiseOpenFileLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return false;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// A missing directory on the way is a path error; OpenLocated reports a missing last entry as
// ERROR_FILE_NOT_FOUND instead.
DWORD DirectoryStepError(int err) {
  if (err == ENOENT || err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
  return codes::Win32FromErrno(err);
}

// The directory of the first `count` names, one name at a time.
DWORD OpenDirectoryStepwise(const WindowsPath& path, size_t count, UniqueFd* out) {
  UniqueFd dir(OpenAtRaisingLimit(AT_FDCWD, path.absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return DirectoryStepError(errno);
  for (size_t i = 0; i < count; ++i) {
    // Each open gets a single name, so the length of the whole path no longer matters. `dir` must
    // stay open until `next` is, since the step is relative to it.
    UniqueFd next(OpenAtRaisingLimit(dir.get(), path.Name(i).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next.valid()) return DirectoryStepError(errno);
    dir = std::move(next);
  }
  *out = std::move(dir);
  return 0;
}

DWORD OpenDirectoryPath(const WindowsPath& path, size_t count, std::string_view name, LocatedEntry* out) {
  // The key is the Linux path itself.
  const std::string key = AnchorKey(path, count);
  EnumeratedAnchor anchored = FindEnumeratedDirectory(key, name);
  if (anchored.dir != nullptr) {
    out->parent = std::move(anchored.dir);
    out->seenType = anchored.entryType;
    out->seenLinks = anchored.entryLinks;
    out->openedAhead = std::move(anchored.openedAhead);
    out->aheadDevice = anchored.aheadDevice;
    out->aheadInode = anchored.aheadInode;
    return 0;
  }
  UniqueFd dir;
  // PATH_MAX counts the terminating NUL, so a key of exactly that size is already too long.
  if (key.size() < PATH_MAX) {
    dir.reset(OpenAtRaisingLimit(AT_FDCWD, key.empty() ? "." : key.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // ENAMETOOLONG is not final here: the stepwise walk below tries again and reports its own
    // error.
    if (!dir.valid() && errno != ENAMETOOLONG) return DirectoryStepError(errno);
  }
  if (!dir.valid()) {
    if (DWORD error = OpenDirectoryStepwise(path, count, &dir)) return error;
  }
  out->parent = std::make_shared<const UniqueFd>(std::move(dir));
  return 0;
}

bool AppendVolumeNames(std::string_view linuxPath, WideString* out) {
  size_t pos = 0;
  while (pos < linuxPath.size()) {
    size_t end = linuxPath.find('/', pos);
    if (end == std::string_view::npos) end = linuxPath.size();
    // Skips the empty piece before a leading '/': "/a/b" appends "\a\b", and "/" appends nothing.
    if (end > pos) {
      out->push_back(u'\\');
      *out += WindowsNameFromLinux(linuxPath.substr(pos, end - pos));
    }
    pos = end + 1;
  }
  return true;
}

bool CurrentDirectory(std::string* out) {
  std::string buffer(PATH_MAX, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      *out = std::move(buffer);
      return true;
    }
    // Only a buffer that is too small is worth another try. Doubling from 4096 bytes, the last
    // attempt is made with 2 MiB.
    if (errno != ERANGE || buffer.size() > (1u << 20)) return false;
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

// `out` is reset first and may be partly filled after an error, so use it only when 0 is returned.
DWORD ParseWindowsPath(WideStringView path, WindowsPath* out) {
  *out = WindowsPath{};
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  out->absolute = IsSeparator(path[0]);
  size_t lastStart = path.size();
  while (lastStart > 0 && !IsSeparator(path[lastStart - 1])) --lastStart;
  WideStringView directories = path.substr(0, lastStart);
  WideStringView last = path.substr(lastStart);
  // The root "\" alone does not count, but "a\" does. In "dir\:s" the last part is ":s", so the
  // flag stays false there.
  out->trailingSeparator = last.empty() && lastStart > 1;
  if (last.find(u':') != WideStringView::npos) {
    WideStringView base;
    if (DWORD error = ParseStreamName(last, &base, out)) return error;
    // Without the stream part, a colon met in the check below is always an error, as in "C:\a",
    // where it stands in a directory name.
    last = base;
  }
  for (WideStringView part : {directories, last}) {
    for (WCHAR c : part) {
      if (IsSeparator(c)) continue;
      if (DWORD error = CheckNameUnit(c)) return error;
    }
  }
  out->joined.reserve(path.size());
  // The extra unit is for the "\" put before the first name of a relative path: "ab\c" becomes
  // "\ab\c".
  out->windowsNames.reserve(path.size() + 1);
  std::string scratch;
  for (WideStringView part : {directories, last}) {
    if (!AddNames(part, &scratch, out)) return ERROR_NO_UNICODE_TRANSLATION;
  }
  return 0;
}

// `nameCount` must not exceed NameCount(). For "\a\b\c" and 2 the key is "/a/b"; a relative path
// with no names gives an empty key.
std::string AnchorKey(const WindowsPath& path, size_t nameCount) {
  std::string key = path.absolute ? "/" : "";
  if (nameCount > 0) key.append(path.joined, 0, path.nameEnds[nameCount - 1]);
  return key;
}

bool VolumeName(const WindowsPath& path, WideString* out) {
  out->clear();
  if (!path.absolute) {
    std::string cwd;
    if (!CurrentDirectory(&cwd) || !AppendVolumeNames(cwd, out)) return false;
  }
  *out += path.windowsNames;
  // Nothing was appended when the path is the root itself, or a relative path without names taken
  // from the root.
  if (out->empty()) out->push_back(u'\\');
  return true;
}

DWORD LocateEntry(const WindowsPath& path, LocatedEntry* out) {
  *out = LocatedEntry{};
  if (path.NameCount() == 0) {
    out->name = ".";
    return OpenDirectoryPath(path, 0, {}, out);
  }
  // The last name is not looked up on disk, so success does not mean that the entry exists.
  // OpenDirectoryPath gets a view of out->name and must leave that string alone while it fills the
  // other fields.
  out->name = path.Name(path.NameCount() - 1);
  return OpenDirectoryPath(path, path.NameCount() - 1, out->name, out);
}

// No mode is passed to openat, so `flags` must not ask for a file to be created.
int OpenAtRaisingLimit(int dirFd, const char* name, int flags) {
  const int fd = ::openat(dirFd, name, flags);
  if (fd >= 0 || (errno != EMFILE) || !RaiseOpenFileLimit()) return fd;
  return ::openat(dirFd, name, flags);
}

// `entry` must come from a LocateEntry that returned 0, since dir() dereferences its parent.
DWORD OpenLocated(const LocatedEntry& entry, int flags, UniqueFd* out) {
  UniqueFd fd(OpenAtRaisingLimit(entry.dir(), entry.name.c_str(), flags | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ENOENT) return ERROR_FILE_NOT_FOUND;
    return codes::Win32FromErrno(err);
  }
  *out = std::move(fd);
  return 0;
}

}  // namespace os::lnx
