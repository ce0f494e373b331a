#include "platform/linux/path_resolve.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/enumeration_state.h"
#include "platform/linux/errno_to_win32.h"
#include "platform/linux/windows_names.h"

namespace os::lnx {
namespace {

bool IsSeparator(WCHAR c) { return c == u'\\' || c == u'/'; }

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
  const size_t colon = last.find(u':');
  *base = last.substr(0, colon);
  WideStringView rest = last.substr(colon + 1);
  const size_t typeColon = rest.find(u':');
  WideStringView stream = rest.substr(0, typeColon);
  if (typeColon != WideStringView::npos && !EqualsDataType(rest.substr(typeColon + 1))) {
    return ERROR_INVALID_NAME;
  }
  if (stream.empty() && typeColon == WideStringView::npos) return ERROR_INVALID_NAME;
  out->hasStream = true;
  if (stream.empty()) return 0;
  return LinuxNameFromWindows(stream, &out->streamName);
}

DWORD AddName(WideStringView name, WindowsPath* out) {
  // As Windows does, "." names nothing; ".." stays a step to the parent.
  if (name.empty() || name == u".") return 0;
  std::string linuxName;
  if (DWORD error = LinuxNameFromWindows(name, &linuxName)) return error;
  out->names.push_back(std::move(linuxName));
  return 0;
}

DWORD DirectoryStepError(int err) {
  if (err == ENOENT || err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
  return Win32FromErrno(err);
}

// The directory of the first `count` names, one name at a time.
DWORD OpenDirectoryStepwise(const WindowsPath& path, size_t count, UniqueFd* out) {
  UniqueFd dir(::open(path.absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return DirectoryStepError(errno);
  for (size_t i = 0; i < count; ++i) {
    UniqueFd next(::openat(dir.get(), path.names[i].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next.valid()) return DirectoryStepError(errno);
    dir = std::move(next);
  }
  *out = std::move(dir);
  return 0;
}

DWORD OpenDirectoryPath(const WindowsPath& path, size_t count, UniqueFd* out) {
  UniqueFd anchored = FindEnumeratedDirectory(AnchorKey(path, count));
  if (anchored.valid()) {
    *out = std::move(anchored);
    return 0;
  }
  std::string joined = path.absolute ? "/" : (count == 0 ? "." : "");
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) joined += '/';
    joined += path.names[i];
  }
  if (joined.size() < PATH_MAX) {
    UniqueFd dir(::open(joined.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) {
      *out = std::move(dir);
      return 0;
    }
    if (errno != ENAMETOOLONG) return DirectoryStepError(errno);
  }
  return OpenDirectoryStepwise(path, count, out);
}

bool AppendVolumeNames(std::string_view linuxPath, WideString* out) {
  size_t pos = 0;
  while (pos < linuxPath.size()) {
    size_t end = linuxPath.find('/', pos);
    if (end == std::string_view::npos) end = linuxPath.size();
    if (end > pos) {
      bool exact = false;
      WideString name = WindowsNameFromLinux(linuxPath.substr(pos, end - pos), &exact);
      if (!exact) return false;
      out->push_back(u'\\');
      *out += name;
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
    if (errno != ERANGE || buffer.size() > (1u << 20)) return false;
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

DWORD ParseWindowsPath(WideStringView path, WindowsPath* out) {
  *out = WindowsPath{};
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  out->absolute = IsSeparator(path[0]);
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    WideStringView name = path.substr(start, end - start);
    const bool last = end >= path.size();
    if (name.find(u':') != WideStringView::npos) {
      if (!last) return ERROR_INVALID_NAME;
      WideStringView base;
      if (DWORD error = ParseStreamName(name, &base, out)) return error;
      name = base;
    }
    if (DWORD error = AddName(name, out)) return error;
    start = end + 1;
  }
  return 0;
}

std::string AnchorKey(const WindowsPath& path, size_t nameCount) {
  std::string key = path.absolute ? "/" : "";
  for (size_t i = 0; i < nameCount; ++i) {
    if (i > 0) key += '/';
    key += path.names[i];
  }
  return key;
}

bool VolumeName(const WindowsPath& path, size_t nameCount, WideString* out) {
  out->clear();
  if (!path.absolute) {
    std::string cwd;
    if (!CurrentDirectory(&cwd) || !AppendVolumeNames(cwd, out)) return false;
  }
  for (size_t i = 0; i < nameCount; ++i) {
    if (!AppendVolumeNames(path.names[i], out)) return false;
  }
  if (out->empty()) out->push_back(u'\\');
  return true;
}

DWORD LocateEntry(const WindowsPath& path, LocatedEntry* out) {
  if (path.names.empty()) {
    out->name = ".";
    return OpenDirectoryPath(path, 0, &out->parent);
  }
  out->name = path.names.back();
  return OpenDirectoryPath(path, path.names.size() - 1, &out->parent);
}

DWORD OpenLocated(const LocatedEntry& entry, int flags, UniqueFd* out) {
  UniqueFd fd(::openat(entry.parent.get(), entry.name.c_str(), flags | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ENOENT) return ERROR_FILE_NOT_FOUND;
    return Win32FromErrno(err);
  }
  *out = std::move(fd);
  return 0;
}

}  // namespace os::lnx
