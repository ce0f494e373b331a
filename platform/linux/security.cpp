// Linux stand-ins: security descriptors and privileges.
#include <sys/capability.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "platform/errno_codes.h"
#include "platform/linux/file_object.h"
#include "platform/linux/linux_calls.h"
#include "platform/linux/unix_security.h"

namespace os::lnx {
namespace {

constexpr char kPosixAclAccess[] = "system.posix_acl_access";
constexpr char kPosixAclDefault[] = "system.posix_acl_default";
// Reading a descriptor's length never goes past this: the largest
// self-relative descriptor that Windows builds fits in it.
constexpr size_t kMaximumDescriptorLength = 0x10000 * 4;

DWORD ReadAcl(const XattrTarget& target, const char* name, std::vector<PosixAclEntry>* entries) {
  std::vector<uint8_t> value;
  bool found = false;
  if (int err = ReadOptionalXattr(target, name, &value, &found)) return codes::Win32FromErrno(err);
  if (found && !ParsePosixAcl(value, entries)) return ERROR_INVALID_SECURITY_DESCR;
  return 0;
}

// Whether the entry may have the ACL `name`: listxattr shows the POSIX ACLs
// an entry has, so only a listed one is read; when the list cannot be had,
// it is asked for.
bool MayHaveAcl(FileObject* file, const char* name) {
  const std::vector<std::string>* listed = nullptr;
  if (file->ListedNames(&listed) != 0) return true;
  return HasName(*listed, name);
}

// The descriptor of an owner, group and mode without ACLs. A tree has few
// such combinations, so each thread keeps the last few it built.
std::vector<uint8_t> PlainDescriptor(const layout::UnixOwnership& owner, bool isDirectory) {
  struct Built {
    layout::UnixOwnership owner;
    bool isDirectory = false;
    std::vector<uint8_t> descriptor;
  };
  constexpr size_t kKept = 8;
  thread_local std::array<Built, kKept> kept;
  thread_local size_t nextSlot = 0;
  for (const Built& built : kept) {
    if (!built.descriptor.empty() && built.owner == owner && built.isDirectory == isDirectory) {
      return built.descriptor;
    }
  }
  Built& slot = kept[nextSlot];
  nextSlot = (nextSlot + 1) % kKept;
  slot.owner = owner;
  slot.isDirectory = isDirectory;
  slot.descriptor = layout::BuildUnixSecurityDescriptor(owner, isDirectory, {}, {});
  return slot.descriptor;
}

DWORD UnixDescriptor(FileObject* file, std::vector<uint8_t>* out) {
  const struct statx& st = file->atOpen;
  const layout::UnixOwnership owner{st.stx_uid, st.stx_gid, static_cast<uint32_t>(st.stx_mode & 0777)};
  const bool isDirectory = S_ISDIR(st.stx_mode);
  std::vector<PosixAclEntry> access;
  std::vector<PosixAclEntry> defaults;
  // A link has no ACL of its own; asking would read its target's.
  if (!S_ISLNK(st.stx_mode)) {
    if (MayHaveAcl(file, kPosixAclAccess)) {
      if (DWORD error = ReadAcl(file->Xattrs(), kPosixAclAccess, &access)) return error;
    }
    if (isDirectory && MayHaveAcl(file, kPosixAclDefault)) {
      if (DWORD error = ReadAcl(file->Xattrs(), kPosixAclDefault, &defaults)) return error;
    }
  }
  *out = access.empty() && defaults.empty() ? PlainDescriptor(owner, isDirectory)
                                            : layout::BuildUnixSecurityDescriptor(owner, isDirectory, access, defaults);
  return 0;
}

DWORD StoredDescriptor(FileObject* file, std::vector<uint8_t>* out, bool* found) {
  bool carries = false;
  if (int err = file->CarriesNtfs(&carries)) return codes::Win32FromErrno(err);
  *found = false;
  if (!carries) return 0;
  if (int err = ReadOptionalXattr(file->Xattrs(), layout::kNtfsAcl, out, found)) return codes::Win32FromErrno(err);
  // The descriptor comes from outside: its parts must lie within it.
  layout::DescriptorParts parts;
  if (*found && !layout::ReadSelfRelativeDescriptor(*out, &parts)) return ERROR_INVALID_SECURITY_DESCR;
  return 0;
}

PVOID PartAt(uint8_t* descriptor, uint32_t offset) { return offset == 0 ? nullptr : descriptor + offset; }

}  // namespace

DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo, PSID* owner, PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* securityDescriptor) {
  (void)securityInfo;  // the whole descriptor is handed out; it has no SACL or label to withhold
  FileObject* file = HandleAs<FileObject>(handle);
  if (file == nullptr) return ERROR_INVALID_HANDLE;
  if (objectType != SE_FILE_OBJECT || securityDescriptor == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> descriptor;
  bool stored = false;
  if (DWORD error = StoredDescriptor(file, &descriptor, &stored)) return error;
  if (!stored) {
    if (DWORD error = UnixDescriptor(file, &descriptor)) return error;
  }
  layout::DescriptorParts parts;
  if (!layout::ReadSelfRelativeDescriptor(descriptor, &parts)) return ERROR_INVALID_SECURITY_DESCR;
  auto* block = static_cast<uint8_t*>(std::malloc(descriptor.size()));
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(block, descriptor.data(), descriptor.size());
  if (owner != nullptr) *owner = PartAt(block, parts.owner);
  if (group != nullptr) *group = PartAt(block, parts.group);
  if (sacl != nullptr) *sacl = static_cast<PACL>(PartAt(block, parts.sacl));
  if (dacl != nullptr) *dacl = static_cast<PACL>(PartAt(block, parts.dacl));
  *securityDescriptor = block;
  return ERROR_SUCCESS;
}

DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR securityDescriptor) {
  if (securityDescriptor == nullptr) return 0;
  // Descriptors handed out here were checked to hold all their parts.
  layout::DescriptorParts parts;
  const layout::Bytes bytes(static_cast<const uint8_t*>(securityDescriptor), kMaximumDescriptorLength);
  return layout::ReadSelfRelativeDescriptor(bytes, &parts) ? static_cast<DWORD>(parts.length) : 0;
}

HLOCAL LocalFree(HLOCAL memory) {
  std::free(memory);
  return nullptr;
}

NTSTATUS RtlAcquirePrivilege(PULONG privileges, ULONG count, ULONG flags, PVOID* returnedState) {
  (void)flags;
  if ((privileges == nullptr && count > 0) || returnedState == nullptr) return STATUS_INVALID_PARAMETER;
  *returnedState = nullptr;
  // Backup and security privileges stand for reading what the mode forbids:
  // raise CAP_DAC_READ_SEARCH where the process may. Where it may not, the
  // build goes on with what the user can read; the rest fails at its open.
  cap_t caps = ::cap_get_proc();
  if (caps == nullptr) return STATUS_SUCCESS;
  cap_flag_value_t permitted = CAP_CLEAR;
  const cap_value_t wanted[] = {CAP_DAC_READ_SEARCH};
  if (::cap_get_flag(caps, CAP_DAC_READ_SEARCH, CAP_PERMITTED, &permitted) == 0 && permitted == CAP_SET &&
      ::cap_set_flag(caps, CAP_EFFECTIVE, 1, wanted, CAP_SET) == 0) {
    ::cap_set_proc(caps);
  }
  ::cap_free(caps);
  return STATUS_SUCCESS;
}

}  // namespace os::lnx
