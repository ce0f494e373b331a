// The codes the store returns, by what went wrong.
#pragma once

#include "platform/types.h"

namespace zarnfs {

// Each Win32 code is wrapped as a failing HRESULT, so FAILED() catches it: ERROR_FILE_NOT_FOUND,
// 2, becomes 0x80070002.
inline constexpr HRESULT kFileNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
inline constexpr HRESULT kPathNotFound = HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
inline constexpr HRESULT kAccessDenied = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
inline constexpr HRESULT kInvalidHandle = HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
inline constexpr HRESULT kOutOfMemory = HRESULT_FROM_WIN32(ERROR_OUTOFMEMORY);
inline constexpr HRESULT kBadFormat = HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);  // not an image
// Reaching the end counts as a failure too, so code that expects it must compare with this value
// before testing FAILED().
inline constexpr HRESULT kHandleEof = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
inline constexpr HRESULT kNotSupported = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
// TemporaryNames::Make takes this from its `create` callback as a name already taken and tries the
// next one, so a callback must not return it for another reason.
inline constexpr HRESULT kFileExists = HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
inline constexpr HRESULT kInvalidParameter = HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
inline constexpr HRESULT kDiskFull = HRESULT_FROM_WIN32(ERROR_DISK_FULL);
inline constexpr HRESULT kInvalidName = HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
inline constexpr HRESULT kEaListInconsistent = HRESULT_FROM_WIN32(ERROR_EA_LIST_INCONSISTENT);
inline constexpr HRESULT kDirectoryInvalid = HRESULT_FROM_WIN32(ERROR_DIRECTORY);
inline constexpr HRESULT kArithmeticOverflow = HRESULT_FROM_WIN32(ERROR_ARITHMETIC_OVERFLOW);
inline constexpr HRESULT kInvalidSecurityDescriptor = HRESULT_FROM_WIN32(ERROR_INVALID_SECURITY_DESCR);
inline constexpr HRESULT kFileCorrupt = HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT);
// The extract walk returns this when a parent reopened through ".." has another device or inode
// than the one noted on entry.
inline constexpr HRESULT kInvalidState = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
inline constexpr HRESULT kInvalidReparseData = HRESULT_FROM_WIN32(ERROR_INVALID_REPARSE_DATA);
inline constexpr HRESULT kGenFailure = HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
// From Destination::MakeByName this leaves the entry out and the walk goes on; only with `strict`
// does it end the extract.
inline constexpr HRESULT kPrivilegeNotHeld = HRESULT_FROM_WIN32(ERROR_PRIVILEGE_NOT_HELD);
// The caller asked the work to stop (its progress callback said so).
inline constexpr HRESULT kCancelled = HRESULT_FROM_WIN32(ERROR_CANCELLED);
inline constexpr HRESULT kFileTooLarge = HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);

}  // namespace zarnfs
