// The store's table of calls on Win32. The Windows declarations come in
// through platform/types.h.
#include <algorithm>

#include "zarnfs/format/errors.h"
// The sparse-file controls; platform/types.h has brought in <windows.h>.
#include <winioctl.h>
#include "zarnfs/io/file.h"
#include "zarnfs/io/file_calls.h"

namespace zarnfs::io {
namespace {

// The one place that turns a Win32 error into an HRESULT.
HRESULT LastError() {
  const DWORD error = GetLastError();
  return error == 0 ? kGenFailure : HRESULT_FROM_WIN32(error);
}

WideString NativePath(const WideString& path) {
  WideString out(path);
  std::replace(out.begin(), out.end(), L'/', L'\\');
  return out.empty() ? WideString(L".") : out;
}

HANDLE AsHandle(NativeFile file) { return reinterpret_cast<HANDLE>(file); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HRESULT Open(const WideString& path, OpenFor how, NativeFile* file) {
  DWORD access = GENERIC_READ | GENERIC_WRITE;
  DWORD disposition = OPEN_EXISTING;
  switch (how) {
    case OpenFor::kRead: access = GENERIC_READ; break;
    case OpenFor::kCreateNew: disposition = CREATE_NEW; break;
    case OpenFor::kReadWrite: break;
    case OpenFor::kAlways: disposition = OPEN_ALWAYS; break;
  }
  const HANDLE h = CreateFileW(NativePath(path).c_str(), access, kShareAll, nullptr, disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  *file = reinterpret_cast<NativeFile>(h);
  return S_OK;
}

void Close(NativeFile file) { CloseHandle(AsHandle(file)); }

HRESULT ReadAt(NativeFile file, uint64_t offset, void* buffer, size_t size) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(AsHandle(file), out, chunk, &got, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) return kHandleEof;
      return LastError();
    }
    if (got == 0) return kHandleEof;
    out += got;
    offset += got;
    size -= got;
  }
  return S_OK;
}

HRESULT Write(NativeFile file, const void* buffer, size_t size) {
  const auto* in = static_cast<const uint8_t*>(buffer);
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    DWORD done = 0;
    // At the end of the file, not at the file pointer: a positional ReadFile
    // on this handle (a build reading back a chunk it wrote) moves that.
    OVERLAPPED end = {};
    end.Offset = 0xFFFFFFFFu;
    end.OffsetHigh = 0xFFFFFFFFu;
    if (!WriteFile(AsHandle(file), in, chunk, &done, &end)) return LastError();
    in += done;
    size -= done;
  }
  return S_OK;
}

HRESULT Sync(NativeFile file) { return FlushFileBuffers(AsHandle(file)) ? S_OK : LastError(); }

// The system's lazy writer already writes behind; nothing to start or wait for.
void StartWriteback(NativeFile, uint64_t, uint64_t) {}
void WaitWriteback(NativeFile, uint64_t, uint64_t) {}

HRESULT Size(NativeFile file, uint64_t* size) {
  LARGE_INTEGER value;
  if (!GetFileSizeEx(AsHandle(file), &value)) return LastError();
  *size = static_cast<uint64_t>(value.QuadPart);
  return S_OK;
}

// Marks the file sparse and zeroes the range, which gives its clusters back.
HRESULT ReleaseRange(NativeFile file, uint64_t offset, uint64_t size) {
  DWORD returned = 0;
  FILE_SET_SPARSE_BUFFER sparse = {};
  sparse.SetSparse = TRUE;
  if (!DeviceIoControl(AsHandle(file), FSCTL_SET_SPARSE, &sparse, sizeof sparse, nullptr, 0, &returned,
                       nullptr)) {
    return S_FALSE;
  }
  FILE_ZERO_DATA_INFORMATION zero = {};
  zero.FileOffset.QuadPart = static_cast<LONGLONG>(offset);
  zero.BeyondFinalZero.QuadPart = static_cast<LONGLONG>(offset + size);
  if (!DeviceIoControl(AsHandle(file), FSCTL_SET_ZERO_DATA, &zero, sizeof zero, nullptr, 0, &returned,
                       nullptr)) {
    return S_FALSE;
  }
  return S_OK;
}

HRESULT AllocatedBytes(NativeFile file, uint64_t offset, uint64_t size, uint64_t* bytes) {
  *bytes = 0;
  const uint64_t end = offset + size;
  FILE_ALLOCATED_RANGE_BUFFER query = {};
  query.FileOffset.QuadPart = static_cast<LONGLONG>(offset);
  query.Length.QuadPart = static_cast<LONGLONG>(size);
  FILE_ALLOCATED_RANGE_BUFFER ranges[64];
  for (;;) {
    DWORD returned = 0;
    const BOOL done = DeviceIoControl(AsHandle(file), FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query, ranges,
                                      sizeof ranges, &returned, nullptr);
    if (!done && GetLastError() != ERROR_MORE_DATA) {
      *bytes = size;  // the query is unknown here
      return S_OK;
    }
    const DWORD count = returned / sizeof ranges[0];
    for (DWORD i = 0; i < count; ++i) {
      const uint64_t start = std::max(offset, static_cast<uint64_t>(ranges[i].FileOffset.QuadPart));
      const uint64_t stop =
          std::min(end, static_cast<uint64_t>(ranges[i].FileOffset.QuadPart + ranges[i].Length.QuadPart));
      if (stop > start) *bytes += stop - start;
    }
    if (done || count == 0) return S_OK;
    // The rest begins where the last range given ended.
    const FILE_ALLOCATED_RANGE_BUFFER& last = ranges[count - 1];
    const uint64_t next = static_cast<uint64_t>(last.FileOffset.QuadPart + last.Length.QuadPart);
    if (next >= end) return S_OK;
    query.FileOffset.QuadPart = static_cast<LONGLONG>(next);
    query.Length.QuadPart = static_cast<LONGLONG>(end - next);
  }
}

// Byte-range locks stand in for whole-file ones: one byte far past any
// content, so that a lock never keeps another handle from reading the file.
constexpr DWORD kLockOffsetHigh = 0x40000000u;

HRESULT Lock(NativeFile file, bool exclusive, bool wait, bool* locked) {
  const DWORD flags = (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  OVERLAPPED at = {};
  at.OffsetHigh = kLockOffsetHigh;
  if (LockFileEx(AsHandle(file), flags, 0, 1, 0, &at)) {
    *locked = true;
    return S_OK;
  }
  *locked = false;
  if (GetLastError() == ERROR_LOCK_VIOLATION) return S_OK;
  return LastError();
}

void Unlock(NativeFile file) {
  OVERLAPPED at = {};
  at.OffsetHigh = kLockOffsetHigh;
  UnlockFileEx(AsHandle(file), 0, 1, 0, &at);
}

// By volume and file index. A name being removed refuses new opens on
// Windows until its last handle closes: it names this file no longer.
HRESULT IsAt(NativeFile file, const WideString& path, bool* same) {
  *same = false;
  BY_HANDLE_FILE_INFORMATION mine, named;
  if (!GetFileInformationByHandle(AsHandle(file), &mine)) return LastError();
  const HANDLE other =
      CreateFileW(NativePath(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (other == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_ACCESS_DENIED) return S_OK;
    return LastError();
  }
  const BOOL got = GetFileInformationByHandle(other, &named);
  CloseHandle(other);
  if (!got) return LastError();
  *same = mine.dwVolumeSerialNumber == named.dwVolumeSerialNumber && mine.nFileIndexHigh == named.nFileIndexHigh &&
          mine.nFileIndexLow == named.nFileIndexLow;
  return S_OK;
}

HRESULT Replace(const WideString& from, const WideString& to) {
  if (MoveFileExW(NativePath(from).c_str(), NativePath(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return S_OK;
  }
  return LastError();
}

// MOVEFILE_WRITE_THROUGH already makes the rename durable.
HRESULT SyncDirectory(const WideString&) { return S_OK; }

HRESULT Remove(const WideString& path) { return DeleteFileW(NativePath(path).c_str()) ? S_OK : LastError(); }

HRESULT MakeDirectory(const WideString& path, bool* created) {
  if (created != nullptr) *created = false;
  if (CreateDirectoryW(NativePath(path).c_str(), nullptr)) {
    if (created != nullptr) *created = true;
    return S_OK;
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) return S_OK;
  return LastError();
}

HRESULT RemoveEmptyDirectory(const WideString& path) {
  return RemoveDirectoryW(NativePath(path).c_str()) ? S_OK : LastError();
}

HRESULT PathExists(const WideString& path, bool* exists, bool* isDirectory) {
  const DWORD attributes = GetFileAttributesW(NativePath(path).c_str());
  *exists = attributes != INVALID_FILE_ATTRIBUTES;
  *isDirectory = *exists && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!*exists) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return LastError();
  }
  return S_OK;
}

// A folder that another thread or process is removing (the last one out
// removes the lock and lease folders) refuses to be opened until the removal
// ends, with a sharing violation (Wine) or access denied (a delete pending):
// it is then gone, or still there if it was not empty.
constexpr int kBusyFolderTries = 2000;

HRESULT ListFiles(const WideString& directory, std::vector<WideString>* names) {
  names->clear();
  WIN32_FIND_DATAW data;
  HANDLE find = INVALID_HANDLE_VALUE;
  for (int attempt = 0;; ++attempt) {
    find = FindFirstFileW(JoinPath(NativePath(directory), L"*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) break;
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return S_OK;
    const bool busy = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
    if (!busy || attempt == kBusyFolderTries) return HRESULT_FROM_WIN32(error);
    Sleep(1);
  }
  do {
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) names->push_back(data.cFileName);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  std::sort(names->begin(), names->end());
  return S_OK;
}

uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

bool ProcessIsAlive(uint32_t processId) {
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, processId);
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  const bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return alive;
}

uint64_t ClockTicks() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<uint64_t>(now.QuadPart);
}

void PauseBriefly() { Sleep(1); }

}  // namespace

constinit FileCalls g_fileCalls = {
    Open, Close, ReadAt, Write, Sync, StartWriteback, WaitWriteback, Size, ReleaseRange, AllocatedBytes, Lock,
    Unlock, IsAt, Replace, SyncDirectory, Remove, MakeDirectory, RemoveEmptyDirectory, PathExists, ListFiles,
    CurrentProcessId, ProcessIsAlive, ClockTicks, PauseBriefly,
};

}  // namespace zarnfs::io
