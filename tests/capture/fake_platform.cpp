/*
 * Stands in for the Windows and store calls behind the seam, with files held in memory, so that
 * capture code can run without a real volume or image. The static fakes reach the live
 * FakePlatform through g_current; each one logs itself in the trace, and those that can fail on
 * demand ask Strikes whether this call is the one to fail. Source calls answer from the FakeFile
 * behind a handle, while store calls copy what they are given into entries_ and streams_ for the
 * test to inspect. Handles are the addresses of objects owned here, and releasing something not
 * currently held is counted in strayReleases_.
 */
#include "tests/capture/fake_platform.h"

#include <algorithm>
#include <cstring>

namespace capture_test {
namespace {

// The seam calls plain functions without a context argument, so they find their instance here. It
// is null while no FakePlatform lives, and Current does not check for that.
FakePlatform* g_current = nullptr;

// Rounds up to a multiple: with alignment 8, 38 becomes 40, while 40 and 0 stay as they are. The
// division means that alignment need not be a power of two, only non-zero.
size_t AlignUp(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

}  // namespace

// Lays out stream entries the way the stream query returns them, stopping at the first that would
// pass capacity. `all` tells the caller whether the chain was cut; an empty list counts as
// complete.
std::vector<uint8_t> StreamChainWithin(const std::vector<std::pair<WideString, int64_t>>& streams,
                                       size_t capacity, bool* all) {
  constexpr size_t kNameOffset = offsetof(FILE_STREAM_INFORMATION, StreamName);
  std::vector<uint8_t> chain;
  size_t lastEntry = 0;
  *all = true;
  for (const auto& [name, size] : streams) {
    // Entries start on 8-byte boundaries. "::$DATA" takes 24 + 14 = 38 bytes, so a second entry
    // starts at 40.
    const size_t start = AlignUp(chain.size(), 8);
    const size_t nameBytes = name.size() * sizeof(WCHAR);
    // Checked before the previous entry is linked, so a cut chain still ends with a next offset of
    // 0 instead of pointing at an entry that is not there.
    if (start + kNameOffset + nameBytes > capacity) {
      *all = false;
      break;
    }
    if (!chain.empty()) {
      // The offset counts from the start of the previous entry, not from the start of the chain.
      const auto next = static_cast<ULONG>(start - lastEntry);
      std::memcpy(chain.data() + lastEntry, &next, sizeof(next));
    }
    // The growth is zero-filled, which clears the alignment gap and gives the new entry a next
    // offset of 0. It may also move the buffer, so the entry pointer is taken only afterwards.
    chain.resize(start + kNameOffset + nameBytes, 0);
    uint8_t* entry = chain.data() + start;
    const auto nameLength = static_cast<ULONG>(nameBytes);
    // Allocation is shown in whole 4096-byte units: size 1 gives 4096, size 0 gives 0.
    const int64_t allocation = AlignUp(static_cast<size_t>(size), 4096);
    std::memcpy(entry + offsetof(FILE_STREAM_INFORMATION, StreamNameLength), &nameLength, 4);
    std::memcpy(entry + offsetof(FILE_STREAM_INFORMATION, StreamSize), &size, 8);
    std::memcpy(entry + offsetof(FILE_STREAM_INFORMATION, StreamAllocationSize), &allocation, 8);
    std::memcpy(entry + kNameOffset, name.data(), nameBytes);
    lastEntry = start;
  }
  return chain;
}

namespace {

void SetFailure(DWORD error) { os::SetLastError(error); }

}  // namespace

std::vector<uint8_t> StreamChain(const std::vector<std::pair<WideString, int64_t>>& streams) {
  bool all = false;
  // No chain reaches this capacity, so the result is complete and the flag can be ignored.
  return StreamChainWithin(streams, SIZE_MAX, &all);
}

std::string Narrow(const WideString& text) { return os::NarrowForDisplay(text); }

// The members install the fakes for as long as this object lives. The body then makes it the
// current instance and remembers the one before, so that instances can nest.
FakePlatform::FakePlatform()
    : createFile_(&CreateFileFake),
      closeHandle_(&CloseHandleFake),
      readFile_(&ReadFileFake),
      fileSize_(&GetFileSizeFake),
      basicInfo_(&BasicInfoFake),
      deviceIo_(&DeviceIoControlFake),
      securityInfo_(&GetSecurityInfoFake),
      descriptorLength_(&DescriptorLengthFake),
      localFree_(&LocalFreeFake),
      queryEa_(&QueryEaFake),
      queryInformation_(&QueryInformationFake),
      zarnCreateFile_(&ZarnCreateFileFake),
      zarnWriteStream_(&ZarnWriteStreamFake),
      zarnCloseStream_(&ZarnCloseStreamFake),
      zarnCreateAlternateStream_(&ZarnCreateAlternateStreamFake) {
  previous_ = g_current;
  g_current = this;
}

// Hands the fakes back to the outer instance. Nested instances must therefore be destroyed in
// reverse order of creation.
FakePlatform::~FakePlatform() { g_current = previous_; }

FakePlatform& FakePlatform::Current() { return *g_current; }

FakeFile& FakePlatform::AddFile(const WideString& path) {
  // Adding a path again returns the same file with its contents kept; only the descriptor is
  // reset. Open handles point at this entry, so it has to stay in files_ while they are in use.
  FakeFile& file = files_[path];
  // A small self-relative descriptor: revision 1, control 0x8004, no parts.
  file.securityDescriptor = {1, 0, 0x04, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  return file;
}

int FakePlatform::openStreams() const {
  return static_cast<int>(std::count_if(streams_.begin(), streams_.end(),
                                        [](const auto& s) { return !s->closed; }));
}

// Counts the calls of each kind from 1 and is true for exactly one of them: with onCall 3 the
// third call fails, while the second and fourth go through. A call that a fake refuses before
// asking here is not counted.
bool FakePlatform::Strikes(FakeCall call) {
  const int count = ++callCounts_[call];
  return fault_.call == call && fault_.onCall == count;
}

// One raw number serves all kinds of call; each fake uses it as a Win32 error, an NTSTATUS or an
// HRESULT, whichever it returns.
uint32_t FakePlatform::FaultCode() { return g_current->fault_.code; }

// Null for a handle that was never opened or is already closed.
FakePlatform::OpenFile* FakePlatform::Lookup(HANDLE handle) {
  auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : it->second.get();
}

CreatedStream* FakePlatform::LookupStream(ZarnStreamHandle stream) {
  for (auto& s : streams_) {
    // Only addresses are compared, so an unknown handle is never dereferenced. Closed streams are
    // found too, which is why callers check `closed` themselves.
    if (s.get() == stream) return s.get();
  }
  return nullptr;
}

HANDLE WINAPI FakePlatform::CreateFileFake(LPCWSTR name, DWORD access, DWORD share,
                                           LPSECURITY_ATTRIBUTES attributes, DWORD disposition,
                                           DWORD flags, HANDLE templateFile) {
  FakePlatform& self = Current();
  const WideString path = name;
  self.trace_.push_back("CreateFileW " + Narrow(path));
  // Recorded before the fault and the file lookup, so failed attempts to open appear in the list
  // as well.
  self.opens_.push_back(OpenCall{path, access, share, disposition, flags, attributes == nullptr,
                                 templateFile == nullptr});
  if (self.Strikes(FakeCall::CreateFileW)) {
    SetFailure(FaultCode());
    return INVALID_HANDLE_VALUE;
  }
  // Paths must match exactly; unlike on Windows, a difference in case means another file.
  auto it = self.files_.find(path);
  if (it == self.files_.end()) {
    SetFailure(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Every open gets its own position at 0, so two handles to one file read independently.
  auto open = std::make_unique<OpenFile>(OpenFile{&it->second, 0});
  // The address serves as the handle and has to be taken before the move empties `open`. It stays
  // valid because the map takes over the same object.
  HANDLE handle = open.get();
  self.handles_.emplace(handle, std::move(open));
  return handle;
}

BOOL WINAPI FakePlatform::CloseHandleFake(HANDLE handle) {
  FakePlatform& self = Current();
  self.trace_.push_back("CloseHandle");
  // Erasing destroys the open file, so closing a handle twice lands here just like closing one
  // that was never opened.
  if (self.handles_.erase(handle) == 0) {
    ++self.strayReleases_;
    SetFailure(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI FakePlatform::ReadFileFake(HANDLE handle, LPVOID buffer, DWORD bytesToRead,
                                       LPDWORD bytesRead, LPOVERLAPPED overlapped) {
  FakePlatform& self = Current();
  self.trace_.push_back("ReadFile");
  OpenFile* open = self.Lookup(handle);
  // Only synchronous reads are modelled, so an OVERLAPPED is refused.
  if (open == nullptr || overlapped != nullptr || bytesRead == nullptr) {
    SetFailure(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (self.Strikes(FakeCall::ReadFile)) {
    SetFailure(FaultCode());
    return FALSE;
  }
  const std::string& data = open->file->data;
  // The data may have shrunk since the last read, and then a plain subtraction would wrap around
  // to a huge count. At or past the end the read succeeds with 0 bytes, which is how ReadFile
  // signals the end of a file.
  const size_t available = open->position < data.size() ? data.size() - open->position : 0;
  const size_t count = std::min<size_t>(available, bytesToRead);
  if (count > 0) std::memcpy(buffer, data.data() + open->position, count);
  open->position += count;
  *bytesRead = static_cast<DWORD>(count);
  // Runs after the bytes are copied and the position has moved, so a change the test makes to the
  // file here is first seen by the next call.
  if (self.afterRead != nullptr) self.afterRead(*open->file);
  return TRUE;
}

BOOL WINAPI FakePlatform::GetFileSizeFake(HANDLE handle, PLARGE_INTEGER size) {
  FakePlatform& self = Current();
  self.trace_.push_back("GetFileSizeEx");
  OpenFile* open = self.Lookup(handle);
  if (open == nullptr) {
    SetFailure(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (self.Strikes(FakeCall::GetFileSizeEx)) {
    SetFailure(FaultCode());
    return FALSE;
  }
  // reportedSize lets a test claim a size that differs from the data ReadFile delivers; without it
  // the two agree.
  size->QuadPart = open->file->reportedSize.value_or(static_cast<int64_t>(open->file->data.size()));
  return TRUE;
}

BOOL WINAPI FakePlatform::BasicInfoFake(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS infoClass,
                                        LPVOID info, DWORD bufferSize) {
  FakePlatform& self = Current();
  self.trace_.push_back("GetFileInformationByHandleEx");
  OpenFile* open = self.Lookup(handle);
  if (open == nullptr || infoClass != FileBasicInfo || bufferSize != sizeof(FILE_BASIC_INFO)) {
    SetFailure(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (self.Strikes(FakeCall::GetFileInformationByHandleEx)) {
    SetFailure(FaultCode());
    return FALSE;
  }
  FILE_BASIC_INFO basic{};
  basic.CreationTime.QuadPart = open->file->creationTime;
  basic.LastAccessTime.QuadPart = open->file->lastAccessTime;
  basic.LastWriteTime.QuadPart = open->file->lastWriteTime;
  basic.ChangeTime.QuadPart = open->file->changeTime;
  basic.FileAttributes = open->file->attributes;
  std::memcpy(info, &basic, sizeof(basic));
  return TRUE;
}

BOOL WINAPI FakePlatform::DeviceIoControlFake(HANDLE handle, DWORD code, LPVOID in, DWORD inSize,
                                              LPVOID out, DWORD outSize, LPDWORD returned,
                                              LPOVERLAPPED overlapped) {
  FakePlatform& self = Current();
  self.trace_.push_back("DeviceIoControl");
  // Logged before any check, so the list holds the buffer size of refused and failed queries too.
  self.reparseOutSizes_.push_back(outSize);
  OpenFile* open = self.Lookup(handle);
  if (open == nullptr || code != FSCTL_GET_REPARSE_POINT || in != nullptr || inSize != 0 ||
      returned == nullptr || overlapped != nullptr) {
    SetFailure(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (self.Strikes(FakeCall::DeviceIoControl)) {
    SetFailure(FaultCode());
    return FALSE;
  }
  const std::vector<uint8_t>& data = open->file->reparseData;
  // A file without reparse data is an ordinary file, and Windows answers the query for such a file
  // with this error.
  if (data.empty()) {
    SetFailure(ERROR_NOT_A_REPARSE_POINT);
    return FALSE;
  }
  // Nothing is copied in part, and `returned` is left alone, so the caller does not learn the
  // needed size from this failure.
  if (data.size() > outSize) {
    SetFailure(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(out, data.data(), data.size());
  *returned = static_cast<DWORD>(data.size());
  return TRUE;
}

DWORD WINAPI FakePlatform::GetSecurityInfoFake(HANDLE handle, SE_OBJECT_TYPE type,
                                               SECURITY_INFORMATION parts, PSID* owner,
                                               PSID* group, PACL* dacl, PACL* sacl,
                                               PSECURITY_DESCRIPTOR* descriptor) {
  FakePlatform& self = Current();
  self.trace_.push_back("GetSecurityInfo");
  OpenFile* open = self.Lookup(handle);
  if (open == nullptr) return ERROR_INVALID_HANDLE;
  // Accepts just one form of the call: the exact mask 0x9F, no separate owner, group or list
  // pointers, and a place for the whole descriptor. Like the real function, it returns its error
  // and does not set the last error.
  if (type != SE_FILE_OBJECT || parts != 0x9F || owner != nullptr || group != nullptr ||
      dacl != nullptr || sacl != nullptr || descriptor == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  if (self.Strikes(FakeCall::GetSecurityInfo)) return FaultCode();
  // Each call hands out its own copy, so every descriptor has to be freed separately and a missing
  // or repeated LocalFree can be told apart.
  auto copy = std::make_unique<std::vector<uint8_t>>(open->file->securityDescriptor);
  *descriptor = copy->data();
  // Reading copy->data() beside the move is fine, because std::move is only a cast and the pointer
  // changes hands inside emplace. The bytes stay where they are, so the address given to the
  // caller remains the key.
  self.descriptors_.emplace(copy->data(), std::move(copy));
  return ERROR_SUCCESS;
}

DWORD WINAPI FakePlatform::DescriptorLengthFake(PSECURITY_DESCRIPTOR descriptor) {
  FakePlatform& self = Current();
  self.trace_.push_back("GetSecurityDescriptorLength");
  auto it = self.descriptors_.find(descriptor);
  // An unknown or already freed descriptor has length 0.
  return it == self.descriptors_.end() ? 0 : static_cast<DWORD>(it->second->size());
}

HLOCAL WINAPI FakePlatform::LocalFreeFake(HLOCAL memory) {
  FakePlatform& self = Current();
  self.trace_.push_back("LocalFree");
  // As with the real LocalFree, null means success and getting the argument back means failure.
  if (self.descriptors_.erase(memory) == 0) {
    ++self.strayReleases_;
    return memory;
  }
  return nullptr;
}

NTSTATUS NTAPI FakePlatform::QueryEaFake(HANDLE handle, PIO_STATUS_BLOCK ioStatus, PVOID buffer,
                                         ULONG length, BOOLEAN, PVOID, ULONG, PULONG, BOOLEAN) {
  FakePlatform& self = Current();
  self.trace_.push_back("NtQueryEaFile");
  OpenFile* open = self.Lookup(handle);
  if (open == nullptr) return STATUS_INVALID_HANDLE;
  if (self.Strikes(FakeCall::NtQueryEaFile)) return static_cast<NTSTATUS>(FaultCode());
  const std::vector<uint8_t>& chain = open->file->eaChain;
  ioStatus->Information = 0;
  if (chain.empty()) return STATUS_NO_EAS_ON_FILE;
  // All or nothing: a chain that does not fit is never cut, so STATUS_BUFFER_OVERFLOW does not
  // come from here. A first query with length 0 and a null buffer also stops at this line.
  if (chain.size() > length) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(buffer, chain.data(), chain.size());
  ioStatus->Information = chain.size();
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI FakePlatform::QueryInformationFake(HANDLE handle, PIO_STATUS_BLOCK ioStatus,
                                                  PVOID info, ULONG length,
                                                  FILE_INFORMATION_CLASS infoClass) {
  FakePlatform& self = Current();
  self.trace_.push_back("NtQueryInformationFile");
  OpenFile* open = self.Lookup(handle);
  if (open == nullptr) return STATUS_INVALID_HANDLE;
  if (infoClass != FileStreamInformation) return STATUS_INVALID_INFO_CLASS;
  if (self.Strikes(FakeCall::NtQueryInformationFile)) return static_cast<NTSTATUS>(FaultCode());
  bool all = false;
  // Unlike the EA query, this one delivers the entries that fit and reports an overflow for the
  // rest. A file without streams gives success with 0 bytes.
  const std::vector<uint8_t> chain = StreamChainWithin(open->file->streams, length, &all);
  if (!chain.empty()) std::memcpy(info, chain.data(), chain.size());
  ioStatus->Information = chain.size();
  return all ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

HRESULT FakePlatform::ZarnCreateFileFake(ZarnImageHandle, const WCHAR* path,
                                         const ZarnFileMetadata* record,
                                         ZarnStreamHandle* stream) {
  FakePlatform& self = Current();
  self.trace_.push_back("ZarnCreateFile " + Narrow(path));
  // A fault returns before anything is recorded, so a failed creation leaves neither an entry nor
  // a stream.
  if (self.Strikes(FakeCall::ZarnCreateFile)) return static_cast<HRESULT>(FaultCode());
  // Copies a buffer of the record, because the caller may free it once the call returns. A null
  // pointer gives an empty vector whatever the size says.
  auto bytesOf = [](const void* data, uint32_t size) {
    const auto* start = static_cast<const uint8_t*>(data);
    return start == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(start, start + size);
  };
  self.entries_.push_back(CreatedEntry{path, *record,
                                       bytesOf(record->SecurityDescriptor,
                                               record->SecurityDescriptorSize),
                                       bytesOf(record->ReparseData, record->ReparseDataSize),
                                       bytesOf(record->EaBuffer, record->EaBufferSize)});
  // The stream is held by pointer so that its address, which is the handle, survives growth of the
  // vector.
  self.streams_.push_back(std::make_unique<CreatedStream>(CreatedStream{path, record->FileSize, {}}));
  *stream = self.streams_.back().get();
  return S_OK;
}

HRESULT FakePlatform::ZarnWriteStreamFake(ZarnStreamHandle stream, const void* buffer,
                                          uint32_t count) {
  FakePlatform& self = Current();
  self.trace_.push_back("ZarnWriteStream " + std::to_string(count));
  CreatedStream* target = self.LookupStream(stream);
  // Accepts 1 to 0x10000 bytes (65536 included) on a stream that is still open. An empty write is
  // refused, so a caller must skip it for an empty file.
  if (target == nullptr || target->closed || count == 0 || count > 0x10000) return E_INVALIDARG;
  if (self.Strikes(FakeCall::ZarnWriteStream)) return static_cast<HRESULT>(FaultCode());
  // The total is not compared with the declared size here; both are kept in the stream for a test
  // to check.
  target->data.append(static_cast<const char*>(buffer), count);
  return S_OK;
}

void FakePlatform::ZarnCloseStreamFake(ZarnStreamHandle stream) {
  FakePlatform& self = Current();
  self.trace_.push_back("ZarnCloseStream");
  CreatedStream* target = self.LookupStream(stream);
  // Closing returns nothing, so the counter is the only sign of a second or unknown close.
  if (target == nullptr || target->closed) {
    ++self.strayReleases_;
    return;
  }
  // The stream is only marked, not removed: its data stays readable for the test, and openStreams
  // counts those without the mark.
  target->closed = true;
}

HRESULT FakePlatform::ZarnCreateAlternateStreamFake(ZarnImageHandle, const WCHAR* path,
                                                    int64_t size, ZarnStreamHandle* stream) {
  FakePlatform& self = Current();
  self.trace_.push_back("ZarnCreateAlternateStream " + Narrow(path));
  if (self.Strikes(FakeCall::ZarnCreateAlternateStream)) return static_cast<HRESULT>(FaultCode());
  // Alternate streams join the same list as the main ones, in order of creation, but add nothing
  // to entries_.
  self.streams_.push_back(std::make_unique<CreatedStream>(CreatedStream{path, size, {}}));
  *stream = self.streams_.back().get();
  return S_OK;
}

}  // namespace capture_test
