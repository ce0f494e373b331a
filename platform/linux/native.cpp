// Linux stand-ins: native file information: EAs and streams.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/errno_codes.h"
#include "platform/layout/ea.h"
#include "platform/layout/reparse.h"
#include "platform/layout/stream_information.h"
#include "platform/linux/file_object.h"
#include "platform/linux/linux_calls.h"
#include "platform/linux_names.h"

namespace os::lnx {
namespace {

// Answers the two native queries on an open file, one for its EAs and one for its data streams.
// Both resolve the handle, gather the complete list in memory, then pack entries from it into the
// caller's buffer until one does not fit. Whether the file carries NTFS metadata decides what a
// user.* attribute becomes: a named stream if it does, an EA if not. The EA scan keeps its
// position in the file object between calls; the stream query starts from the first stream each
// time.
constexpr uint64_t kBytesPerStatBlock = 512;

using EaEntry = layout::Ea;

// The records of system.ntfs_ea.
NTSTATUS ParseNtfsEa(const std::vector<uint8_t>& data, std::vector<EaEntry>* entries) {
  layout::EaIterator records(data, layout::EaForm::kNtfsRecords);
  layout::EaView record;
  while (records.Next(&record)) {
    // Name and value are copied because the entries outlive the attribute buffer, which is local
    // to ReadEas.
    entries->push_back({record.flags, std::string(record.name), {record.value.begin(), record.value.end()}});
  }
  // The loop also ends at a damaged record, so running out of records does not by itself mean
  // success.
  return records.failed() ? STATUS_EA_CORRUPT_ERROR : STATUS_SUCCESS;
}

// The EAs of an entry that carries Windows metadata (system.ntfs_ea), none
// when it has none.
NTSTATUS NtfsEas(FileObject* file, std::vector<EaEntry>* entries) {
  std::vector<uint8_t> data;
  bool found = false;
  if (int err = ReadOptionalXattr(file->Xattrs(), layout::kNtfsEa, &data, &found)) {
    return codes::NtStatusFromErrno(err);
  }
  return found ? ParseNtfsEa(data, entries) : STATUS_SUCCESS;
}

// The bytes an entry takes in a FILE_FULL_EA_INFORMATION chain, padding
// included (the last one's padding is counted too: a bound, not a size).
size_t EaRoom(size_t nameLength, size_t valueLength) {
  return layout::AlignUp(layout::EaEntrySize(nameLength, valueLength), layout::kEaAlignment);
}

// Each user.NAME as an EA, in the order listed, where it can be one: a name
// over 255 bytes, a value over 65,535 and one past the room of an EA set
// (`room`, what WSL's own EAs leave) are kept only in the entry's Linux
// metadata.
NTSTATUS UserEas(FileObject* file, size_t room, std::vector<EaEntry>* entries) {
  const std::vector<std::string>* listed = nullptr;
  if (int err = file->ListedNames(&listed)) return codes::NtStatusFromErrno(err);
  for (const std::string& attribute : *listed) {
    if (attribute.compare(0, sizeof(layout::kUserPrefix) - 1, layout::kUserPrefix) != 0) continue;
    const std::string name = attribute.substr(sizeof(layout::kUserPrefix) - 1);
    if (name.empty() || name.size() > layout::kMaximumEaNameLength) continue;
    const std::vector<uint8_t>* value = nullptr;
    const int err = file->Value(attribute, &value);
    if (err == ENODATA) continue;  // removed since it was listed
    if (err != 0) return codes::NtStatusFromErrno(err);
    if (value->size() > layout::kMaximumEaValueLength || EaRoom(name.size(), value->size()) > room) continue;
    room -= EaRoom(name.size(), value->size());
    entries->push_back(EaEntry{0, name, *value});
  }
  return STATUS_SUCCESS;
}

// What WSL keeps of a plain Linux file in EAs of its own, after the file's:
// $LXMOD (the whole st_mode) where the mode has bits a descriptor cannot
// carry (set-user-id, set-group-id, sticky), $LXDEV (major, minor) for a
// device.
void AddWslEas(const struct statx& st, std::vector<EaEntry>* entries) {
  // A regular file of mode 0755 gets no $LXMOD; one of mode 04755 gets the 32-bit value 0x89ED,
  // file type bits included.
  if ((st.stx_mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0) {
    EaEntry mode{0, layout::kLxModEaName, {}};
    layout::Append(&mode.value, static_cast<uint32_t>(st.stx_mode));
    entries->push_back(std::move(mode));
  }
  if (S_ISCHR(st.stx_mode) || S_ISBLK(st.stx_mode)) {
    EaEntry device{0, layout::kLxDevEaName, {}};
    layout::Append(&device.value, layout::LxDeviceNumber{st.stx_rdev_major, st.stx_rdev_minor});
    entries->push_back(std::move(device));
  }
}

NTSTATUS ReadEas(FileObject* file, std::vector<EaEntry>* entries) {
  bool carries = false;
  if (int err = file->CarriesNtfs(&carries)) return codes::NtStatusFromErrno(err);
  if (!carries) {
    std::vector<EaEntry> wsl;
    AddWslEas(file->atOpen, &wsl);
    size_t room = layout::kMaximumEaChainLength;
    for (const EaEntry& entry : wsl) room -= EaRoom(entry.name.size(), entry.value.size());
    const NTSTATUS status = UserEas(file, room, entries);
    entries->insert(entries->end(), wsl.begin(), wsl.end());
    return status;
  }
  return NtfsEas(file, entries);
}

struct StreamEntry {
  WideString name;
  int64_t size;
  int64_t allocationSize;
};

bool HasEa(const std::vector<EaEntry>& eas, const std::string& name, const std::vector<uint8_t>& value) {
  return std::any_of(eas.begin(), eas.end(),
                     [&](const EaEntry& ea) { return ea.name == name && ea.value == value; });
}

// On an entry that carries Windows metadata, user.NAME is the named stream
// NAME (ntfs-3g shows EAs only in system.ntfs_ea) unless it is one of those
// EAs, byte for byte: an image's own mount shows a Linux file's user.*
// attributes beside its Windows metadata, and they are its EAs, not streams.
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
  const std::vector<std::string> names = UserNamesOf(*listed);
  if (names.empty()) return STATUS_SUCCESS;
  std::vector<EaEntry> eas;
  if (NTSTATUS status = NtfsEas(file, &eas); status < 0) return status;
  for (const std::string& name : names) {
    const std::vector<uint8_t>* value = nullptr;
    const int err = file->Value(layout::kUserPrefix + name, &value);
    if (err == ENODATA) continue;
    if (err != 0) return codes::NtStatusFromErrno(err);
    if (HasEa(eas, name, *value)) continue;
    WideString windowsName = WindowsNameFromLinux(name);
    if (windowsName.empty()) return STATUS_OBJECT_NAME_INVALID;
    const int64_t size = static_cast<int64_t>(value->size());
    streams->push_back({u":" + windowsName + u":$DATA", size, size});
  }
  return STATUS_SUCCESS;
}

// Keeps the status block and the return value in agreement. It dereferences ioStatus, so callers
// check that for null first.
NTSTATUS Finish(PIO_STATUS_BLOCK ioStatus, NTSTATUS status, size_t information) {
  ioStatus->Status = status;
  ioStatus->Information = information;
  return status;
}

}  // namespace

// The structs callers see are the layouts written here.
static_assert(offsetof(FILE_FULL_EA_INFORMATION, NextEntryOffset) == offsetof(layout::EaHeader, NextEntryOffset));
static_assert(offsetof(FILE_FULL_EA_INFORMATION, Flags) == offsetof(layout::EaHeader, Flags));
static_assert(offsetof(FILE_FULL_EA_INFORMATION, EaNameLength) == offsetof(layout::EaHeader, EaNameLength));
static_assert(offsetof(FILE_FULL_EA_INFORMATION, EaValueLength) == offsetof(layout::EaHeader, EaValueLength));
// The name starts at byte 8, right after the header. The caller's struct is itself larger because
// of its one-character name array and padding, so its sizeof would not give this offset.
static_assert(offsetof(FILE_FULL_EA_INFORMATION, EaName) == sizeof(layout::EaHeader));
static_assert(offsetof(FILE_STREAM_INFORMATION, NextEntryOffset) ==
              offsetof(layout::StreamInformationHeader, NextEntryOffset));
static_assert(offsetof(FILE_STREAM_INFORMATION, StreamNameLength) ==
              offsetof(layout::StreamInformationHeader, StreamNameLength));
static_assert(offsetof(FILE_STREAM_INFORMATION, StreamSize) == offsetof(layout::StreamInformationHeader, StreamSize));
static_assert(offsetof(FILE_STREAM_INFORMATION, StreamAllocationSize) ==
              offsetof(layout::StreamInformationHeader, StreamAllocationSize));
static_assert(offsetof(FILE_STREAM_INFORMATION, StreamName) == sizeof(layout::StreamInformationHeader));

NTSTATUS NtQueryEaFile(HANDLE file, PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length, BOOLEAN returnSingleEntry, PVOID eaList, ULONG eaListLength, PULONG eaIndex, BOOLEAN restartScan) {
  (void)eaListLength;
  FileObject* object = HandleAs<FileObject>(file);
  if (object == nullptr) return STATUS_INVALID_HANDLE;
  if (ioStatus == nullptr || (buffer == nullptr && length > 0)) return STATUS_INVALID_PARAMETER;
  if (eaList != nullptr) return Finish(ioStatus, STATUS_NOT_SUPPORTED, 0);  // queries by name are not needed
  std::vector<EaEntry> entries;
  if (NTSTATUS status = ReadEas(object, &entries); status < 0) return Finish(ioStatus, status, 0);
  if (entries.empty()) return Finish(ioStatus, STATUS_NO_EAS_ON_FILE, 0);
  // The index counts from 1 and overrides restartScan. With three EAs, 3 moves the cursor to 2,
  // while 0 and 4 are refused and leave it where it was.
  if (eaIndex != nullptr) {
    if (*eaIndex == 0 || *eaIndex > entries.size()) return Finish(ioStatus, STATUS_NONEXISTENT_EA_ENTRY, 0);
    object->eaCursor = *eaIndex - 1;
  } else if (restartScan) {
    object->eaCursor = 0;
  }
  if (object->eaCursor >= entries.size()) return Finish(ioStatus, STATUS_NO_MORE_EAS, 0);

  layout::EaChainWriter out(layout::MutableBytes(static_cast<uint8_t*>(buffer), length));
  size_t index = object->eaCursor;
  for (; index < entries.size(); ++index) {
    const EaEntry& entry = entries[index];
    if (!out.Append(entry.flags, entry.name, entry.value)) break;
    if (returnSingleEntry) {
      // The break skips the loop's own increment; without this step the next call would return the
      // same EA again.
      ++index;
      break;
    }
  }
  // Not even the first EA fitted. The cursor still points at it, so a retry with a larger buffer
  // loses nothing.
  if (out.count() == 0) return Finish(ioStatus, STATUS_BUFFER_TOO_SMALL, 0);
  object->eaCursor = index;
  // If three of five EAs fit, the cursor becomes 3 and the status is STATUS_BUFFER_OVERFLOW; the
  // next call resumes with the fourth. A single-entry request succeeds even when more remain.
  const bool all = index >= entries.size() || returnSingleEntry;
  return Finish(ioStatus, all ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW, out.size());
}

NTSTATUS NtQueryInformationFile(HANDLE file, PIO_STATUS_BLOCK ioStatus, PVOID info, ULONG length, FILE_INFORMATION_CLASS infoClass) {
  FileObject* object = HandleAs<FileObject>(file);
  if (object == nullptr) return STATUS_INVALID_HANDLE;
  if (ioStatus == nullptr || (info == nullptr && length > 0)) return STATUS_INVALID_PARAMETER;
  if (infoClass != FileStreamInformation) return Finish(ioStatus, STATUS_INVALID_INFO_CLASS, 0);
  // A buffer shorter than one header cannot hold any entry, so it is refused before the file is
  // read.
  if (length < sizeof(layout::StreamInformationHeader)) return Finish(ioStatus, STATUS_INFO_LENGTH_MISMATCH, 0);
  std::vector<StreamEntry> streams;
  if (NTSTATUS status = ListStreams(object, &streams); status < 0) return Finish(ioStatus, status, 0);

  layout::StreamInformationWriter out(layout::MutableBytes(static_cast<uint8_t*>(info), length));
  for (const StreamEntry& stream : streams) {
    if (!out.Append(stream.name, stream.size, stream.allocationSize)) break;
  }
  // On overflow the buffer holds the leading streams that fitted. With no cursor to resume from,
  // the caller has to ask again with a larger buffer.
  return Finish(ioStatus, out.count() == streams.size() ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW, out.size());
}

}  // namespace os::lnx
