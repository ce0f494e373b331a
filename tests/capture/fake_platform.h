// A scripted file system and image store behind the seam, for the entry
// writer's tests on both targets.
//
// Files are kept by the path they are opened with ("root\\f", and
// "root\\f:s:$DATA" for a named stream). Every call is traced by name, every
// handle, security descriptor and image stream is counted out and back in,
// and one call can be armed to fail on its Nth use. A fake made while another
// is alive stands in front of it until it is destroyed.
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

namespace capture_test {

struct FakeFile {
  DWORD attributes = FILE_ATTRIBUTE_ARCHIVE;
  int64_t creationTime = 0;
  int64_t lastAccessTime = 0;
  int64_t lastWriteTime = 0;
  int64_t changeTime = 0;
  std::optional<int64_t> reportedSize;  // GetFileSizeEx; else the data's size
  std::string data;
  std::vector<uint8_t> reparseData;         // what FSCTL_GET_REPARSE_POINT returns
  std::vector<uint8_t> securityDescriptor;  // what GetSecurityInfo hands out
  std::vector<uint8_t> eaChain;             // empty: no EAs
  // The FileStreamInformation listing: names as reported, with their sizes.
  std::vector<std::pair<WideString, int64_t>> streams;
};

// The calls that can be armed to fail.
enum class FakeCall {
  None,
  CreateFileW,
  GetFileSizeEx,
  GetFileInformationByHandleEx,
  DeviceIoControl,
  GetSecurityInfo,
  NtQueryEaFile,
  NtQueryInformationFile,
  ReadFile,
  ZarnCreateFile,
  ZarnWriteStream,
  ZarnCreateAlternateStream,
};

struct FakeFault {
  FakeCall call = FakeCall::None;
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
};

struct CreatedStream {
  WideString path;    // entry path, or "entry:name" for a named stream
  int64_t declared;   // FileSize or the alternate stream's size
  std::string data;   // every byte written
  bool closed = false;
};

class FakePlatform {
 public:
  FakePlatform();
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  FakeFile& AddFile(const WideString& path);
  void Arm(FakeFault fault) { fault_ = fault; }

  // Live counts: opens minus closes, descriptors out, streams not closed.
  int openHandles() const { return static_cast<int>(handles_.size()); }
  int liveDescriptors() const { return static_cast<int>(descriptors_.size()); }
  int openStreams() const;
  // Calls on handles, descriptors or streams that were not live.
  int strayReleases() const { return strayReleases_; }

  const std::vector<std::string>& trace() const { return trace_; }
  const std::vector<OpenCall>& opens() const { return opens_; }
  const std::vector<CreatedEntry>& entries() const { return entries_; }
  const std::vector<std::unique_ptr<CreatedStream>>& streams() const { return streams_; }
  const std::vector<uint32_t>& reparseQueries() const { return reparseOutSizes_; }

  // Runs after every successful read, with the file that was read.
  void (*afterRead)(FakeFile& file) = nullptr;

  static FakePlatform& Current();

 private:
  struct OpenFile {
    FakeFile* file;
    size_t position;
  };

  bool Strikes(FakeCall call);
  static uint32_t FaultCode();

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
  static HRESULT ZarnCreateFileFake(ZarnImageHandle, const WCHAR*, const ZarnFileMetadata*,
                                    ZarnStreamHandle*);
  static HRESULT ZarnWriteStreamFake(ZarnStreamHandle, const void*, uint32_t);
  static void ZarnCloseStreamFake(ZarnStreamHandle);
  static HRESULT ZarnCreateAlternateStreamFake(ZarnImageHandle, const WCHAR*, int64_t,
                                               ZarnStreamHandle*);

  OpenFile* Lookup(HANDLE handle);
  CreatedStream* LookupStream(ZarnStreamHandle stream);

  std::map<WideString, FakeFile> files_;
  std::map<HANDLE, std::unique_ptr<OpenFile>> handles_;
  std::map<void*, std::unique_ptr<std::vector<uint8_t>>> descriptors_;
  std::vector<std::unique_ptr<CreatedStream>> streams_;
  std::vector<CreatedEntry> entries_;
  std::vector<OpenCall> opens_;
  std::vector<std::string> trace_;
  std::vector<uint32_t> reparseOutSizes_;
  std::map<FakeCall, int> callCounts_;
  FakeFault fault_;
  int strayReleases_ = 0;
  FakePlatform* previous_ = nullptr;  // a fake this one stands in front of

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
  store::testing::ScopedCall<&store::Calls::ZarnCreateFile> zarnCreateFile_;
  store::testing::ScopedCall<&store::Calls::ZarnWriteStream> zarnWriteStream_;
  store::testing::ScopedCall<&store::Calls::ZarnCloseStream> zarnCloseStream_;
  store::testing::ScopedCall<&store::Calls::ZarnCreateAlternateStream> zarnCreateAlternateStream_;
};

// A FILE_STREAM_INFORMATION chain as NTFS lays it out (8-aligned entries,
// next-entry offset 0 on the last).
std::vector<uint8_t> StreamChain(const std::vector<std::pair<WideString, int64_t>>& streams);

// The entries of `streams` that fit whole in `capacity` bytes, as one chain;
// `*all` tells whether every entry fit.
std::vector<uint8_t> StreamChainWithin(const std::vector<std::pair<WideString, int64_t>>& streams,
                                       size_t capacity, bool* all);

// Narrow text of a wide path, for traces and messages.
std::string Narrow(const WideString& text);

}  // namespace capture_test
