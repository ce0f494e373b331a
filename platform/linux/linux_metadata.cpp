// Linux stand-ins: an entry's Linux metadata, as the kernel gives it.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "platform/errno_codes.h"
#include "platform/layout/linux_metadata.h"
#include "platform/linux/file_object.h"
#include "platform/linux/linux_calls.h"

namespace os::lnx {
namespace {

BOOL FailBool(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The metadata of a plain Linux entry from its statx at the open and every
// attribute listxattr gave (read once, the EAs share them). An attribute that
// went away since it was listed is not there.
DWORD MakeLinuxMetadata(FileObject* file, std::vector<uint8_t>* out) {
  out->clear();
  bool carries = false;
  if (int err = file->CarriesNtfs(&carries)) return codes::Win32FromErrno(err);
  if (carries) return 0;
  const struct statx& st = file->atOpen;
  layout::LinuxMetadataHeader header{};
  header.mode = st.stx_mode;
  header.uid = st.stx_uid;
  header.gid = st.stx_gid;
  if (S_ISCHR(st.stx_mode) || S_ISBLK(st.stx_mode)) {
    header.deviceMajor = st.stx_rdev_major;
    header.deviceMinor = st.stx_rdev_minor;
  }
  const std::vector<std::string>* listed = nullptr;
  if (int err = file->ListedNames(&listed)) return codes::Win32FromErrno(err);
  std::vector<layout::LinuxAttribute> attributes;
  std::set<std::string> seen;
  for (const std::string& name : *listed) {
    const std::vector<uint8_t>* value = nullptr;
    const int err = file->Value(name, &value);
    if (err == ENODATA) continue;
    if (err != 0) return codes::Win32FromErrno(err);
    if (name.empty() || name.size() > layout::kMaximumLinuxAttributeName ||
        value->size() > layout::kMaximumLinuxAttributeValue) {
      return ERROR_INVALID_DATA;  // not what the kernel hands out
    }
    // A name listed twice is kept once.
    if (!seen.insert(name).second) continue;
    attributes.push_back({name, *value});
  }
  *out = layout::BuildLinuxMetadata(header, attributes);
  return 0;
}

}  // namespace

BOOL GetLinuxMetadata(HANDLE file, LPVOID buffer, DWORD bufferSize, LPDWORD returned) {
  FileObject* object = HandleAs<FileObject>(file);
  if (object == nullptr) return FailBool(ERROR_INVALID_HANDLE);
  if (returned == nullptr || (buffer == nullptr && bufferSize > 0)) return FailBool(ERROR_INVALID_PARAMETER);
  *returned = 0;
  if (object->isStream) return TRUE;  // a named stream has no metadata of its own
  if (!object->linuxMetadata) {
    std::vector<uint8_t> made;
    if (DWORD error = MakeLinuxMetadata(object, &made)) return FailBool(error);
    object->linuxMetadata = std::move(made);
  }
  const std::vector<uint8_t>& metadata = *object->linuxMetadata;
  *returned = static_cast<DWORD>(metadata.size());
  if (metadata.size() > bufferSize) return FailBool(ERROR_MORE_DATA);
  if (!metadata.empty()) std::memcpy(buffer, metadata.data(), metadata.size());
  return TRUE;
}

}  // namespace os::lnx
