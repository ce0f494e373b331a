// File and the folder operations, forwarding to the store's table of calls.
#include "zarnfs/io/file.h"

#include "zarnfs/io/file_calls.h"

namespace zarnfs {
namespace {

using io::g_fileCalls;

}  // namespace

// A File owns its handle: the destructor closes it, and the two moves below leave kNoFile in the
// source, so that one handle is closed by one object.
File::~File() { Close(); }
File::File(File&& other) noexcept : file_(other.file_) { other.file_ = io::kNoFile; }
File& File::operator=(File&& other) noexcept {
  // Without this check a self-move would close the handle and then keep kNoFile.
  if (this != &other) {
    Close();
    file_ = other.file_;
    other.file_ = io::kNoFile;
  }
  return *this;
}

// The old handle is closed first, so a File can be opened again without leaking one. Close leaves
// kNoFile behind, so when Open fails without storing a handle, IsOpen answers false. The three
// open calls below keep the same order.
HRESULT File::OpenRead(const WideString& path, File* file) {
  file->Close();
  return g_fileCalls.Open(path, io::OpenFor::kRead, &file->file_);
}

HRESULT File::CreateNew(const WideString& path, File* file) {
  file->Close();
  return g_fileCalls.Open(path, io::OpenFor::kCreateNew, &file->file_);
}

HRESULT File::OpenWrite(const WideString& path, File* file) {
  file->Close();
  return g_fileCalls.Open(path, io::OpenFor::kReadWrite, &file->file_);
}

HRESULT File::OpenAlways(const WideString& path, File* file) {
  file->Close();
  return g_fileCalls.Open(path, io::OpenFor::kAlways, &file->file_);
}

bool File::IsOpen() const { return file_ != io::kNoFile; }

HRESULT File::ReadAt(uint64_t offset, void* buffer, size_t size) const {
  return g_fileCalls.ReadAt(file_, offset, buffer, size);
}

HRESULT File::Write(const void* buffer, size_t size) { return g_fileCalls.Write(file_, buffer, size); }

HRESULT File::Sync() { return g_fileCalls.Sync(file_); }

void File::StartWriteback(uint64_t offset, uint64_t size) { g_fileCalls.StartWriteback(file_, offset, size); }

void File::WaitWriteback(uint64_t offset, uint64_t size) { g_fileCalls.WaitWriteback(file_, offset, size); }

HRESULT File::Size(uint64_t* size) const { return g_fileCalls.Size(file_, size); }

HRESULT File::ReleaseRange(uint64_t offset, uint64_t size) { return g_fileCalls.ReleaseRange(file_, offset, size); }

HRESULT File::AllocatedBytes(uint64_t offset, uint64_t size, uint64_t* bytes) const {
  return g_fileCalls.AllocatedBytes(file_, offset, size, bytes);
}

// As this call waits, the table's Lock succeeds only once the lock is held, so the local flag
// tells nothing that the HRESULT does not.
HRESULT File::LockShared() {
  bool locked = false;
  return g_fileCalls.Lock(file_, false, true, &locked);
}

// A lock held elsewhere is no failure: the call then succeeds with *locked false, so a caller must
// look at both.
HRESULT File::TryLockExclusive(bool* locked) { return g_fileCalls.Lock(file_, true, false, locked); }

HRESULT File::Lock(bool exclusive, bool wait, bool* locked) {
  return g_fileCalls.Lock(file_, exclusive, wait, locked);
}

void File::Unlock() { g_fileCalls.Unlock(file_); }

HRESULT File::IsAt(const WideString& path, bool* same) const { return g_fileCalls.IsAt(file_, path, same); }

// The reset makes a second Close, or the destructor after a Close, do nothing. Closing the same
// descriptor number twice could hit another file that was opened under it in between.
void File::Close() {
  if (file_ != io::kNoFile) g_fileCalls.Close(file_);
  file_ = io::kNoFile;
}

WideString JoinPath(const WideString& directory, const WideString& name) {
  if (directory.empty()) return name;
  const WCHAR last = directory.back();
  if (last == WCHAR('\\') || last == WCHAR('/')) return directory + name;
  return directory + WCHAR('\\') + name;
}

HRESULT ReplaceFile(const WideString& from, const WideString& to) { return g_fileCalls.Replace(from, to); }

HRESULT SyncDirectory(const WideString& directory) { return g_fileCalls.SyncDirectory(directory); }

HRESULT RemoveFile(const WideString& path) { return g_fileCalls.Remove(path); }

HRESULT MakeDirectory(const WideString& path, bool* created) { return g_fileCalls.MakeDirectory(path, created); }

HRESULT RemoveEmptyDirectory(const WideString& path) { return g_fileCalls.RemoveEmptyDirectory(path); }

HRESULT PathExists(const WideString& path, bool* exists, bool* isDirectory) {
  return g_fileCalls.PathExists(path, exists, isDirectory);
}

HRESULT ListFiles(const WideString& directory, std::vector<WideString>* names) {
  return g_fileCalls.ListFiles(directory, names);
}

uint32_t CurrentProcessId() { return g_fileCalls.CurrentProcessId(); }

bool ProcessIsAlive(uint32_t processId) { return g_fileCalls.ProcessIsAlive(processId); }

uint64_t ClockTicks() { return g_fileCalls.ClockTicks(); }

void PauseBriefly() { g_fileCalls.PauseBriefly(); }

}  // namespace zarnfs
