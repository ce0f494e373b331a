// Linux stand-ins: security descriptors and privileges.
#include "platform/linux/linux_calls.h"

namespace os::lnx {

DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo, PSID* owner, PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* securityDescriptor) {
  (void)handle;
  (void)objectType;
  (void)securityInfo;
  (void)owner;
  (void)group;
  (void)dacl;
  (void)sacl;
  (void)securityDescriptor;
  return 0;
}

DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR securityDescriptor) {
  (void)securityDescriptor;
  return 0;
}

HLOCAL LocalFree(HLOCAL memory) {
  (void)memory;
  return nullptr;
}

NTSTATUS RtlAcquirePrivilege(PULONG privileges, ULONG count, ULONG flags, PVOID* returnedState) {
  (void)privileges;
  (void)count;
  (void)flags;
  (void)returnedState;
  return STATUS_NOT_IMPLEMENTED;
}

}  // namespace os::lnx
