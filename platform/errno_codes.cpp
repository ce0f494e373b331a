/*
 * Translates errno values with two independent switches, one to Win32 errors and one to NTSTATUS
 * values; the HRESULT form wraps the Win32 one. The caller passes the value in, since errno itself
 * is not read here. A case added to one switch does not reach the other.
 */
#include "platform/errno_codes.h"

#include <cerrno>

namespace codes {

DWORD Win32FromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_DIRECTORY;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY: return ERROR_BUSY;
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    // What ReadFile answers for a directory handle.
    case EISDIR: return ERROR_INVALID_FUNCTION;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EIO: return ERROR_IO_DEVICE;
    // The xattr calls fail with ERANGE when the caller's buffer is too small for the value or
    // list.
    case ERANGE: return ERROR_INSUFFICIENT_BUFFER;
    // getxattr reports a missing attribute this way.
    case ENODATA: return ERROR_NOT_FOUND;
    // On Linux EOPNOTSUPP has the same value, so a separate case for it would not compile.
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case EILSEQ: return ERROR_NO_UNICODE_TRANSLATION;
    case EBADMSG: return ERROR_FILE_CORRUPT;
    // A value larger than an extended attribute passes.
    case E2BIG: return ERROR_FILE_TOO_LARGE;
    default: return ERROR_GEN_FAILURE;
  }
}

// Success stays S_OK, as the macro passes 0 through; ENOENT becomes error 2, then 0x80070002.
HRESULT HresultFromErrno(int err) { return HRESULT_FROM_WIN32(Win32FromErrno(err)); }

// Distinguishes fewer values than Win32FromErrno: EEXIST and ENOSPC, for example, reach the
// default here.
NTSTATUS NtStatusFromErrno(int err) {
  switch (err) {
    case 0: return STATUS_SUCCESS;
    case ENOENT: return STATUS_OBJECT_NAME_NOT_FOUND;
    case EACCES:
    case EPERM: return STATUS_ACCESS_DENIED;
    case EBADF: return STATUS_INVALID_HANDLE;
    case ENOMEM: return STATUS_NO_MEMORY;
    case EINVAL: return STATUS_INVALID_PARAMETER;
    case ENOTSUP: return STATUS_NOT_SUPPORTED;
    case EILSEQ: return STATUS_OBJECT_NAME_INVALID;
    case E2BIG: return STATUS_FILE_TOO_LARGE;
    default: return STATUS_UNSUCCESSFUL;
  }
}

}  // namespace codes
