// Linux stand-ins: file handles: open, read, size, basic information, reparse data.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "platform/errno_codes.h"
#include "platform/layout/interix.h"
#include "platform/layout/reparse.h"
#include "platform/linux/file_object.h"
#include "platform/linux/linux_calls.h"
#include "platform/linux/path_resolve.h"
#include "platform/linux/symlink_reparse.h"
#include "platform/linux_names.h"

namespace os::lnx {
namespace {

constexpr DWORD kReadAccess = GENERIC_READ | 0x00000001;  // GENERIC_READ or FILE_READ_DATA
constexpr size_t kReparseHeaderSize = sizeof(layout::ReparseHeader);

HANDLE Fail(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

BOOL FailBool(DWORD error) {
  SetLastError(error);
  return FALSE;
}

void NoteOpened(const struct statx& st, FileObject* file) {
  file->type = st.stx_mode & S_IFMT;
  file->device = makedev(st.stx_dev_major, st.stx_dev_minor);
  file->inode = st.stx_ino;
  file->atOpen = st;
}

// The entry opened readable through its O_PATH descriptor, so that a file
// and the one read are the same even if a name changes in between.
DWORD ReopenReadable(FileObject* file) {
  const std::string self = "/proc/self/fd/" + std::to_string(file->fd.get());
  UniqueFd readable(OpenAtRaisingLimit(AT_FDCWD, self.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!readable.valid()) return codes::Win32FromErrno(errno);
  file->fd = std::move(readable);
  file->readable = true;
  file->pathOnly = false;
  return 0;
}

// The descriptor the enumeration opened ahead for the entry, when the name
// still leads to the file it opened (else the entry is opened anew); `st` is
// that file as it is now.
bool TakeOpenedAhead(LocatedEntry& entry, UniqueFd* fd, struct statx* st) {
  UniqueFd ahead = std::move(entry.openedAhead);
  if (!ahead.valid() || entry.seenType != S_IFREG) return false;
  if (StatEntry(entry.dir(), entry.name.c_str(), st) != 0) return false;
  if (st->stx_ino != entry.aheadInode || makedev(st->stx_dev_major, st->stx_dev_minor) != entry.aheadDevice) {
    return false;
  }
  *fd = std::move(ahead);
  return true;
}

// Opens the entry at once as what the enumeration saw it to be, a regular
// file or a directory, readable and never through a link (O_NONBLOCK: a FIFO
// put in its place does not hang the open). False when it is no longer that,
// or cannot be opened so: then it is opened the careful way.
bool OpenAsSeen(LocatedEntry& entry, FileObject* file) {
  const bool directory = entry.seenType == S_IFDIR;
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (directory ? O_DIRECTORY : 0);
  UniqueFd fd;
  struct statx st;
  if (!TakeOpenedAhead(entry, &fd, &st)) {
    if (OpenLocated(entry, flags, &fd) != 0) return false;
    if (StatEntry(fd.get(), "", &st) != 0) return false;
  }
  if ((st.stx_mode & S_IFMT) != entry.seenType) return false;
  NoteOpened(st, file);
  file->fd = std::move(fd);
  file->pathOnly = false;
  file->readable = !directory;
  return true;
}

// Opens the entry: O_PATH first, so that whatever it is, opening it does
// nothing; a regular file is then reopened for reading when data is wanted.
DWORD OpenEntry(LocatedEntry& entry, bool follow, bool wantsData, FileObject* file) {
  if ((entry.seenType == S_IFREG && wantsData) || entry.seenType == S_IFDIR) {
    if (OpenAsSeen(entry, file)) return 0;
  }
  if (DWORD error = OpenLocated(entry, O_PATH | (follow ? 0 : O_NOFOLLOW), &file->fd)) return error;
  struct statx st;
  if (int err = StatEntry(file->fd.get(), "", &st)) return codes::Win32FromErrno(err);
  NoteOpened(st, file);
  // Only a regular file is reopened for reading: every question about a
  // directory, a link or a special file is answered through O_PATH.
  if (wantsData && S_ISREG(st.stx_mode)) return ReopenReadable(file);
  return 0;
}

DWORD OpenStream(const std::string& streamName, FileObject* file) {
  bool carries = false;
  if (int err = file->CarriesNtfs(&carries)) return codes::Win32FromErrno(err);
  if (!carries) return ERROR_FILE_NOT_FOUND;
  const std::string attribute = layout::kUserPrefix + streamName;
  if (int err = CurrentXattrReader().get(file->Xattrs(), attribute.c_str(), &file->streamData)) {
    return err == ENODATA ? ERROR_FILE_NOT_FOUND : codes::Win32FromErrno(err);
  }
  file->isStream = true;
  return 0;
}

// ntfs-3g's symbolic links, devices, FIFOs and sockets are system files
// whose data says what they are (layout/interix.h). Such an entry of an
// ntfs-3g volume (it has Windows metadata and is no reparse point) is
// captured as that file, with that data.
DWORD InterixData(FileObject* file, bool* isInterix) {
  *isInterix = false;
  if (S_ISREG(file->type) || S_ISDIR(file->type)) return 0;
  NtfsMetadata ntfs;
  if (int err = ReadNtfsMetadata(file->Xattrs(), &ntfs)) return codes::Win32FromErrno(err);
  if (!ntfs.present || (ntfs.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return 0;
  std::vector<uint8_t>& data = file->streamData;
  const struct statx& st = file->atOpen;
  if (S_ISLNK(file->type)) {
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(file->fd.get(), "", target.data(), target.size());
    if (length < 0) return codes::Win32FromErrno(errno);
    target.resize(static_cast<size_t>(length));
    WideString wide;
    if (!Utf8ToWide(target, &wide)) wide = WindowsNameFromLinux(target);
    data = layout::BuildInterixSymlink(std::u16string(wide.begin(), wide.end()));
  } else if (S_ISCHR(file->type) || S_ISBLK(file->type)) {
    data = layout::BuildInterixDevice(S_ISCHR(file->type), st.stx_rdev_major, st.stx_rdev_minor);
  } else if (S_ISSOCK(file->type)) {
    data = layout::BuildInterixSocket();
  } else {
    data.clear();
  }
  *isInterix = true;
  return 0;
}

DWORD OpenFile(LPCWSTR fileName, DWORD desiredAccess, DWORD flags, std::unique_ptr<FileObject>* out) {
  if (fileName == nullptr) return ERROR_INVALID_PARAMETER;
  WindowsPath path;
  if (DWORD error = ParseWindowsPath(WideStringView(fileName), &path)) return error;
  LocatedEntry entry;
  if (DWORD error = LocateEntry(path, &entry)) return error;
  auto file = std::make_unique<FileObject>();
  const bool follow = (flags & FILE_FLAG_OPEN_REPARSE_POINT) == 0 || path.trailingSeparator;
  const bool wantsData = (desiredAccess & kReadAccess) != 0;
  if (DWORD error = OpenEntry(entry, follow, wantsData, file.get())) return error;
  file->parent = std::move(entry.parent);
  file->name = std::move(entry.name);
  if (S_ISDIR(file->type) && (flags & FILE_FLAG_BACKUP_SEMANTICS) == 0) return ERROR_ACCESS_DENIED;
  if (path.hasStream && !path.streamName.empty()) {
    if (DWORD error = OpenStream(path.streamName, file.get())) return error;
  } else {
    bool isInterix = false;
    if (DWORD error = InterixData(file.get(), &isInterix)) return error;
    file->isStream = isInterix;
  }
  *out = std::move(file);
  return 0;
}

DWORD ReadStream(FileObject* file, LPVOID buffer, DWORD bytesToRead, DWORD* bytesRead) {
  const uint64_t size = file->streamData.size();
  const uint64_t start = std::min(file->streamPosition, size);
  const uint64_t count = std::min<uint64_t>(bytesToRead, size - start);
  if (count > 0) std::memcpy(buffer, file->streamData.data() + start, count);
  file->streamPosition = start + count;
  *bytesRead = static_cast<DWORD>(count);
  return 0;
}

DWORD ReadData(FileObject* file, LPVOID buffer, DWORD bytesToRead, LPOVERLAPPED overlapped, DWORD* bytesRead) {
  if (!file->readable) return S_ISDIR(file->type) ? ERROR_INVALID_FUNCTION : ERROR_ACCESS_DENIED;
  for (;;) {
    ssize_t got;
    if (overlapped != nullptr) {
      const off_t offset = static_cast<off_t>(static_cast<uint64_t>(overlapped->OffsetHigh) << 32 | overlapped->Offset);
      got = ::pread(file->fd.get(), buffer, bytesToRead, offset);
    } else {
      got = ::read(file->fd.get(), buffer, bytesToRead);
    }
    if (got >= 0) {
      *bytesRead = static_cast<DWORD>(got);
      return 0;
    }
    if (errno != EINTR) return codes::Win32FromErrno(errno);
  }
}

// The entry's reparse buffer: the stored one of a file with Windows
// metadata, else the one that stands for a symbolic link, FIFO, socket or
// device.
DWORD ReparseBuffer(FileObject* file, std::vector<uint8_t>* out) {
  bool carries = false;
  if (int err = file->CarriesNtfs(&carries)) return codes::Win32FromErrno(err);
  if (carries) {
    bool found = false;
    if (int err = ReadOptionalXattr(file->Xattrs(), layout::kNtfsReparseData, out, &found)) {
      return codes::Win32FromErrno(err);
    }
    if (found) {
      if (out->size() < kReparseHeaderSize || out->size() > MAXIMUM_REPARSE_DATA_BUFFER_SIZE) {
        return ERROR_INVALID_REPARSE_DATA;
      }
      return 0;
    }
  }
  if (!carries && WslReparseTagOf(file->type) != 0) {
    *out = layout::BuildTagOnlyReparse(WslReparseTagOf(file->type));
    return 0;
  }
  if (!S_ISLNK(file->type)) return ERROR_NOT_A_REPARSE_POINT;
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlinkat(file->fd.get(), "", target.data(), target.size());
  if (length < 0) return codes::Win32FromErrno(errno);
  target.resize(static_cast<size_t>(length));
  return BuildSymlinkReparseBuffer(target, out);
}

}  // namespace

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
  (void)shareMode;  // Linux has no share modes to enforce
  (void)securityAttributes;
  (void)templateFile;
  // The stand-in reads source trees; it creates and writes nothing.
  if (creationDisposition != OPEN_EXISTING || (desiredAccess & GENERIC_WRITE) != 0) {
    return Fail(ERROR_NOT_SUPPORTED);
  }
  std::unique_ptr<FileObject> file;
  if (DWORD error = OpenFile(fileName, desiredAccess, flagsAndAttributes, &file)) return Fail(error);
  return RegisterHandle(file.release());
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
  FileObject* object = HandleAs<FileObject>(file);
  if (object == nullptr) return FailBool(ERROR_INVALID_HANDLE);
  if (buffer == nullptr && bytesToRead > 0) return FailBool(ERROR_INVALID_PARAMETER);
  DWORD got = 0;
  const DWORD error = object->isStream ? ReadStream(object, buffer, bytesToRead, &got)
                                       : ReadData(object, buffer, bytesToRead, overlapped, &got);
  if (bytesRead != nullptr) *bytesRead = got;
  if (error != 0) return FailBool(error);
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  FileObject* object = HandleAs<FileObject>(file);
  if (object == nullptr) return FailBool(ERROR_INVALID_HANDLE);
  if (size == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
  if (object->isStream) {
    size->QuadPart = static_cast<LONGLONG>(object->streamData.size());
    return TRUE;
  }
  const struct statx& st = object->atOpen;
  // Only a regular file has data of its own: a link's size is its target.
  size->QuadPart = S_ISREG(st.stx_mode) ? static_cast<LONGLONG>(st.stx_size) : 0;
  return TRUE;
}

BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info, DWORD bufferSize) {
  FileObject* object = HandleAs<FileObject>(file);
  if (object == nullptr) return FailBool(ERROR_INVALID_HANDLE);
  if (infoClass != FileBasicInfo) return FailBool(ERROR_INVALID_PARAMETER);
  if (info == nullptr || bufferSize < sizeof(FILE_BASIC_INFO)) return FailBool(ERROR_BAD_LENGTH);
  const struct statx& st = object->atOpen;
  bool carries = false;
  if (int err = object->CarriesNtfs(&carries)) return FailBool(codes::Win32FromErrno(err));
  EntryPlace place = object->Place();
  place.knownPlain = !carries;
  EntryFacts facts;
  if (int err = DescribeEntry(place, st, &facts)) return FailBool(codes::Win32FromErrno(err));
  FILE_BASIC_INFO basic{};
  basic.CreationTime.QuadPart = facts.creationTime;
  basic.LastAccessTime.QuadPart = facts.lastAccessTime;
  basic.LastWriteTime.QuadPart = facts.lastWriteTime;
  basic.ChangeTime.QuadPart = facts.changeTime;
  basic.FileAttributes = facts.attributes;
  std::memcpy(info, &basic, sizeof(basic));
  return TRUE;
}

// The volume serial number is the device number, the file index the inode:
// together they tell one file from another, as on NTFS.
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof(basic))) return FALSE;
  if (info == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
  const struct statx& st = HandleAs<FileObject>(file)->atOpen;
  const auto time = [](const LARGE_INTEGER& value) {
    return FILETIME{static_cast<DWORD>(static_cast<uint64_t>(value.QuadPart)),
                    static_cast<DWORD>(static_cast<uint64_t>(value.QuadPart) >> 32)};
  };
  const uint64_t size = S_ISREG(st.stx_mode) ? st.stx_size : 0;
  *info = BY_HANDLE_FILE_INFORMATION{};
  info->dwFileAttributes = basic.FileAttributes;
  info->ftCreationTime = time(basic.CreationTime);
  info->ftLastAccessTime = time(basic.LastAccessTime);
  info->ftLastWriteTime = time(basic.LastWriteTime);
  info->dwVolumeSerialNumber = static_cast<DWORD>(makedev(st.stx_dev_major, st.stx_dev_minor));
  info->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  info->nFileSizeLow = static_cast<DWORD>(size);
  info->nNumberOfLinks = st.stx_nlink;
  info->nFileIndexHigh = static_cast<DWORD>(st.stx_ino >> 32);
  info->nFileIndexLow = static_cast<DWORD>(st.stx_ino);
  return TRUE;
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
  (void)inBuffer;
  (void)inBufferSize;
  (void)overlapped;
  FileObject* object = HandleAs<FileObject>(device);
  if (object == nullptr) return FailBool(ERROR_INVALID_HANDLE);
  if (bytesReturned != nullptr) *bytesReturned = 0;
  if (ioControlCode != FSCTL_GET_REPARSE_POINT) return FailBool(ERROR_INVALID_FUNCTION);
  std::vector<uint8_t> reparse;
  if (DWORD error = ReparseBuffer(object, &reparse)) return FailBool(error);
  if (outBuffer == nullptr || outBufferSize < kReparseHeaderSize) return FailBool(ERROR_INSUFFICIENT_BUFFER);
  // As on Windows, a buffer that holds the header but not everything gets
  // what fits and ERROR_MORE_DATA.
  const size_t copied = std::min<size_t>(reparse.size(), outBufferSize);
  std::memcpy(outBuffer, reparse.data(), copied);
  if (bytesReturned != nullptr) *bytesReturned = static_cast<DWORD>(copied);
  if (copied < reparse.size()) return FailBool(ERROR_MORE_DATA);
  return TRUE;
}

}  // namespace os::lnx
