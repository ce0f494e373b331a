// A scripted file system and image store behind the seam, for the tests of
// the code above it on both targets: the entry writer reads files through
// it, the walk enumerates folders and lists hard links through it.
//
// Entries are kept by path, ASCII case ignored as on a Windows volume. With
// a root, paths are given relative to it ("a\\b"), every entry is listed by
// FindFirstFileW/FindNextFileW in its parent folder in the order added
// (after "." and ".."), and a parent must be added before its children.
// Without one, paths are given as they are opened ("C:\\src\\f", and
// "C:\\src\\f:s:$DATA" for a named stream) and nothing is listed.
//
// Every call is traced by name; every handle, security descriptor and image
// stream is counted out and back in; any call can be armed to fail on its
// Nth use. A platform made while another is alive stands in front of it
// until it is destroyed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/testing/store_override.h"
#include "platform/testing/seam_override.h"
#include "platform/wide.h"

namespace test_support {

struct ScriptedFile {
  DWORD attributes = FILE_ATTRIBUTE_ARCHIVE;
  DWORD reparseTag = 0;  // dwReserved0 of the find data
  int64_t creationTime = 0;
  int64_t lastAccessTime = 0;
  int64_t lastWriteTime = 0;
  int64_t changeTime = 0;
  std::optional<int64_t> reportedSize;  // GetFileSizeEx; else the data's size
  std::string data;
  std::vector<uint8_t> reparseData;         // what FSCTL_GET_REPARSE_POINT returns
  std::vector<uint8_t> securityDescriptor;  // what GetSecurityInfo hands out
  std::vector<uint8_t> eaChain;             // empty: no EAs
  std::vector<uint8_t> linuxMetadata;       // what GetLinuxMetadata gives; empty: none
  // The FileStreamInformation listing: names as reported, with their sizes.
  std::vector<std::pair<WideString, int64_t>> streams;
};

// The calls that can be armed to fail.
enum class ScriptedCall {
  CreateFileW,
  GetFileSizeEx,
  GetFileInformationByHandleEx,
  DeviceIoControl,
  GetSecurityInfo,
  NtQueryEaFile,
  NtQueryInformationFile,
  GetLinuxMetadata,
  ReadFile,
  FindFirstFileW,
  FindNextFileW,
  FindFirstFileNameW,
  ZarnCreateFile,
  ZarnWriteStream,
  ZarnCreateAlternateStream,
  ZarnSetLinuxMetadata,
  ZarnCreateHardLink,
};

// The name the call is traced by.
const char* CallName(ScriptedCall call);

struct ScriptedFault {
  ScriptedCall call;
  int onCall = 1;     // the Nth call of `call` fails (1: the first)
  uint32_t code = 0;  // Win32 error, NTSTATUS or HRESULT, as the call returns it
};

struct OpenCall {
  WideString path;
  DWORD access;
  DWORD share;
  DWORD disposition;
  DWORD flags;
  bool nullSecurityAttributes;
  bool nullTemplate;
};

struct CreatedEntry {
  WideString path;
  ZarnFileMetadata record;  // as handed in (pointers are stale afterwards)
  std::vector<uint8_t> securityDescriptor;
  std::vector<uint8_t> reparseData;
  std::vector<uint8_t> eaBuffer;
  std::vector<uint8_t> linuxMetadata;  // what ZarnSetLinuxMetadata gave for it
};

struct CreatedStream {
  WideString path;    // entry path, or "entry:name" for a named stream
  int64_t declared;   // FileSize or the alternate stream's size
  std::string data;   // every byte written
  bool closed = false;
};

struct LinkCall {
  WideString link;
  WideString target;
};

class ScriptedPlatform {
 public:
  explicit ScriptedPlatform(WideString root = {});
  ~ScriptedPlatform();
  ScriptedPlatform(const ScriptedPlatform&) = delete;
  ScriptedPlatform& operator=(const ScriptedPlatform&) = delete;

  const WideString& root() const { return root_; }

  // A new file (with a small self-relative security descriptor), or a
  // folder, at `path`; the entry is for the test to fill in further.
  ScriptedFile& AddFile(const WideString& path, DWORD attributes = FILE_ATTRIBUTE_ARCHIVE,
                        DWORD reparseTag = 0);
  ScriptedFile& AddDirectory(const WideString& path, DWORD attributes = FILE_ATTRIBUTE_DIRECTORY,
                             DWORD reparseTag = 0);
  ScriptedFile& File(const WideString& path) { return files_.at(Key(path)); }
  // The names FindFirstFileNameW lists for the file, volume-relative; by
  // default the one name of its full path without the drive.
  void SetNames(const WideString& path, std::vector<WideString> volumeNames);

  // Faults add up: each strikes once, on its own call.
  void Arm(ScriptedFault fault) { faults_.push_back(fault); }
  // FindNextFileW in the folder fails with `error` once "." , ".." and the
  // first child have been listed.
  void FailNextFileIn(const WideString& directory, DWORD error) {
    nextFileFailures_[Key(directory)] = error;
  }

  // Live counts: handles (files and enumerations) opened and not closed,
  // descriptors out, image streams not closed.
  int openHandles() const { return static_cast<int>(handles_.size() + finds_.size()); }
  int liveDescriptors() const { return static_cast<int>(descriptors_.size()); }
  int openStreams() const;
  // Calls on handles, descriptors or streams that were not live.
  int strayReleases() const { return strayReleases_; }
  int maxOpenEnumerations() const { return maxOpenEnumerations_; }

  const std::vector<std::string>& trace() const { return trace_; }
  const std::vector<OpenCall>& opens() const { return opens_; }
  const std::vector<CreatedEntry>& entries() const { return entries_; }
  const std::vector<std::unique_ptr<CreatedStream>>& streams() const { return streams_; }
  const std::vector<uint32_t>& reparseQueries() const { return reparseOutSizes_; }
  const std::vector<WideString>& enumeratedPatterns() const { return patterns_; }
  const std::vector<WideString>& namesListedFor() const { return namesListedFor_; }
  const std::vector<LinkCall>& links() const { return links_; }

  // Runs after every successful read, with the file that was read.
  void (*afterRead)(ScriptedFile& file) = nullptr;

 protected:
  // The full path of `path` (joined to the root, if any), folded.
  WideString Key(const WideString& path) const;

 private:
  struct OpenFile {
    ScriptedFile* file;
    size_t position;
  };
  struct Enumeration {
    bool ofNames = false;
    WideString directory;           // key of the folder, for a folder enumeration
    std::vector<WideString> items;  // entry names or volume names
    size_t next = 0;
  };

  static ScriptedPlatform& Current();
  bool Strikes(ScriptedCall call);
  uint32_t FaultCode() const { return struck_; }
  ScriptedFile& Add(const WideString& path, DWORD attributes, DWORD reparseTag, bool directory);
  OpenFile* Lookup(HANDLE handle);
  Enumeration* LookupFind(HANDLE handle);
  CreatedStream* LookupStream(ZarnStreamHandle stream);
  bool NextName(Enumeration& names, LPDWORD length, PWSTR buffer);

  static HANDLE WINAPI CreateFileFake(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                      HANDLE);
  static BOOL WINAPI CloseHandleFake(HANDLE);
  static BOOL WINAPI ReadFileFake(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
  static BOOL WINAPI GetFileSizeFake(HANDLE, PLARGE_INTEGER);
  static BOOL WINAPI BasicInfoFake(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
  static BOOL WINAPI DeviceIoControlFake(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD,
                                         LPOVERLAPPED);
  static DWORD WINAPI GetSecurityInfoFake(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID*,
                                          PSID*, PACL*, PACL*, PSECURITY_DESCRIPTOR*);
  static DWORD WINAPI DescriptorLengthFake(PSECURITY_DESCRIPTOR);
  static HLOCAL WINAPI LocalFreeFake(HLOCAL);
  static NTSTATUS NTAPI QueryEaFake(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, BOOLEAN, PVOID, ULONG,
                                    PULONG, BOOLEAN);
  static NTSTATUS NTAPI QueryInformationFake(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG,
                                             FILE_INFORMATION_CLASS);
  static BOOL WINAPI LinuxMetadataFake(HANDLE, LPVOID, DWORD, LPDWORD);
  static HANDLE WINAPI FindFirstFake(LPCWSTR, LPWIN32_FIND_DATAW);
  static BOOL WINAPI FindNextFake(HANDLE, LPWIN32_FIND_DATAW);
  static BOOL WINAPI FindCloseFake(HANDLE);
  static HANDLE WINAPI FindFirstNameFake(LPCWSTR, DWORD, LPDWORD, PWSTR);
  static BOOL WINAPI FindNextNameFake(HANDLE, LPDWORD, PWSTR);
  static HRESULT ZarnCreateFileFake(ZarnImageHandle, const WCHAR*, const ZarnFileMetadata*,
                                    ZarnStreamHandle*);
  static HRESULT ZarnWriteStreamFake(ZarnStreamHandle, const void*, uint32_t);
  static HRESULT ZarnCloseStreamFake(ZarnStreamHandle);
  static HRESULT ZarnCreateAlternateStreamFake(ZarnImageHandle, const WCHAR*, int64_t,
                                               ZarnStreamHandle*);
  static HRESULT ZarnCreateHardLinkFake(ZarnImageHandle, const WCHAR*, const WCHAR*);
  static HRESULT ZarnSetLinuxMetadataFake(ZarnImageHandle, const WCHAR*, const void*, uint32_t);

  WideString root_;
  std::map<WideString, ScriptedFile> files_;                  // by key
  std::map<WideString, std::vector<WideString>> children_;    // folder key: names
  std::map<WideString, std::vector<WideString>> names_;       // file key: volume names
  std::map<WideString, DWORD> nextFileFailures_;              // folder key: error
  std::map<HANDLE, std::unique_ptr<OpenFile>> handles_;
  std::map<HANDLE, std::unique_ptr<Enumeration>> finds_;
  std::map<void*, std::unique_ptr<std::vector<uint8_t>>> descriptors_;
  std::vector<std::unique_ptr<CreatedStream>> streams_;
  std::vector<CreatedEntry> entries_;
  std::vector<OpenCall> opens_;
  std::vector<std::string> trace_;
  std::vector<uint32_t> reparseOutSizes_;
  std::vector<WideString> patterns_;
  std::vector<WideString> namesListedFor_;
  std::vector<LinkCall> links_;
  std::map<ScriptedCall, int> callCounts_;
  std::vector<ScriptedFault> faults_;
  uint32_t struck_ = 0;  // the code of the fault that struck last
  int strayReleases_ = 0;
  int maxOpenEnumerations_ = 0;
  ScriptedPlatform* previous_ = nullptr;  // a platform this one stands in front of

  os::testing::ScopedCall<&os::Calls::CreateFileW> createFile_;
  os::testing::ScopedCall<&os::Calls::CloseHandle> closeHandle_;
  os::testing::ScopedCall<&os::Calls::ReadFile> readFile_;
  os::testing::ScopedCall<&os::Calls::GetFileSizeEx> fileSize_;
  os::testing::ScopedCall<&os::Calls::GetFileInformationByHandleEx> basicInfo_;
  os::testing::ScopedCall<&os::Calls::DeviceIoControl> deviceIo_;
  os::testing::ScopedCall<&os::Calls::GetSecurityInfo> securityInfo_;
  os::testing::ScopedCall<&os::Calls::GetSecurityDescriptorLength> descriptorLength_;
  os::testing::ScopedCall<&os::Calls::LocalFree> localFree_;
  os::testing::ScopedCall<&os::Calls::NtQueryEaFile> queryEa_;
  os::testing::ScopedCall<&os::Calls::NtQueryInformationFile> queryInformation_;
  os::testing::ScopedCall<&os::Calls::GetLinuxMetadata> linuxMetadata_;
  os::testing::ScopedCall<&os::Calls::FindFirstFileW> findFirst_;
  os::testing::ScopedCall<&os::Calls::FindNextFileW> findNext_;
  os::testing::ScopedCall<&os::Calls::FindClose> findClose_;
  os::testing::ScopedCall<&os::Calls::FindFirstFileNameW> findFirstName_;
  os::testing::ScopedCall<&os::Calls::FindNextFileNameW> findNextName_;
  store::testing::ScopedCall<&store::Calls::ZarnCreateFile> zarnCreateFile_;
  store::testing::ScopedCall<&store::Calls::ZarnWriteStream> zarnWriteStream_;
  store::testing::ScopedCall<&store::Calls::ZarnCloseStream> zarnCloseStream_;
  store::testing::ScopedCall<&store::Calls::ZarnCreateAlternateStream> zarnCreateAlternateStream_;
  store::testing::ScopedCall<&store::Calls::ZarnCreateHardLink> zarnCreateHardLink_;
  store::testing::ScopedCall<&store::Calls::ZarnSetLinuxMetadata> zarnSetLinuxMetadata_;
};

// A FILE_STREAM_INFORMATION chain as NTFS lays it out (8-aligned entries,
// next-entry offset 0 on the last).
std::vector<uint8_t> StreamChain(const std::vector<std::pair<WideString, int64_t>>& streams);

// The entries of `streams` that fit whole in `capacity` bytes, as one chain;
// `*all` tells whether every entry fit.
std::vector<uint8_t> StreamChainWithin(const std::vector<std::pair<WideString, int64_t>>& streams,
                                       size_t capacity, bool* all);

}  // namespace test_support
