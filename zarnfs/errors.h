// The codes the store returns, by what went wrong.
#pragma once

#include "platform/types.h"

namespace zarnfs {

inline HRESULT Win32Code(uint32_t error) {
  return static_cast<HRESULT>((error & 0xFFFFu) | 0x80070000u);
}

inline const HRESULT kFileNotFound = Win32Code(2);        // ERROR_FILE_NOT_FOUND
inline const HRESULT kPathNotFound = Win32Code(3);        // ERROR_PATH_NOT_FOUND
inline const HRESULT kAccessDenied = Win32Code(5);        // ERROR_ACCESS_DENIED
inline const HRESULT kInvalidHandle = Win32Code(6);       // ERROR_INVALID_HANDLE
inline const HRESULT kOutOfMemory = Win32Code(14);        // ERROR_OUTOFMEMORY
inline const HRESULT kBadFormat = Win32Code(11);          // ERROR_BAD_FORMAT: not an image
inline const HRESULT kHandleEof = Win32Code(38);          // ERROR_HANDLE_EOF
inline const HRESULT kNotSupported = Win32Code(50);       // ERROR_NOT_SUPPORTED
inline const HRESULT kFileExists = Win32Code(80);         // ERROR_FILE_EXISTS
inline const HRESULT kInvalidParameter = Win32Code(87);   // ERROR_INVALID_PARAMETER
inline const HRESULT kDiskFull = Win32Code(112);          // ERROR_DISK_FULL
inline const HRESULT kInvalidName = Win32Code(123);       // ERROR_INVALID_NAME
inline const HRESULT kEaListInconsistent = Win32Code(255);  // ERROR_EA_LIST_INCONSISTENT
inline const HRESULT kDirectoryInvalid = Win32Code(267);  // ERROR_DIRECTORY
inline const HRESULT kArithmeticOverflow = Win32Code(534);  // ERROR_ARITHMETIC_OVERFLOW
inline const HRESULT kInvalidSecurityDescriptor = Win32Code(1338);  // ERROR_INVALID_SECURITY_DESCR
inline const HRESULT kFileCorrupt = Win32Code(1392);      // ERROR_FILE_CORRUPT
inline const HRESULT kInvalidState = Win32Code(5023);     // ERROR_INVALID_STATE
inline const HRESULT kInvalidReparseData = Win32Code(4392);  // ERROR_INVALID_REPARSE_DATA

}  // namespace zarnfs
