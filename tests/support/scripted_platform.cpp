/*
 * Plays the Win32, NT and Zarn calls over files held in memory, so a test can script what the
 * calls answer and look at what was asked. Constructing a ScriptedPlatform makes it the current
 * one, and the static fakes reach its state through Current(). Tests add directories and files
 * first, parents before children; the fakes then look paths up in that table. Opens and
 * enumerations are heap objects whose addresses serve as handles, and a release that matches
 * nothing is counted in strayReleases_. Strikes decides when a call fails by script instead of
 * answering from the table.
 */
#include "tests/support/scripted_platform.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "tests/support/values.h"

namespace test_support {
namespace {

// The platform in use: the seam's entries are plain functions.
ScriptedPlatform* g_current = nullptr;

// Works by integer division, so the alignment need not be a power of two: AlignUp(38, 8) is 45 / 8
// * 8 = 40, and 0 stays 0.
size_t AlignUp(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Lowers A to Z only; other letters must match exactly. The keys of files_, children_ and names_
// are folded this way, so a path has to be folded before it is looked up in them.
WideString Fold(WideString path) {
  for (WCHAR& c : path) {
    if (c >= WCHAR('A') && c <= WCHAR('Z')) c = static_cast<WCHAR>(c - WCHAR('A') + WCHAR('a'));
  }
  return path;
}

// Cuts the text to capacity - 1 characters so that the terminator still fits. The capacity must be
// at least 1, because 0 would wrap around in the subtraction.
void CopyText(const WideString& text, WCHAR* buffer, size_t capacity) {
  const size_t count = std::min(text.size(), capacity - 1);
  std::copy_n(text.data(), count, buffer);
  buffer[count] = WCHAR(0);
}

// The object's own address becomes its handle, which keeps handles distinct while their objects
// live. The table owns the object, so erasing the entry both frees it and ends the handle. The
// address has to be read before the move empties `owned`.
template <typename Owned>
HANDLE Keep(std::map<HANDLE, std::unique_ptr<Owned>>* table, std::unique_ptr<Owned> owned) {
  HANDLE handle = owned.get();
  table->emplace(handle, std::move(owned));
  return handle;
}

}  // namespace

// There is no default case, so a compiler that checks switches can point out an enumerator without
// a name. The return at the end covers values outside the enumeration.
const char* CallName(ScriptedCall call) {
  switch (call) {
    case ScriptedCall::CreateFileW: return "CreateFileW";
    case ScriptedCall::GetFileSizeEx: return "GetFileSizeEx";
    case ScriptedCall::GetFileInformationByHandleEx: return "GetFileInformationByHandleEx";
    case ScriptedCall::DeviceIoControl: return "DeviceIoControl";
    case ScriptedCall::GetSecurityInfo: return "GetSecurityInfo";
    case ScriptedCall::NtQueryEaFile: return "NtQueryEaFile";
    case ScriptedCall::NtQueryInformationFile: return "NtQueryInformationFile";
    case ScriptedCall::GetLinuxMetadata: return "GetLinuxMetadata";
    case ScriptedCall::ReadFile: return "ReadFile";
    case ScriptedCall::FindFirstFileW: return "FindFirstFileW";
    case ScriptedCall::FindNextFileW: return "FindNextFileW";
    case ScriptedCall::FindFirstFileNameW: return "FindFirstFileNameW";
    case ScriptedCall::ZarnCreateFile: return "ZarnCreateFile";
    case ScriptedCall::ZarnWriteStream: return "ZarnWriteStream";
    case ScriptedCall::ZarnCreateAlternateStream: return "ZarnCreateAlternateStream";
    case ScriptedCall::ZarnCreateHardLink: return "ZarnCreateHardLink";
    case ScriptedCall::ZarnSetLinuxMetadata: return "ZarnSetLinuxMetadata";
  }
  return "";
}

// Lays out FILE_STREAM_INFORMATION entries in order until one would pass `capacity`. That entry is
// left out whole and the walk stops, so a shorter stream further on is not tried; `*all` tells the
// caller whether the list is complete.
std::vector<uint8_t> StreamChainWithin(const std::vector<std::pair<WideString, int64_t>>& streams,
                                       size_t capacity, bool* all) {
  constexpr size_t kNameOffset = offsetof(FILE_STREAM_INFORMATION, StreamName);
  std::vector<uint8_t> chain;
  size_t lastEntry = 0;
  *all = true;
  for (const auto& [name, size] : streams) {
    // Entries begin on 8-byte boundaries. The name lies at offset 24, so a first entry named
    // "::$DATA" (7 characters, 14 bytes) ends at 38 and the second starts at 40. The padding is
    // added only when another entry follows, so the chain ends with its last name.
    const size_t start = AlignUp(chain.size(), 8);
    const size_t nameBytes = name.size() * sizeof(WCHAR);
    if (start + kNameOffset + nameBytes > capacity) {
      *all = false;
      break;
    }
    if (!chain.empty()) {
      const auto next = static_cast<ULONG>(start - lastEntry);
      // The offset to the next entry is the structure's first field, hence the write at the
      // entry's very start. It is filled in only once a following entry is known to fit, so the
      // last entry keeps 0, which marks the end of the chain.
      std::memcpy(chain.data() + lastEntry, &next, sizeof(next));
    }
    // Growing the vector zero-fills the padding and the new entry's next offset. It may also move
    // the buffer, so the pointer into it is taken afterwards.
    chain.resize(start + kNameOffset + nameBytes, 0);
    uint8_t* entry = chain.data() + start;
    const auto nameLength = static_cast<ULONG>(nameBytes);
    // The allocation is the size rounded up to 4096: 1 byte gives 4096, 5000 give 8192, and an
    // empty stream gives 0.
    const int64_t allocation = AlignUp(static_cast<size_t>(size), 4096);
    std::memcpy(entry + offsetof(FILE_STREAM_INFORMATION, StreamNameLength), &nameLength, 4);
    std::memcpy(entry + offsetof(FILE_STREAM_INFORMATION, StreamSize), &size, 8);
    std::memcpy(entry + offsetof(FILE_STREAM_INFORMATION, StreamAllocationSize), &allocation, 8);
    std::memcpy(entry + kNameOffset, name.data(), nameBytes);
    lastEntry = start;
  }
  return chain;
}

std::vector<uint8_t> StreamChain(const std::vector<std::pair<WideString, int64_t>>& streams) {
  bool all = false;
  // With SIZE_MAX as the capacity no entry is turned away, so the flag needs no look.
  return StreamChainWithin(streams, SIZE_MAX, &all);
}

// previous_ takes the old g_current before the body replaces it, so platforms can nest. They must
// be destroyed in reverse order of creation, or g_current would end up pointing at the wrong one.
ScriptedPlatform::ScriptedPlatform(WideString root)
    : root_(std::move(root)),
      previous_(g_current),
      createFile_(&CreateFileFake),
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
      linuxMetadata_(&LinuxMetadataFake),
      findFirst_(&FindFirstFake),
      findNext_(&FindNextFake),
      findClose_(&FindCloseFake),
      findFirstName_(&FindFirstNameFake),
      findNextName_(&FindNextNameFake),
      zarnCreateFile_(&ZarnCreateFileFake),
      zarnWriteStream_(&ZarnWriteStreamFake),
      zarnCloseStream_(&ZarnCloseStreamFake),
      zarnCreateAlternateStream_(&ZarnCreateAlternateStreamFake),
      zarnCreateHardLink_(&ZarnCreateHardLinkFake),
      zarnSetLinuxMetadata_(&ZarnSetLinuxMetadataFake) {
  g_current = this;
  // With a root, the root directory is registered at once, so that top-level names find a parent
  // listing in Add. With an empty root, paths are used as given and Add puts no name into a
  // listing.
  if (!root_.empty()) {
    files_[Key(WideString())].attributes = FILE_ATTRIBUTE_DIRECTORY;
    children_[Key(WideString())];
  }
}

ScriptedPlatform::~ScriptedPlatform() { g_current = previous_; }

// Dereferences without a check: a fake may run only while a ScriptedPlatform is alive.
ScriptedPlatform& ScriptedPlatform::Current() { return *g_current; }

// Makes the full, folded path used in the tables. With root C:\Data, "Sub\A.txt" becomes
// "c:\data\sub\a.txt", and the empty path stands for the root itself.
WideString ScriptedPlatform::Key(const WideString& path) const {
  if (root_.empty()) return Fold(path);
  return Fold(path.empty() ? root_ : root_ + WCHAR('\\') + path);
}

// Registers a path in up to three places: its parent's listing, a listing of its own when it is a
// directory, and files_. The returned reference is to the stored entry, so a test fills in
// contents, streams or metadata through it. Add each path once: a repeat would list the name twice
// over a single files_ entry.
ScriptedFile& ScriptedPlatform::Add(const WideString& path, DWORD attributes, DWORD reparseTag,
                                    bool directory) {
  const size_t slash = path.rfind(WCHAR('\\'));
  const WideString name = slash == WideString::npos ? path : path.substr(slash + 1);
  // Named streams are opened, never listed.
  if (!root_.empty() && name.find(WCHAR(':')) == WideString::npos) {
    const WideString parent = slash == WideString::npos ? WideString() : path.substr(0, slash);
    auto listing = children_.find(Key(parent));
    // Only directories have a listing, so this also throws when the parent was added as a file. It
    // throws before any table is changed.
    if (listing == children_.end()) {
      throw std::logic_error("parent added after child: " + Narrow(path));
    }
    // The name goes in with its case kept, since enumeration hands it out as it was written; only
    // the keys are folded.
    listing->second.push_back(name);
  }
  if (directory) children_[Key(path)];
  ScriptedFile& file = files_[Key(path)];
  file.attributes = attributes;
  file.reparseTag = reparseTag;
  // A small self-relative descriptor: revision 1, control 0x8004, no parts.
  file.securityDescriptor = {1, 0, 0x04, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  return file;
}

ScriptedFile& ScriptedPlatform::AddFile(const WideString& path, DWORD attributes, DWORD reparseTag) {
  return Add(path, attributes, reparseTag, false);
}

ScriptedFile& ScriptedPlatform::AddDirectory(const WideString& path, DWORD attributes,
                                             DWORD reparseTag) {
  return Add(path, attributes, reparseTag, true);
}

// Replaces the single name that FindFirstNameFake would derive from the path. An empty list makes
// that call fail with ERROR_HANDLE_EOF. The path still has to be added as a file for its names to
// be listed.
void ScriptedPlatform::SetNames(const WideString& path, std::vector<WideString> volumeNames) {
  names_[Key(path)] = std::move(volumeNames);
}

// Closed streams stay in streams_ so that their data can be read later, which is why this counts
// flags and not elements.
int ScriptedPlatform::openStreams() const {
  return static_cast<int>(std::count_if(streams_.begin(), streams_.end(),
                                        [](const auto& s) { return !s->closed; }));
}

// Counts calls separately for each kind, starting at 1: a fault for ReadFile with onCall 2 fails
// the second ReadFile, whatever other calls lie between. A fake must ask once per call, as asking
// itself advances the count. Several fakes check their arguments first, and there a refused call
// does not use up a number.
bool ScriptedPlatform::Strikes(ScriptedCall call) {
  const int count = ++callCounts_[call];
  for (const ScriptedFault& fault : faults_) {
    if (fault.call == call && fault.onCall == count) {
      struck_ = fault.code;
      return true;
    }
  }
  return false;
}

// Compares the handle's value and does not follow it, so a closed or made-up handle gives null
// instead of a read of freed memory.
ScriptedPlatform::OpenFile* ScriptedPlatform::Lookup(HANDLE handle) {
  auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : it->second.get();
}

ScriptedPlatform::Enumeration* ScriptedPlatform::LookupFind(HANDLE handle) {
  auto it = finds_.find(handle);
  return it == finds_.end() ? nullptr : it->second.get();
}

// Closed streams are found too, so callers have to test `closed` themselves.
CreatedStream* ScriptedPlatform::LookupStream(ZarnStreamHandle stream) {
  for (auto& s : streams_) {
    if (s.get() == stream) return s.get();
  }
  return nullptr;
}

HANDLE WINAPI ScriptedPlatform::CreateFileFake(LPCWSTR name, DWORD access, DWORD share,
                                               LPSECURITY_ATTRIBUTES attributes, DWORD disposition,
                                               DWORD flags, HANDLE templateFile) {
  ScriptedPlatform& self = Current();
  const WideString path = name;
  self.trace_.push_back("CreateFileW " + Narrow(path));
  // Recorded before any outcome is decided, so failed opens show up in opens_ as well. Of the two
  // pointer arguments only whether they were null is kept.
  self.opens_.push_back(OpenCall{path, access, share, disposition, flags, attributes == nullptr,
                                 templateFile == nullptr});
  if (self.Strikes(ScriptedCall::CreateFileW)) {
    os::SetLastError(self.FaultCode());
    return INVALID_HANDLE_VALUE;
  }
  // The caller passes a complete path, so it is only folded; Key would put the root in front a
  // second time.
  auto it = self.files_.find(Fold(path));
  if (it == self.files_.end()) {
    os::SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Each open has its own position, starting at 0, but points at the shared ScriptedFile. Changes
  // a test makes to the file are therefore seen through handles that are already open.
  return Keep(&self.handles_, std::make_unique<OpenFile>(OpenFile{&it->second, 0}));
}

BOOL WINAPI ScriptedPlatform::CloseHandleFake(HANDLE handle) {
  ScriptedPlatform& self = Current();
  self.trace_.push_back("CloseHandle");
  // Erasing destroys the OpenFile, so a second close of the same handle finds nothing and counts
  // as stray.
  if (self.handles_.erase(handle) == 0) {
    ++self.strayReleases_;
    os::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI ScriptedPlatform::ReadFileFake(HANDLE handle, LPVOID buffer, DWORD bytesToRead,
                                           LPDWORD bytesRead, LPOVERLAPPED overlapped) {
  ScriptedPlatform& self = Current();
  self.trace_.push_back("ReadFile");
  OpenFile* open = self.Lookup(handle);
  if (open == nullptr || overlapped != nullptr || bytesRead == nullptr) {
    os::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (self.Strikes(ScriptedCall::ReadFile)) {
    os::SetLastError(self.FaultCode());
    return FALSE;
  }
  const std::string& data = open->file->data;
  // The file may have shrunk since the last read, and the comparison keeps the subtraction from
  // wrapping when the position lies past the new end. The end of the file is a success with 0
  // bytes: 10 bytes read 4 at a time give 4, 4, 2 and then 0.
  const size_t available = open->position < data.size() ? data.size() - open->position : 0;
  const size_t count = std::min<size_t>(available, bytesToRead);
  if (count > 0) std::memcpy(buffer, data.data() + open->position, count);
  open->position += count;
  *bytesRead = static_cast<DWORD>(count);
  // Runs once the bytes are delivered and the position has moved, so whatever it does to the file
  // shows from the next call on. It also runs after a read of 0 bytes.
  if (self.afterRead != nullptr) self.afterRead(*open->file);
  return TRUE;
}

BOOL WINAPI ScriptedPlatform::GetFileSizeFake(HANDLE handle, PLARGE_INTEGER size) {
  ScriptedPlatform& self = Current();
  self.trace_.push_back("GetFileSizeEx");
  OpenFile* open = self.Lookup(handle);
  if (open == nullptr) {
    os::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (self.Strikes(ScriptedCall::GetFileSizeEx)) {
    os::SetLastError(self.FaultCode());
    return FALSE;
  }
  // reportedSize lets the stated size differ from what ReadFile delivers, as with a file that
  // changes between the two calls. Without it the size is that of the data.
  size->QuadPart = open->file->reportedSize.value_or(static_cast<int64_t>(open->file->data.size()));
  return TRUE;
}

BOOL WINAPI ScriptedPlatform::BasicInfoFake(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS infoClass,
                                            LPVOID info, DWORD bufferSize) {
  ScriptedPlatform& self = Current();
  self.trace_.push_back("GetFileInformationByHandleEx");
  OpenFile* open = self.Lookup(handle);
  // Only FileBasicInfo with a buffer of exactly its size is accepted, and a call refused here does
  // not advance the fault count.
  if (open == nullptr || infoClass != FileBasicInfo || bufferSize != sizeof(FILE_BASIC_INFO)) {
    os::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (self.Strikes(ScriptedCall::GetFileInformationByHandleEx)) {
    os::SetLastError(self.FaultCode());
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

BOOL WINAPI ScriptedPlatform::DeviceIoControlFake(HANDLE handle, DWORD code, LPVOID in, DWORD inSize,
                                                  LPVOID out, DWORD outSize, LPDWORD returned,
                                                  LPOVERLAPPED overlapped) {
  ScriptedPlatform& self = Current();
  self.trace_.push_back("DeviceIoControl");
  // Kept before the checks, so the buffer sizes of refused and failed calls are listed too.
  self.reparseOutSizes_.push_back(outSize);
  OpenFile* open = self.Lookup(handle);
  if (open == nullptr || code != FSCTL_GET_REPARSE_POINT || in != nullptr || inSize != 0 ||
      returned == nullptr || overlapped != nullptr) {
    os::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (self.Strikes(ScriptedCall::DeviceIoControl)) {
    os::SetLastError(self.FaultCode());
    return FALSE;
  }
  const std::vector<uint8_t>& data = open->file->reparseData;
  if (data.empty()) {
    os::SetLastError(ERROR_NOT_A_REPARSE_POINT);
    return FALSE;
  }
  // Nothing is copied in part: when the buffer is too small, both it and `*returned` stay
  // untouched.
  if (data.size() > outSize) {
    os::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(out, data.data(), data.size());
  *returned = static_cast<DWORD>(data.size());
  return TRUE;
}

DWORD WINAPI ScriptedPlatform::GetSecurityInfoFake(HANDLE handle, SE_OBJECT_TYPE type,
                                                   SECURITY_INFORMATION parts, PSID* owner,
                                                   PSID* group, PACL* dacl, PACL* sacl,
                                                   PSECURITY_DESCRIPTOR* descriptor) {
  ScriptedPlatform& self = Current();
  self.trace_.push_back("GetSecurityInfo");
  OpenFile* open = self.Lookup(handle);
  if (open == nullptr) return ERROR_INVALID_HANDLE;
  // The caller must ask for the whole descriptor through the last argument and pass null for the
  // separate owner, group and ACL pointers. Errors come back as the return value, and the last
  // error is not set.
  if (type != SE_FILE_OBJECT || parts != 0x9F || owner != nullptr || group != nullptr ||
      dacl != nullptr || sacl != nullptr || descriptor == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  if (self.Strikes(ScriptedCall::GetSecurityInfo)) return self.FaultCode();
  // The caller gets a private copy that lives until LocalFree, so a later change to the file's
  // descriptor does not reach it.
  auto copy = std::make_unique<std::vector<uint8_t>>(open->file->securityDescriptor);
  *descriptor = copy->data();
  // The key is read before emplace takes over the pointer, and moving a unique_ptr leaves the
  // vector's buffer where it is. The address given to the caller therefore stays the key under
  // which LocalFree finds it.
  self.descriptors_.emplace(copy->data(), std::move(copy));
  return ERROR_SUCCESS;
}

DWORD WINAPI ScriptedPlatform::DescriptorLengthFake(PSECURITY_DESCRIPTOR descriptor) {
  ScriptedPlatform& self = Current();
  self.trace_.push_back("GetSecurityDescriptorLength");
  auto it = self.descriptors_.find(descriptor);
  // The length comes from the table, not from parsing, so a deliberately damaged descriptor still
  // reports its real size. A pointer that GetSecurityInfoFake did not hand out, or that has been
  // freed, gives 0.
  return it == self.descriptors_.end() ? 0 : static_cast<DWORD>(it->second->size());
}

HLOCAL WINAPI ScriptedPlatform::LocalFreeFake(HLOCAL memory) {
  ScriptedPlatform& self = Current();
  self.trace_.push_back("LocalFree");
  // Follows LocalFree's convention: null means freed, and the pointer itself comes back when it
  // was not a live descriptor.
  if (self.descriptors_.erase(memory) == 0) {
    ++self.strayReleases_;
    return memory;
  }
  return nullptr;
}

// The unnamed parameters are ignored, so each successful call returns the complete chain from its
// start, however the caller asked to continue.
NTSTATUS NTAPI ScriptedPlatform::QueryEaFake(HANDLE handle, PIO_STATUS_BLOCK ioStatus, PVOID buffer,
                                             ULONG length, BOOLEAN, PVOID, ULONG, PULONG, BOOLEAN) {
  ScriptedPlatform& self = Current();
  self.trace_.push_back("NtQueryEaFile");
  OpenFile* open = self.Lookup(handle);
  if (open == nullptr) return STATUS_INVALID_HANDLE;
  // The scripted code is returned as the status itself, so faults for the two Nt calls must be
  // written as NTSTATUS values and not as Win32 errors.
  if (self.Strikes(ScriptedCall::NtQueryEaFile)) return static_cast<NTSTATUS>(self.FaultCode());
  const std::vector<uint8_t>& chain = open->file->eaChain;
  ioStatus->Information = 0;
  if (chain.empty()) return STATUS_NO_EAS_ON_FILE;
  // The chain is copied whole or not at all; Information stays 0, and a caller has to retry with a
  // larger buffer.
  if (chain.size() > length) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(buffer, chain.data(), chain.size());
  ioStatus->Information = chain.size();
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI ScriptedPlatform::QueryInformationFake(HANDLE handle, PIO_STATUS_BLOCK ioStatus,
                                                      PVOID info, ULONG length,
                                                      FILE_INFORMATION_CLASS infoClass) {
  ScriptedPlatform& self = Current();
  self.trace_.push_back("NtQueryInformationFile");
  OpenFile* open = self.Lookup(handle);
  if (open == nullptr) return STATUS_INVALID_HANDLE;
  if (infoClass != FileStreamInformation) return STATUS_INVALID_INFO_CLASS;
  if (self.Strikes(ScriptedCall::NtQueryInformationFile)) {
    return static_cast<NTSTATUS>(self.FaultCode());
  }
  // A short buffer still receives the entries that fit, along with STATUS_BUFFER_OVERFLOW.
  // Information is 0 when not even the first one fits, and also for a file without streams, where
  // the status is success.
  bool all = false;
  const std::vector<uint8_t> chain = StreamChainWithin(open->file->streams, length, &all);
  if (!chain.empty()) std::memcpy(info, chain.data(), chain.size());
  ioStatus->Information = chain.size();
  return all ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

BOOL WINAPI ScriptedPlatform::LinuxMetadataFake(HANDLE handle, LPVOID buffer, DWORD size, LPDWORD returned) {
  ScriptedPlatform& self = Current();
  self.trace_.push_back("GetLinuxMetadata");
  OpenFile* open = self.Lookup(handle);
  if (open == nullptr || returned == nullptr) {
    os::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (self.Strikes(ScriptedCall::GetLinuxMetadata)) {
    os::SetLastError(self.FaultCode());
    return FALSE;
  }
  const std::vector<uint8_t>& metadata = open->file->linuxMetadata;
  *returned = static_cast<DWORD>(metadata.size());
  // The needed size is already in `*returned` at this point, so a caller can enlarge its buffer
  // and ask again. Empty metadata is a success of size 0, not an error.
  if (metadata.size() > size) {
    os::SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  if (!metadata.empty()) std::memcpy(buffer, metadata.data(), metadata.size());
  return TRUE;
}

HANDLE WINAPI ScriptedPlatform::FindFirstFake(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
  ScriptedPlatform& self = Current();
  const WideString text(pattern);
  self.trace_.push_back("FindFirstFileW " + Narrow(text));
  self.patterns_.push_back(text);
  if (self.Strikes(ScriptedCall::FindFirstFileW)) {
    os::SetLastError(self.FaultCode());
    return INVALID_HANDLE_VALUE;
  }
  const WideString suffix = WIDE("\\*");
  // Only patterns that end in "\*" are understood. Cutting those two characters off leaves the
  // directory: "C:\Data\*" is looked up as "c:\data".
  if (text.size() < suffix.size() || text.compare(text.size() - 2, 2, suffix) != 0) {
    os::SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  const WideString directory = Fold(text.substr(0, text.size() - 2));
  auto found = self.children_.find(directory);
  if (found == self.children_.end()) {
    os::SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto enumeration = std::make_unique<Enumeration>();
  enumeration->directory = directory;
  enumeration->items = {WIDE("."), WIDE("..")};
  // The names are copied when the enumeration begins, so files added later do not appear in it.
  enumeration->items.insert(enumeration->items.end(), found->second.begin(), found->second.end());
  HANDLE handle = Keep(&self.finds_, std::move(enumeration));
  // finds_ also holds the enumerations of file names, which are left out here. The count is taken
  // after Keep, so it includes the one just opened, and maxOpenEnumerations_ keeps the highest
  // number of folders open at once.
  const auto folders = std::count_if(self.finds_.begin(), self.finds_.end(),
                                     [](const auto& find) { return !find.second->ofNames; });
  self.maxOpenEnumerations_ = std::max(self.maxOpenEnumerations_, static_cast<int>(folders));
  // Cannot fail here: `next` is 0, which rules out both kinds of scripted failure, and the items
  // hold at least "." and "..".
  FindNextFake(handle, data);
  return handle;
}

BOOL WINAPI ScriptedPlatform::FindNextFake(HANDLE find, LPWIN32_FIND_DATAW data) {
  ScriptedPlatform& self = Current();
  Enumeration* enumeration = self.LookupFind(find);
  if (enumeration == nullptr || enumeration->ofNames) {
    os::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The first entry comes with FindFirstFileW and is not a call of its own.
  if (enumeration->next > 0 && self.Strikes(ScriptedCall::FindNextFileW)) {
    os::SetLastError(self.FaultCode());
    return FALSE;
  }
  auto failure = self.nextFileFailures_.find(enumeration->directory);
  // `next` is 3 once ".", ".." and one real name have been handed out, so the directory's failure
  // strikes on the request after the first real entry, even if that was the last one. An empty
  // directory stops at 2 and ends normally with ERROR_NO_MORE_FILES.
  if (enumeration->next >= 3 && failure != self.nextFileFailures_.end()) {
    os::SetLastError(failure->second);
    return FALSE;
  }
  if (enumeration->next >= enumeration->items.size()) {
    os::SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  const WideString& name = enumeration->items[enumeration->next++];
  *data = WIN32_FIND_DATAW{};
  CopyText(name, data->cFileName, MAX_PATH);
  if (name == WIDE(".") || name == WIDE("..")) {
    data->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
  } else {
    // The directory is stored folded but the name is not, so it is folded here to form the key.
    // Add wrote both tables, which is why at() finds the entry.
    const ScriptedFile& entry = self.files_.at(enumeration->directory + WCHAR('\\') + Fold(name));
    data->dwFileAttributes = entry.attributes;
    data->dwReserved0 = entry.reparseTag;
  }
  return TRUE;
}

BOOL WINAPI ScriptedPlatform::FindCloseFake(HANDLE find) {
  ScriptedPlatform& self = Current();
  self.trace_.push_back("FindClose");
  // Closes both kinds of enumeration, since folders and file names share finds_.
  if (self.finds_.erase(find) == 0) {
    ++self.strayReleases_;
    os::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

HANDLE WINAPI ScriptedPlatform::FindFirstNameFake(LPCWSTR fileName, DWORD, LPDWORD length,
                                                  PWSTR buffer) {
  ScriptedPlatform& self = Current();
  const WideString full(fileName);
  self.trace_.push_back("FindFirstFileNameW " + Narrow(full));
  self.namesListedFor_.push_back(full);
  if (self.Strikes(ScriptedCall::FindFirstFileNameW)) {
    os::SetLastError(self.FaultCode());
    return INVALID_HANDLE_VALUE;
  }
  const WideString folded = Fold(full);
  if (self.files_.find(folded) == self.files_.end()) {
    os::SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto enumeration = std::make_unique<Enumeration>();
  enumeration->ofNames = true;
  auto registered = self.names_.find(folded);
  if (registered != self.names_.end()) {
    enumeration->items = registered->second;
  } else {
    const size_t colon = full.find(WCHAR(':'));
    // A file without registered names has one, its path after the first colon: "C:\Data\a.txt"
    // gives "\Data\a.txt", relative to the volume.
    enumeration->items = {colon == WideString::npos ? full : full.substr(colon + 1)};
  }
  // Checked before the enumeration is kept, so a failed call leaves no handle to close.
  if (enumeration->items.empty()) {
    os::SetLastError(ERROR_HANDLE_EOF);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = Keep(&self.finds_, std::move(enumeration));
  self.NextName(*self.finds_.at(handle), length, buffer);
  return handle;
}

BOOL WINAPI ScriptedPlatform::FindNextNameFake(HANDLE find, LPDWORD length, PWSTR buffer) {
  ScriptedPlatform& self = Current();
  Enumeration* enumeration = self.LookupFind(find);
  // Handles of both kinds live in finds_, so the flag keeps a folder's handle from being walked as
  // a list of names.
  if (enumeration == nullptr || !enumeration->ofNames) {
    os::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return self.NextName(*enumeration, length, buffer) ? TRUE : FALSE;
}

// `*length` is the buffer's capacity on entry, terminator included, and the name's length without
// it on success. "\a.txt" needs a capacity of 7 and returns 6.
bool ScriptedPlatform::NextName(Enumeration& names, LPDWORD length, PWSTR buffer) {
  if (names.next >= names.items.size()) {
    os::SetLastError(ERROR_HANDLE_EOF);
    return false;
  }
  const WideString& name = names.items[names.next];
  // When the name does not fit, `next` stays put and `*length` says what is needed, so a retry
  // with a larger buffer gets the same name and skips none.
  if (name.size() + 1 > *length) {
    *length = static_cast<DWORD>(name.size() + 1);
    os::SetLastError(ERROR_MORE_DATA);
    return false;
  }
  ++names.next;
  CopyText(name, buffer, *length);
  *length = static_cast<DWORD>(name.size());
  return true;
}

HRESULT ScriptedPlatform::ZarnCreateFileFake(ZarnImageHandle, const WCHAR* path,
                                             const ZarnFileMetadata* record,
                                             ZarnStreamHandle* stream) {
  ScriptedPlatform& self = Current();
  self.trace_.push_back("ZarnCreateFile " + Narrow(path));
  // A scripted failure returns before anything is recorded, so it leaves no entry and no stream,
  // and `*stream` is not written. The code is passed on as an HRESULT.
  if (self.Strikes(ScriptedCall::ZarnCreateFile)) return static_cast<HRESULT>(self.FaultCode());
  // The record is stored with the caller's own pointers, which need not outlive the call, so the
  // bytes behind them are copied beside it. A null pointer gives an empty vector, whatever size
  // comes with it.
  auto bytesOf = [](const void* data, uint32_t size) {
    const auto* start = static_cast<const uint8_t*>(data);
    return start == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(start, start + size);
  };
  self.entries_.push_back(CreatedEntry{path, *record,
                                       bytesOf(record->SecurityDescriptor,
                                               record->SecurityDescriptorSize),
                                       bytesOf(record->ReparseData, record->ReparseDataSize),
                                       bytesOf(record->EaBuffer, record->EaBufferSize), {}});
  // Streams are held by unique_ptr, so the address given out as the handle stays valid while the
  // vector grows.
  self.streams_.push_back(std::make_unique<CreatedStream>(CreatedStream{path, record->FileSize, {}}));
  *stream = self.streams_.back().get();
  return S_OK;
}

HRESULT ScriptedPlatform::ZarnWriteStreamFake(ZarnStreamHandle stream, const void* buffer,
                                              uint32_t count) {
  ScriptedPlatform& self = Current();
  self.trace_.push_back("ZarnWriteStream " + std::to_string(count));
  CreatedStream* target = self.LookupStream(stream);
  // Each write must carry from 1 to 0x10000 bytes, both included, and go to a stream that is still
  // open. A write refused here is traced but does not advance the fault count.
  if (target == nullptr || target->closed || count == 0 || count > 0x10000) return E_INVALIDARG;
  if (self.Strikes(ScriptedCall::ZarnWriteStream)) return static_cast<HRESULT>(self.FaultCode());
  // Pieces are joined in the order they arrive; the size declared at creation plays no part.
  target->data.append(static_cast<const char*>(buffer), count);
  return S_OK;
}

HRESULT ScriptedPlatform::ZarnCloseStreamFake(ZarnStreamHandle stream) {
  ScriptedPlatform& self = Current();
  self.trace_.push_back("ZarnCloseStream");
  CreatedStream* target = self.LookupStream(stream);
  if (target == nullptr || target->closed) {
    ++self.strayReleases_;
    return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  }
  // Only marks the stream, keeping its data for the test to compare. A second close is then
  // recognised and counted as stray.
  target->closed = true;
  return S_OK;
}

HRESULT ScriptedPlatform::ZarnCreateAlternateStreamFake(ZarnImageHandle, const WCHAR* path,
                                                        int64_t size, ZarnStreamHandle* stream) {
  ScriptedPlatform& self = Current();
  self.trace_.push_back("ZarnCreateAlternateStream " + Narrow(path));
  if (self.Strikes(ScriptedCall::ZarnCreateAlternateStream)) {
    return static_cast<HRESULT>(self.FaultCode());
  }
  // Goes into the same list as the main streams, so writing, closing and openStreams treat both
  // alike. No entry is added to entries_.
  self.streams_.push_back(std::make_unique<CreatedStream>(CreatedStream{path, size, {}}));
  *stream = self.streams_.back().get();
  return S_OK;
}

HRESULT ScriptedPlatform::ZarnCreateHardLinkFake(ZarnImageHandle, const WCHAR* link,
                                                 const WCHAR* target) {
  ScriptedPlatform& self = Current();
  self.trace_.push_back("ZarnCreateHardLink " + Narrow(link));
  // Recorded before the fault check, so links_ also holds links that were then refused, unlike
  // entries_, which lists only files that were created.
  self.links_.push_back(LinkCall{link, target});
  if (self.Strikes(ScriptedCall::ZarnCreateHardLink)) return static_cast<HRESULT>(self.FaultCode());
  return S_OK;
}

HRESULT ScriptedPlatform::ZarnSetLinuxMetadataFake(ZarnImageHandle, const WCHAR* path, const void* metadata,
                                                    uint32_t size) {
  ScriptedPlatform& self = Current();
  self.trace_.push_back("ZarnSetLinuxMetadata " + Narrow(path));
  if (self.Strikes(ScriptedCall::ZarnSetLinuxMetadata)) return static_cast<HRESULT>(self.FaultCode());
  // Searches from the newest entry back, so if a path was created twice the later one receives the
  // metadata. The path must match exactly, case included, and its ZarnCreateFile has to come
  // first, or the call ends in ERROR_FILE_NOT_FOUND.
  for (auto it = self.entries_.rbegin(); it != self.entries_.rend(); ++it) {
    if (it->path != path) continue;
    const auto* bytes = static_cast<const uint8_t*>(metadata);
    // Replaces what an earlier call stored for this entry; nothing is appended.
    it->linuxMetadata.assign(bytes, bytes + size);
    return S_OK;
  }
  return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

}  // namespace test_support
