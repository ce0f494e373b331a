// Linux stand-ins: native file information: EAs and streams.
#include "platform/linux/linux_calls.h"

namespace os::lnx {

NTSTATUS NtQueryEaFile(HANDLE file, PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length, BOOLEAN returnSingleEntry, PVOID eaList, ULONG eaListLength, PULONG eaIndex, BOOLEAN restartScan) {
  (void)file;
  (void)ioStatus;
  (void)buffer;
  (void)length;
  (void)returnSingleEntry;
  (void)eaList;
  (void)eaListLength;
  (void)eaIndex;
  (void)restartScan;
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS NtQueryInformationFile(HANDLE file, PIO_STATUS_BLOCK ioStatus, PVOID info, ULONG length, FILE_INFORMATION_CLASS infoClass) {
  (void)file;
  (void)ioStatus;
  (void)info;
  (void)length;
  (void)infoClass;
  return STATUS_NOT_IMPLEMENTED;
}

}  // namespace os::lnx
