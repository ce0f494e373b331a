// Linux stand-ins: native file information: EAs and streams.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/errno_codes.h"
#include "platform/linux/file_object.h"
#include "platform/linux/linux_calls.h"
#include "platform/linux_names.h"

namespace os::lnx {
namespace {

constexpr size_t kEaHeaderSize = 8;       // next offset, flags, name length, value length
constexpr size_t kEaAlignment = 4;
constexpr size_t kMaximumEaNameLength = 255;
constexpr size_t kMaximumEaValueLength = 65535;
constexpr size_t kStreamHeaderSize = 24;  // next offset, name length, size, allocation size
constexpr size_t kStreamAlignment = 8;
constexpr uint64_t kBytesPerStatBlock = 512;

struct EaEntry {
  uint8_t flags;
  std::string name;
  std::vector<uint8_t> value;
};

size_t AlignUp(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

uint32_t LoadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The records of system.ntfs_ea, whose last offset is not 0 but
// the record's padded size.
NTSTATUS ParseNtfsEa(const std::vector<uint8_t>& data, std::vector<EaEntry>* entries) {
  size_t pos = 0;
  while (pos < data.size()) {
    if (data.size() - pos < kEaHeaderSize) return STATUS_EA_CORRUPT_ERROR;
    const uint8_t* record = data.data() + pos;
    const uint32_t next = LoadU32(record);
    const size_t nameLength = record[5];
    const size_t valueLength = static_cast<size_t>(record[6] | record[7] << 8);
    const size_t size = kEaHeaderSize + nameLength + 1 + valueLength;
    if (data.size() - pos < size || record[kEaHeaderSize + nameLength] != 0) return STATUS_EA_CORRUPT_ERROR;
    EaEntry entry{record[4], std::string(reinterpret_cast<const char*>(record) + kEaHeaderSize, nameLength), {}};
    const uint8_t* value = record + kEaHeaderSize + nameLength + 1;
    entry.value.assign(value, value + valueLength);
    entries->push_back(std::move(entry));
    if (next == 0) break;
    if (next < size) return STATUS_EA_CORRUPT_ERROR;
    pos += next;
  }
  return STATUS_SUCCESS;
}

NTSTATUS UserEas(FileObject* file, std::vector<EaEntry>* entries) {
  const std::vector<std::string>* listed = nullptr;
  if (int err = file->ListedNames(&listed)) return codes::NtStatusFromErrno(err);
  const XattrTarget target = file->Xattrs();
  for (std::string& name : UserNamesOf(*listed)) {
    EaEntry entry{0, std::move(name), {}};
    const std::string attribute = kUserPrefix + entry.name;
    const int err = CurrentXattrReader().get(target, attribute.c_str(), &entry.value);
    if (err == ENODATA) continue;  // removed since it was listed
    if (err != 0) return codes::NtStatusFromErrno(err);
    // An EA holds at most a 255-byte name and a 65,535-byte value.
    if (entry.name.size() > kMaximumEaNameLength || entry.value.size() > kMaximumEaValueLength) {
      return STATUS_EA_TOO_LARGE;
    }
    entries->push_back(std::move(entry));
  }
  return STATUS_SUCCESS;
}

NTSTATUS ReadEas(FileObject* file, std::vector<EaEntry>* entries) {
  bool carries = false;
  if (int err = file->CarriesNtfs(&carries)) return codes::NtStatusFromErrno(err);
  if (!carries) return UserEas(file, entries);
  std::vector<uint8_t> data;
  bool found = false;
  if (int err = ReadOptionalXattr(file->Xattrs(), kNtfsEa, &data, &found)) return codes::NtStatusFromErrno(err);
  return found ? ParseNtfsEa(data, entries) : STATUS_SUCCESS;
}

size_t EaSize(const EaEntry& e) { return kEaHeaderSize + e.name.size() + 1 + e.value.size(); }

void PutEa(uint8_t* at, const EaEntry& e) {
  std::memset(at, 0, kEaHeaderSize);
  at[4] = e.flags;
  at[5] = static_cast<uint8_t>(e.name.size());
  at[6] = static_cast<uint8_t>(e.value.size());
  at[7] = static_cast<uint8_t>(e.value.size() >> 8);
  std::memcpy(at + kEaHeaderSize, e.name.data(), e.name.size());
  at[kEaHeaderSize + e.name.size()] = 0;
  if (!e.value.empty()) std::memcpy(at + kEaHeaderSize + e.name.size() + 1, e.value.data(), e.value.size());
}

void PutNextOffset(uint8_t* at, size_t offset) {
  const uint32_t value = static_cast<uint32_t>(offset);
  std::memcpy(at, &value, sizeof(value));
}

struct StreamEntry {
  WideString name;
  int64_t size;
  int64_t allocationSize;
};

NTSTATUS ListStreams(FileObject* file, std::vector<StreamEntry>* streams) {
  const struct statx& st = file->atOpen;
  if (!S_ISDIR(st.stx_mode)) {
    const int64_t size = S_ISREG(st.stx_mode) ? static_cast<int64_t>(st.stx_size) : 0;
    streams->push_back({u"::$DATA", size, static_cast<int64_t>(st.stx_blocks * kBytesPerStatBlock)});
  }
  bool carries = false;
  if (int err = file->CarriesNtfs(&carries)) return codes::NtStatusFromErrno(err);
  if (!carries) return STATUS_SUCCESS;
  const std::vector<std::string>* listed = nullptr;
  if (int err = file->ListedNames(&listed)) return codes::NtStatusFromErrno(err);
  const XattrTarget target = file->Xattrs();
  for (const std::string& name : UserNamesOf(*listed)) {
    std::vector<uint8_t> value;
    const std::string attribute = kUserPrefix + name;
    const int err = CurrentXattrReader().get(target, attribute.c_str(), &value);
    if (err == ENODATA) continue;
    if (err != 0) return codes::NtStatusFromErrno(err);
    WideString windowsName = WindowsNameFromLinux(name);
    if (windowsName.empty()) return STATUS_OBJECT_NAME_INVALID;
    const int64_t size = static_cast<int64_t>(value.size());
    streams->push_back({u":" + windowsName + u":$DATA", size, size});
  }
  return STATUS_SUCCESS;
}

void PutStream(uint8_t* at, const StreamEntry& s) {
  std::memset(at, 0, kStreamHeaderSize);
  const uint32_t nameBytes = static_cast<uint32_t>(s.name.size() * sizeof(WCHAR));
  std::memcpy(at + 4, &nameBytes, sizeof(nameBytes));
  std::memcpy(at + 8, &s.size, sizeof(s.size));
  std::memcpy(at + 16, &s.allocationSize, sizeof(s.allocationSize));
  std::memcpy(at + kStreamHeaderSize, s.name.data(), nameBytes);
}

NTSTATUS Finish(PIO_STATUS_BLOCK ioStatus, NTSTATUS status, size_t information) {
  ioStatus->Status = status;
  ioStatus->Information = information;
  return status;
}

}  // namespace

static_assert(offsetof(FILE_FULL_EA_INFORMATION, NextEntryOffset) == 0);
static_assert(offsetof(FILE_FULL_EA_INFORMATION, Flags) == 4);
static_assert(offsetof(FILE_FULL_EA_INFORMATION, EaNameLength) == 5);
static_assert(offsetof(FILE_FULL_EA_INFORMATION, EaValueLength) == 6);
static_assert(offsetof(FILE_FULL_EA_INFORMATION, EaName) == kEaHeaderSize);
static_assert(offsetof(FILE_STREAM_INFORMATION, NextEntryOffset) == 0);
static_assert(offsetof(FILE_STREAM_INFORMATION, StreamNameLength) == 4);
static_assert(offsetof(FILE_STREAM_INFORMATION, StreamSize) == 8);
static_assert(offsetof(FILE_STREAM_INFORMATION, StreamAllocationSize) == 16);
static_assert(offsetof(FILE_STREAM_INFORMATION, StreamName) == kStreamHeaderSize);

NTSTATUS NtQueryEaFile(HANDLE file, PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length, BOOLEAN returnSingleEntry, PVOID eaList, ULONG eaListLength, PULONG eaIndex, BOOLEAN restartScan) {
  (void)eaListLength;
  FileObject* object = HandleAs<FileObject>(file);
  if (object == nullptr) return STATUS_INVALID_HANDLE;
  if (ioStatus == nullptr || (buffer == nullptr && length > 0)) return STATUS_INVALID_PARAMETER;
  if (eaList != nullptr) return Finish(ioStatus, STATUS_NOT_SUPPORTED, 0);  // queries by name are not needed
  std::vector<EaEntry> entries;
  if (NTSTATUS status = ReadEas(object, &entries); status < 0) return Finish(ioStatus, status, 0);
  if (entries.empty()) return Finish(ioStatus, STATUS_NO_EAS_ON_FILE, 0);
  if (eaIndex != nullptr) {
    if (*eaIndex == 0 || *eaIndex > entries.size()) return Finish(ioStatus, STATUS_NONEXISTENT_EA_ENTRY, 0);
    object->eaCursor = *eaIndex - 1;
  } else if (restartScan) {
    object->eaCursor = 0;
  }
  if (object->eaCursor >= entries.size()) return Finish(ioStatus, STATUS_NO_MORE_EAS, 0);

  auto* out = static_cast<uint8_t*>(buffer);
  size_t end = 0;           // bytes written so far
  size_t previous = SIZE_MAX;  // start of the last entry written
  size_t index = object->eaCursor;
  for (; index < entries.size(); ++index) {
    const size_t start = previous == SIZE_MAX ? 0 : AlignUp(end, kEaAlignment);
    if (start + EaSize(entries[index]) > length) break;
    std::memset(out + end, 0, start - end);
    PutEa(out + start, entries[index]);
    if (previous != SIZE_MAX) PutNextOffset(out + previous, start - previous);
    previous = start;
    end = start + EaSize(entries[index]);
    if (returnSingleEntry) {
      ++index;
      break;
    }
  }
  if (previous == SIZE_MAX) return Finish(ioStatus, STATUS_BUFFER_TOO_SMALL, 0);
  object->eaCursor = index;
  const bool all = index >= entries.size() || returnSingleEntry;
  return Finish(ioStatus, all ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW, end);
}

NTSTATUS NtQueryInformationFile(HANDLE file, PIO_STATUS_BLOCK ioStatus, PVOID info, ULONG length, FILE_INFORMATION_CLASS infoClass) {
  FileObject* object = HandleAs<FileObject>(file);
  if (object == nullptr) return STATUS_INVALID_HANDLE;
  if (ioStatus == nullptr || (info == nullptr && length > 0)) return STATUS_INVALID_PARAMETER;
  if (infoClass != FileStreamInformation) return Finish(ioStatus, STATUS_INVALID_INFO_CLASS, 0);
  if (length < kStreamHeaderSize) return Finish(ioStatus, STATUS_INFO_LENGTH_MISMATCH, 0);
  std::vector<StreamEntry> streams;
  if (NTSTATUS status = ListStreams(object, &streams); status < 0) return Finish(ioStatus, status, 0);

  auto* out = static_cast<uint8_t*>(info);
  size_t end = 0;
  size_t previous = SIZE_MAX;
  size_t written = 0;
  for (const StreamEntry& stream : streams) {
    const size_t start = previous == SIZE_MAX ? 0 : AlignUp(end, kStreamAlignment);
    const size_t size = kStreamHeaderSize + stream.name.size() * sizeof(WCHAR);
    if (start + size > length) break;
    std::memset(out + end, 0, start - end);
    PutStream(out + start, stream);
    if (previous != SIZE_MAX) PutNextOffset(out + previous, start - previous);
    previous = start;
    end = start + size;
    ++written;
  }
  return Finish(ioStatus, written == streams.size() ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW, end);
}

}  // namespace os::lnx
