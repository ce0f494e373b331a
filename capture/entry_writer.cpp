// WriteEntry: one source entry, opened once, into the open image with all its
// metadata, its unnamed data and its named data streams.
#include "capture/entry_writer.h"

#include <cstdint>
#include <string>
#include <vector>

#include "capture/alternate_streams.h"
#include "capture/extended_attributes.h"
#include "capture/owned_resources.h"
#include "capture/stream_copy.h"
#include "platform/layout/linux_metadata.h"
#include "platform/seam.h"
#include "result/report.h"

namespace pelorin {
namespace {

// The entry itself: read access plus the SACL, opened with backup semantics
// (so a directory opens too) and as a reparse point, never its target.
constexpr DWORD kEntryAccess = GENERIC_READ | ACCESS_SYSTEM_SECURITY;
constexpr DWORD kEntryFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
// A named stream of it: plain read access.
constexpr DWORD kStreamAccess = GENERIC_READ;
constexpr DWORD kStreamFlags = FILE_FLAG_BACKUP_SEMANTICS;

constexpr SECURITY_INFORMATION kSecurityParts =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
    SACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION |
    PROCESS_TRUST_LABEL_SECURITY_INFORMATION;
static_assert(kSecurityParts == 0x9F);

constexpr DWORD kReparseBufferBytes = MAXIMUM_REPARSE_DATA_BUFFER_SIZE;
constexpr WideStringView kDataStreamType = WIDE("$DATA");

// The root entry too gets its backslash: it is opened as "sourceRoot\".
WideString SourcePathOf(const WideString& sourceRoot, const WideString& relativePath) {
  WideString path = sourceRoot;
  path += WIDE('\\');
  path += relativePath;
  return path;
}

WideString ImagePathOf(const WideString& imageRoot, const WideString& relativePath) {
  WideString path = imageRoot;
  if (relativePath.empty()) return path;
  if (!path.empty()) path += WIDE('\\');
  path += relativePath;
  return path;
}

// The record with the attribute bits and the four times; the basic
// information holds the times in another order, so each moves by name.
ZarnFileMetadata RecordFromBasicInfo(const FILE_BASIC_INFO& basic) {
  ZarnFileMetadata record{};
  record.Attributes = basic.FileAttributes;
  record.CreationTime = basic.CreationTime.QuadPart;
  record.LastWriteTime = basic.LastWriteTime.QuadPart;
  record.ChangeTime = basic.ChangeTime.QuadPart;
  record.LastAccessTime = basic.LastAccessTime.QuadPart;
  return record;
}

// Where the stream's name ends and its type begins: the first colon at or
// after the second code unit of ":name:type". npos when there is none.
size_t TypeSeparatorOf(const WideString& streamName) {
  if (streamName.size() < 2) return WideString::npos;
  return streamName.find(WIDE(':'), 1);
}

// What the image keeps about the entry. The record points into the three
// buffers, so this stays where WriteEntry made it until WriteEntry returns.
struct EntryMetadata {
  ZarnFileMetadata record{};
  std::vector<uint8_t> reparseData;
  LocalMemory securityDescriptor;
  std::vector<uint8_t> extendedAttributes;
  std::vector<uint8_t> linuxMetadata;  // empty when the entry has none
};

// The entry's Linux metadata as the platform reads it (none on Windows):
// the size first, then the bytes.
HRESULT ReadLinuxMetadata(void* caller, HANDLE entry, std::vector<uint8_t>* metadata) {
  DWORD size = 0;
  if (os::GetLinuxMetadata(entry, nullptr, 0, &size)) return S_OK;
  if (os::GetLastError() != ERROR_MORE_DATA) {
    return ReturnLastErrorFormatted(caller, __LINE__, PELORIN_FILE, "GetLinuxMetadata failed");
  }
  metadata->resize(size);
  if (!os::GetLinuxMetadata(entry, metadata->data(), size, &size)) {
    return ReturnLastErrorFormatted(caller, __LINE__, PELORIN_FILE, "GetLinuxMetadata failed");
  }
  metadata->resize(size);
  return S_OK;
}

// The attribute with which the metadata passes what an image keeps of one
// entry ("" when it does not).
std::string AttributeOverLimit(const std::vector<uint8_t>& metadata) {
  layout::LinuxMetadataReader reader{layout::Bytes(metadata.data(), metadata.size())};
  size_t end = sizeof(layout::LinuxMetadataHeader);
  layout::LinuxAttributeView attribute;
  while (reader.Next(&attribute)) {
    end += layout::LinuxAttributeSize(attribute.name.size(), attribute.value.size());
    if (end > ZARNFS_MAX_LINUX_METADATA) return std::string(attribute.name);
  }
  return {};
}

// Hands the entry's Linux metadata to the image. What the image cannot keep
// fails the entry with a report naming the attribute.
HRESULT StoreLinuxMetadata(void* caller, ZarnImageHandle image, const WideString& imagePath,
                           const std::vector<uint8_t>& metadata) {
  if (metadata.empty()) return S_OK;
  const HRESULT hr = store::ZarnSetLinuxMetadata(image, imagePath.c_str(), metadata.data(),
                                                 static_cast<uint32_t>(metadata.size()));
  if (SUCCEEDED(hr)) return S_OK;
  const std::string over = hr == HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE) ? AttributeOverLimit(metadata) : "";
  if (over.empty()) {
    ReturnCodeFormatted(caller, __LINE__, PELORIN_FILE, hr, "ZarnSetLinuxMetadata failed");
  } else {
    ReturnCodeFormatted(caller, __LINE__, PELORIN_FILE, hr, "ZarnSetLinuxMetadata failed for attribute %hs",
                        over.c_str());
  }
  return hr;
}

// Size, basic information, reparse data, security descriptor and extended
// attributes of the open entry, all from its one handle. Reports carry
// `caller`, the address WriteEntry returns to.
HRESULT GatherMetadata(void* caller, HANDLE entry, EntryMetadata& metadata) {
  LARGE_INTEGER size{};
  size.QuadPart = 0;
  if (!os::GetFileSizeEx(entry, &size)) {
    return ReturnLastErrorFormatted(caller, __LINE__, PELORIN_FILE, "GetFileSizeEx failed");
  }
  FILE_BASIC_INFO basic{};
  if (!os::GetFileInformationByHandleEx(entry, FileBasicInfo, &basic, sizeof(basic))) {
    return ReturnLastErrorFormatted(caller, __LINE__, PELORIN_FILE,
                                    "GetFileInformationByHandleEx failed");
  }
  ZarnFileMetadata& record = metadata.record;
  record = RecordFromBasicInfo(basic);

  if ((basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    metadata.reparseData.assign(kReparseBufferBytes, 0);
    DWORD bytesReturned = 0;
    if (!os::DeviceIoControl(entry, FSCTL_GET_REPARSE_POINT, nullptr, 0,
                             metadata.reparseData.data(), kReparseBufferBytes, &bytesReturned,
                             nullptr)) {
      return ReturnLastErrorFormatted(caller, __LINE__, PELORIN_FILE,
                                      "FSCTL_GET_REPARSE_POINT failed");
    }
    record.ReparseData = metadata.reparseData.data();
    record.ReparseDataSize = bytesReturned;
  }
  // A directory records no size whatever the file system reports for it.
  if ((basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) record.FileSize = size.QuadPart;

  const DWORD securityError =
      os::GetSecurityInfo(entry, SE_FILE_OBJECT, kSecurityParts, nullptr, nullptr, nullptr,
                          nullptr, metadata.securityDescriptor.out());
  if (securityError != ERROR_SUCCESS) {
    return ReturnWin32Formatted(caller, __LINE__, PELORIN_FILE, securityError,
                                "GetSecurityInfo failed");
  }
  record.SecurityDescriptor = metadata.securityDescriptor.get();
  record.SecurityDescriptorSize = os::GetSecurityDescriptorLength(metadata.securityDescriptor.get());

  metadata.extendedAttributes = GetExtendedAttributes(entry);
  if (!metadata.extendedAttributes.empty()) {
    record.EaBuffer = metadata.extendedAttributes.data();
    record.EaBufferSize = static_cast<uint32_t>(metadata.extendedAttributes.size());
  }
  return ReadLinuxMetadata(caller, entry, &metadata.linuxMetadata);
}

// Creates the entry in the image and copies its unnamed data into it. The
// entry's image stream is closed before this returns, also when the copy
// fails.
HRESULT CreateImageEntry(void* caller, ZarnImageHandle image, const WideString& imagePath,
                         const ZarnFileMetadata& record, HANDLE entry) {
  ZarnStreamHandle created = nullptr;
  HRESULT hr = store::ZarnCreateFile(image, imagePath.c_str(), &record, &created);
  if (FAILED(hr)) {
    ReturnCodeFormatted(caller, __LINE__, PELORIN_FILE, hr, "ZarnCreateFile failed");
    return hr;
  }
  ImageStream data(created);
  if (record.FileSize > 0) {
    hr = CopyFileToWriter(data.get(), entry);
    if (FAILED(hr)) {
      ReturnCodeFormatted(caller, __LINE__, PELORIN_FILE, hr, "CopyFileToWriter failed");
      return hr;
    }
  }
  return S_OK;
}

// Creates one named data stream of the entry in the image and fills it.
// Reports carry `caller`, the address WriteEntry returns to.
HRESULT WriteNamedStream(void* caller, ZarnImageHandle image, const WideString& entrySourcePath,
                         const WideString& entryImagePath, const StreamInfo& stream,
                         size_t typeSeparator) {
  const WideString sourcePath = entrySourcePath + stream.Name;
  FileHandle source(os::CreateFileW(sourcePath.c_str(), kStreamAccess, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, kStreamFlags, nullptr));
  if (!source.IsValid()) {
    return ReturnLastErrorFormatted(caller, __LINE__, PELORIN_FILE, "CreateFile failed");
  }
  const WideString imagePath = entryImagePath + stream.Name.substr(0, typeSeparator);
  ZarnStreamHandle created = nullptr;
  HRESULT hr = store::ZarnCreateAlternateStream(image, imagePath.c_str(), stream.Size, &created);
  if (FAILED(hr)) {
    ReturnCodeFormatted(caller, __LINE__, PELORIN_FILE, hr, "ZarnCreateAlternateStream failed");
    return hr;
  }
  // Declared after `source`, so the image stream is closed first.
  ImageStream target(created);
  if (stream.Size > 0) {
    hr = CopyFileToWriter(target.get(), source.get());
    if (FAILED(hr)) {
      ReturnCodeFormatted(caller, __LINE__, PELORIN_FILE, hr, "CopyFileToWriter failed");
      return hr;
    }
  }
  return S_OK;
}

// Creates and fills one image stream for every named "$DATA" stream of the
// entry, one at a time; other streams are passed over without a word.
HRESULT WriteNamedStreams(void* caller, ZarnImageHandle image, HANDLE entry,
                          const WideString& entrySourcePath, const WideString& entryImagePath) {
  std::vector<StreamInfo> streams;
  HRESULT hr = GetAlternateDataStreams(entry, streams);
  if (FAILED(hr)) {
    ReturnCodeFormatted(caller, __LINE__, PELORIN_FILE, hr, "GetAlternateDataStreams failed");
    return hr;
  }
  for (const StreamInfo& stream : streams) {
    const size_t typeSeparator = TypeSeparatorOf(stream.Name);
    if (typeSeparator == WideString::npos) continue;
    if (WideStringView(stream.Name).substr(typeSeparator + 1) != kDataStreamType) continue;
    hr = WriteNamedStream(caller, image, entrySourcePath, entryImagePath, stream, typeSeparator);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

}  // namespace

HRESULT WriteEntry(ZarnImageHandle image, const WideString& sourceRoot,
                   const WideString& imageRoot, const WideString& relativePath,
                   DWORD& attributes) {
  void* const caller = PELORIN_CALLER;
  const WideString sourcePath = SourcePathOf(sourceRoot, relativePath);
  FileHandle entry(os::CreateFileW(sourcePath.c_str(), kEntryAccess, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, kEntryFlags, nullptr));
  if (!entry.IsValid()) {
    return ReturnLastErrorFormatted(caller, __LINE__, PELORIN_FILE, "CreateFile failed");
  }
  // Declared after `entry`: the descriptor is freed before the entry closes.
  EntryMetadata metadata;
  HRESULT hr = GatherMetadata(caller, entry.get(), metadata);
  if (FAILED(hr)) return hr;

  const WideString imagePath = ImagePathOf(imageRoot, relativePath);
  hr = CreateImageEntry(caller, image, imagePath, metadata.record, entry.get());
  if (FAILED(hr)) return hr;
  hr = StoreLinuxMetadata(caller, image, imagePath, metadata.linuxMetadata);
  if (FAILED(hr)) return hr;
  hr = WriteNamedStreams(caller, image, entry.get(), sourcePath, imagePath);
  if (FAILED(hr)) return hr;

  attributes = metadata.record.Attributes;
  return S_OK;
}

}  // namespace pelorin
