#include "zarnfs/data/lock.h"

#include <cstdio>

#include "zarnfs/format/errors.h"
#include "zarnfs/format/hash.h"
#include "zarnfs/format/names.h"

namespace zarnfs {
namespace {

constexpr char kImageLockSuffix[] = ".image.lock";
constexpr size_t kImageLockHexDigits = 16;
// A lock file being removed on Windows refuses opens until its last handle
// closes, which takes its holders a moment; a folder made for a lock may be
// removed by the last holder of another. Either is tried again, so long.
constexpr int kRetries = 2000;

WideString Ascii(const char* text) {
  WideString out;
  for (; *text != 0; ++text) out.push_back(static_cast<WCHAR>(*text));
  return out;
}

bool IsMissing(HRESULT hr) { return hr == kFileNotFound || hr == kPathNotFound; }

}  // namespace

WideString LockFolderOf(const WideString& dataFolder) { return JoinPath(dataFolder, Ascii(kLockFolder)); }

WideString ImageLockName(WideStringView name) {
  std::vector<uint16_t> units;
  units.reserve(name.size());
  for (WCHAR unit : name) units.push_back(static_cast<uint16_t>(UpcaseUnit(unit)));
  char hex[kImageLockHexDigits + 1];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(Checksum(units.data(), units.size() * sizeof(uint16_t))));
  return Ascii(hex) + Ascii(kImageLockSuffix);
}

bool IsImageLockName(WideStringView file) {
  const WideString suffix = Ascii(kImageLockSuffix);
  return file.size() == kImageLockHexDigits + suffix.size() && file.substr(kImageLockHexDigits) == suffix;
}

HRESULT FileLock::Acquire(const WideString& dataFolder, WideStringView name, LockMode mode, bool* waited) {
  bool held = false, ignored = false;
  return Take(dataFolder, name, mode, true, false, &held, waited != nullptr ? waited : &ignored);
}

HRESULT FileLock::TryAcquire(const WideString& dataFolder, WideStringView name, LockMode mode, bool* held) {
  bool waited = false;
  return Take(dataFolder, name, mode, false, false, held, &waited);
}

HRESULT FileLock::AcquireToRead(const WideString& dataFolder, WideStringView name, LockMode mode) {
  bool held = false, waited = false;
  const HRESULT hr = Take(dataFolder, name, mode, true, true, &held, &waited);
  return SUCCEEDED(hr) && !held ? S_FALSE : hr;
}

// Opens the lock file, locks it, and holds it once the name still leads to
// it: a holder that let go in between may have removed it.
HRESULT FileLock::Take(const WideString& dataFolder, WideStringView name, LockMode mode, bool wait, bool toRead,
                       bool* held, bool* waited) {
  Release();
  *held = false;
  *waited = false;
  const WideString folder = LockFolderOf(dataFolder);
  const WideString path = JoinPath(folder, WideString(name));
  const bool exclusive = mode == LockMode::kExclusive;
  for (int attempt = 0;; ++attempt) {
    HRESULT hr = File::OpenAlways(path, &file_);
    bool folderRefused = false;
    if (IsMissing(hr)) {
      // The last one out removes the folders: they are made again.
      hr = toRead ? S_OK : MakeDirectory(dataFolder);
      if (SUCCEEDED(hr)) hr = MakeDirectory(folder);
      folderRefused = FAILED(hr);
      if (!folderRefused) hr = File::OpenAlways(path, &file_);
    }
    bool readOnly = false;
    if (FAILED(hr) && toRead) {
      folderRefused = false;
      readOnly = true;
      hr = File::OpenRead(path, &file_);
      if (IsMissing(hr)) return S_OK;  // nothing to lock: the reader goes on unprotected
    }
    // A folder went away after it was made, or the file is being removed.
    if ((IsMissing(hr) || (!folderRefused && hr == kAccessDenied)) && attempt < kRetries) {
      if (hr == kAccessDenied) PauseBriefly();
      continue;
    }
    bool locked = false;
    if (SUCCEEDED(hr)) hr = file_.Lock(exclusive, false, &locked);
    if (SUCCEEDED(hr) && !locked) {
      if (!wait) {
        file_.Close();
        return S_OK;
      }
      *waited = true;
      hr = file_.Lock(exclusive, true, &locked);
    }
    bool same = false;
    if (SUCCEEDED(hr)) hr = file_.IsAt(path, &same);
    if (FAILED(hr)) {
      file_.Close();
      return toRead ? S_OK : hr;
    }
    if (same) {
      path_ = path;
      folder_ = folder;
      mode_ = mode;
      readOnly_ = readOnly;
      *held = true;
      return S_OK;
    }
    // Removed by the holder that let it go: the lock is the file there now.
    file_.Close();
    *waited = true;
  }
}

void FileLock::Release() {
  if (!file_.IsOpen()) return;
  bool alone = mode_ == LockMode::kExclusive;
  if (!readOnly_ && !alone) {
    file_.Unlock();
    bool locked = false;
    alone = SUCCEEDED(file_.Lock(true, false, &locked)) && locked;
  }
  // Removed while still held: whoever waits on this file finds it gone.
  const bool removed = !readOnly_ && alone && SUCCEEDED(RemoveFile(path_));
  file_.Close();
  if (removed) RemoveEmptyDirectory(folder_);
  path_.clear();
  folder_.clear();
}

}  // namespace zarnfs
