// Built into the test copy of PELORIN.DLL only: stands in, through the seam,
// for the three services that Wine lacks, so the library's whole build can run
// under Wine. Privileges are taken as granted, no file reports a second name,
// and no file has named streams.
#include "platform/seam.h"

namespace {

NTSTATUS NTAPI GrantPrivileges(PULONG, ULONG, ULONG, PVOID* state) {
  *state = nullptr;
  return STATUS_SUCCESS;
}

HANDLE WINAPI NoFileNames(LPCWSTR, DWORD, LPDWORD, PWSTR) {
  os::SetLastError(ERROR_INVALID_FUNCTION);
  return INVALID_HANDLE_VALUE;
}

decltype(os::Calls::NtQueryInformationFile) g_queryInformation = nullptr;

NTSTATUS NTAPI NoNamedStreams(HANDLE file, PIO_STATUS_BLOCK ioStatus, PVOID info, ULONG length,
                              FILE_INFORMATION_CLASS infoClass) {
  if (infoClass == FileStreamInformation) {
    ioStatus->Status = STATUS_SUCCESS;
    ioStatus->Information = 0;
    return STATUS_SUCCESS;
  }
  return g_queryInformation(file, ioStatus, info, length, infoClass);
}

// Runs after the table's own initialisation, which has the first priority.
struct InstallStandIns {
  InstallStandIns() {
    os::g_calls.RtlAcquirePrivilege = &GrantPrivileges;
    os::g_calls.FindFirstFileNameW = &NoFileNames;
    g_queryInformation = os::g_calls.NtQueryInformationFile;
    os::g_calls.NtQueryInformationFile = &NoNamedStreams;
  }
} g_installStandIns;

}  // namespace
