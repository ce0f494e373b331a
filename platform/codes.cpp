// The table of codes, and its look-ups.
#include "platform/codes.h"

namespace codes {
namespace {

// An entry's name is its identifier spelled out, so the two cannot disagree.
#define WIN32_CODE(name, text) {Family::kWin32, static_cast<uint32_t>(name), #name, text, 0}
// For Win32 errors whose HRESULT has a fixed NTSTATUS, kept in the last field. The 0 that
// WIN32_CODE stores there can mean "no fixed status" because no row names a status of value 0. The
// pairs need not be the reverse of the status rows: ERROR_OUTOFMEMORY leads to STATUS_NO_MEMORY,
// whose own row leads to ERROR_NOT_ENOUGH_MEMORY, so a conversion there and back can end at
// another code. Use these macros directly in the table: handed on through a further macro, the
// identifier would be expanded first and #name would spell its value instead.
#define WIN32_CODE_AS(name, status, text) \
  {Family::kWin32, static_cast<uint32_t>(name), #name, text, static_cast<uint32_t>(status)}
// Only for HRESULTs whose upper half is not that of a wrapped Win32 error. A row for E_INVALIDARG
// (0x80070057) would never be reached through FindResult, which looks that value up as Win32 error
// 0x57, ERROR_INVALID_PARAMETER.
#define RESULT_CODE(name, text) {Family::kResult, static_cast<uint32_t>(name), #name, text, 0}
// The casts matter in both halves of the row: HRESULT and NTSTATUS constants of failures are
// negative when typed as signed, and a brace initialiser refuses to narrow a negative constant to
// uint32_t. The cast keeps the bits, so E_FAIL is stored as 0x80004005.
#define RESULT_CODE_AS(name, status, text) \
  {Family::kResult, static_cast<uint32_t>(name), #name, text, static_cast<uint32_t>(status)}
// Here the last field runs the other way, from status to Win32 error, and there is no form without
// it, so each new status needs a decision. ERROR_MR_MID_NOT_FOUND is the explicit answer for a
// status without a counterpart, as for STATUS_STACK_BUFFER_OVERRUN. Several statuses may share one
// error: STATUS_ACCESS_DENIED, STATUS_DELETE_PENDING and STATUS_CANNOT_DELETE all give
// ERROR_ACCESS_DENIED, so the error alone does not tell which status it came from.
#define STATUS_CODE(name, error, text) \
  {Family::kStatus, static_cast<uint32_t>(name), #name, text, static_cast<uint32_t>(error)}

// The texts follow the system's messages, so that a failure line reads the
// same on Linux as on Windows. Each family is in order of value.
constexpr Code kCodes[] = {
    WIN32_CODE(ERROR_SUCCESS, "The operation completed successfully."),
    WIN32_CODE_AS(ERROR_INVALID_FUNCTION, STATUS_NOT_IMPLEMENTED, "Incorrect function."),
    WIN32_CODE_AS(ERROR_FILE_NOT_FOUND, STATUS_OBJECT_NAME_NOT_FOUND,
                  "The system cannot find the file specified."),
    WIN32_CODE_AS(ERROR_PATH_NOT_FOUND, STATUS_OBJECT_PATH_NOT_FOUND,
                  "The system cannot find the path specified."),
    WIN32_CODE(ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."),
    WIN32_CODE(ERROR_ACCESS_DENIED, "Access is denied."),
    WIN32_CODE(ERROR_INVALID_HANDLE, "The handle is invalid."),
    WIN32_CODE(ERROR_NOT_ENOUGH_MEMORY,
               "Not enough memory resources are available to process this command."),
    WIN32_CODE(ERROR_BAD_FORMAT, "An attempt was made to load a program with an incorrect format."),
    WIN32_CODE(ERROR_INVALID_DATA, "The data is invalid."),
    WIN32_CODE_AS(ERROR_OUTOFMEMORY, STATUS_NO_MEMORY,
                  "Not enough memory resources are available to complete this operation."),
    WIN32_CODE(ERROR_NO_MORE_FILES, "There are no more files."),
    WIN32_CODE(ERROR_WRITE_PROTECT, "The media is write protected."),
    WIN32_CODE(ERROR_NOT_READY, "The device is not ready."),
    WIN32_CODE(ERROR_BAD_LENGTH,
               "The program issued a command but the command length is incorrect."),
    WIN32_CODE(ERROR_WRITE_FAULT, "The system cannot write to the specified device."),
    WIN32_CODE(ERROR_READ_FAULT, "The system cannot read from the specified device."),
    WIN32_CODE(ERROR_GEN_FAILURE, "A device attached to the system is not functioning."),
    WIN32_CODE(ERROR_SHARING_VIOLATION,
               "The process cannot access the file because it is being used by another process."),
    WIN32_CODE(ERROR_HANDLE_EOF, "Reached the end of the file."),
    WIN32_CODE(ERROR_NOT_SUPPORTED, "The request is not supported."),
    WIN32_CODE(ERROR_DEV_NOT_EXIST, "The specified device is no longer available."),
    WIN32_CODE(ERROR_FILE_EXISTS, "The file exists."),
    WIN32_CODE_AS(ERROR_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, "The parameter is incorrect."),
    WIN32_CODE(ERROR_BUFFER_OVERFLOW, "The file name is too long."),
    WIN32_CODE_AS(ERROR_DISK_FULL, STATUS_DISK_FULL, "There is not enough space on the disk."),
    WIN32_CODE(ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."),
    WIN32_CODE_AS(ERROR_INSUFFICIENT_BUFFER, STATUS_BUFFER_TOO_SMALL,
                  "The data area passed to a system call is too small."),
    WIN32_CODE_AS(ERROR_INVALID_NAME, STATUS_OBJECT_NAME_INVALID,
                  "The filename, directory name, or volume label syntax is incorrect."),
    WIN32_CODE_AS(ERROR_MOD_NOT_FOUND, STATUS_DLL_NOT_FOUND,
                  "The specified module could not be found."),
    WIN32_CODE(ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."),
    WIN32_CODE(ERROR_DIR_NOT_EMPTY, "The directory is not empty."),
    WIN32_CODE(ERROR_BAD_PATHNAME, "The specified path is invalid."),
    WIN32_CODE(ERROR_BUSY, "The requested resource is in use."),
    WIN32_CODE(ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."),
    WIN32_CODE(ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."),
    WIN32_CODE(ERROR_FILE_TOO_LARGE, "The file size exceeds the limit allowed and cannot be saved."),
    WIN32_CODE_AS(ERROR_MORE_DATA, STATUS_BUFFER_OVERFLOW, "More data is available."),
    WIN32_CODE(ERROR_EA_LIST_INCONSISTENT, "The extended attributes are inconsistent."),
    WIN32_CODE(ERROR_NO_MORE_ITEMS, "No more data is available."),
    WIN32_CODE(ERROR_DIRECTORY, "The directory name is invalid."),
    WIN32_CODE(ERROR_NOT_OWNER, "Attempt to release mutex not owned by caller."),
    WIN32_CODE(ERROR_TOO_MANY_POSTS, "Too many posts were made to a semaphore."),
    WIN32_CODE(ERROR_MR_MID_NOT_FOUND,
               "The system cannot find message text for the message number."),
    WIN32_CODE_AS(ERROR_ARITHMETIC_OVERFLOW, STATUS_INTEGER_OVERFLOW,
                  "Arithmetic result exceeded 32 bits."),
    WIN32_CODE_AS(ERROR_UNHANDLED_EXCEPTION, STATUS_NONCONTINUABLE_EXCEPTION,
                  "An unhandled exception occurred in the application."),
    WIN32_CODE_AS(ERROR_ILLEGAL_CHARACTER, STATUS_ILLEGAL_CHARACTER,
                  "An illegal character was found in the text."),
    WIN32_CODE_AS(ERROR_UNDEFINED_CHARACTER, STATUS_UNDEFINED_CHARACTER,
                  "The character is not defined in the character set."),
    WIN32_CODE_AS(ERROR_NO_MORE_MATCHES, STATUS_NO_MORE_MATCHES, "There are no more matches."),
    WIN32_CODE(ERROR_ASSERTION_FAILURE, "An assertion failure has occurred."),
    WIN32_CODE(ERROR_OPERATION_ABORTED,
               "The I/O operation has been aborted by a thread exit or an application request."),
    WIN32_CODE(ERROR_IO_PENDING, "Overlapped I/O operation is in progress."),
    WIN32_CODE(ERROR_NOACCESS, "Invalid access to memory location."),
    WIN32_CODE(ERROR_NO_UNICODE_TRANSLATION,
               "No mapping for the Unicode character exists in the target multi-byte code page."),
    WIN32_CODE(ERROR_DLL_INIT_FAILED, "A dynamic link library (DLL) initialization routine failed."),
    WIN32_CODE(ERROR_IO_DEVICE,
               "The request could not be performed because of an I/O device error."),
    WIN32_CODE_AS(ERROR_OLD_WIN_VERSION, STATUS_REVISION_MISMATCH,
                  "The specified program requires a newer version of Windows."),
    WIN32_CODE(ERROR_NOT_FOUND, "Element not found."),
    WIN32_CODE(ERROR_CANCELLED, "The operation was canceled by the user."),
    WIN32_CODE(ERROR_NETWORK_UNREACHABLE,
               "The network location cannot be reached. For information about network troubleshooting, see Windows Help."),
    WIN32_CODE_AS(ERROR_IMPLEMENTATION_LIMIT, STATUS_IMPLEMENTATION_LIMIT,
                  "An implementation limit was reached."),
    WIN32_CODE(ERROR_REVISION_MISMATCH, "Indicates two revision levels are incompatible."),
    WIN32_CODE(ERROR_NO_SUCH_PRIVILEGE, "A specified privilege does not exist."),
    WIN32_CODE(ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held by the client."),
    WIN32_CODE(ERROR_INVALID_SECURITY_DESCR, "The security descriptor structure is invalid."),
    WIN32_CODE_AS(ERROR_INTERNAL_ERROR, STATUS_INTERNAL_ERROR, "An internal error occurred."),
    WIN32_CODE(ERROR_FILE_CORRUPT, "The file or directory is corrupted and unreadable."),
    WIN32_CODE(ERROR_DISK_CORRUPT, "The disk structure is corrupted and unreadable."),
    WIN32_CODE(ERROR_NO_SYSTEM_RESOURCES,
               "Insufficient system resources exist to complete the requested service."),
    WIN32_CODE(ERROR_TIMEOUT, "This operation returned because the timeout period expired."),
    WIN32_CODE_AS(ERROR_XML_PARSE_ERROR, STATUS_XML_PARSE_ERROR,
                  "The XML text could not be parsed."),
    WIN32_CODE(ERROR_FAIL_FAST_EXCEPTION, "The program was ended by a fail fast request."),
    WIN32_CODE(ERROR_CANT_ACCESS_FILE, "The file cannot be accessed by the system."),
    WIN32_CODE(ERROR_CANT_RESOLVE_FILENAME,
               "The name of the file cannot be resolved by the system."),
    WIN32_CODE(ERROR_DEVICE_NOT_AVAILABLE, "The device is not ready for use."),
    WIN32_CODE(ERROR_NOT_A_REPARSE_POINT, "The file or directory is not a reparse point."),
    WIN32_CODE(ERROR_INVALID_REPARSE_DATA,
               "The data present in the reparse point buffer is invalid."),
    WIN32_CODE(ERROR_INVALID_STATE,
               "The group or resource is not in the correct state to perform the requested operation."),

    RESULT_CODE(E_BOUNDS, "The operation attempted to access data outside the valid range."),
    RESULT_CODE(E_NOTIMPL, "Not implemented."),
    RESULT_CODE_AS(E_FAIL, STATUS_UNSUCCESSFUL, "Unspecified error"),
    RESULT_CODE(E_UNEXPECTED, "Catastrophic failure."),

    STATUS_CODE(STATUS_PENDING, ERROR_IO_PENDING,
                "The operation that was requested is pending completion."),
    STATUS_CODE(STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA,
                "The data was too large to fit into the specified buffer."),
    STATUS_CODE(STATUS_NO_MORE_FILES, ERROR_NO_MORE_FILES,
                "No more files were found that match the name."),
    STATUS_CODE(STATUS_NO_MORE_EAS, ERROR_NO_MORE_ITEMS,
                "No more extended attributes (EAs) were found for the file."),
    STATUS_CODE(STATUS_NO_MORE_ENTRIES, ERROR_NO_MORE_ITEMS,
                "No more entries are available from an enumeration operation."),
    STATUS_CODE(STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE, "The operation was unsuccessful."),
    STATUS_CODE(STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION,
                "The requested operation is not implemented."),
    STATUS_CODE(STATUS_INVALID_INFO_CLASS, ERROR_INVALID_PARAMETER,
                "An invalid information class was specified for the request."),
    STATUS_CODE(STATUS_INFO_LENGTH_MISMATCH, ERROR_BAD_LENGTH,
                "The specified information record length does not match the length required."),
    STATUS_CODE(STATUS_ACCESS_VIOLATION, ERROR_NOACCESS,
                "The instruction referenced memory that could not be accessed."),
    STATUS_CODE(STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE, "An invalid handle was specified."),
    STATUS_CODE(STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER,
                "An invalid parameter was passed to a service or function."),
    STATUS_CODE(STATUS_NO_SUCH_FILE, ERROR_FILE_NOT_FOUND, "The file does not exist."),
    STATUS_CODE(STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION,
                "The specified request is not a valid operation for the target device."),
    STATUS_CODE(STATUS_END_OF_FILE, ERROR_HANDLE_EOF, "The end of the file was reached."),
    STATUS_CODE(STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY,
                "Not enough virtual memory or paging file quota is available."),
    STATUS_CODE(STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED,
                "A process has requested access to an object that it does not have rights to."),
    STATUS_CODE(STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER,
                "The buffer is too small to contain the entry."),
    STATUS_CODE(STATUS_OBJECT_TYPE_MISMATCH, ERROR_INVALID_HANDLE,
                "The type of the object does not match the requested operation."),
    STATUS_CODE(STATUS_NONCONTINUABLE_EXCEPTION, ERROR_MR_MID_NOT_FOUND,
                "Execution cannot continue after a noncontinuable exception."),
    STATUS_CODE(STATUS_DISK_CORRUPT_ERROR, ERROR_DISK_CORRUPT,
                "The disk structure is corrupted and unreadable."),
    STATUS_CODE(STATUS_OBJECT_NAME_INVALID, ERROR_INVALID_NAME, "The object name is invalid."),
    STATUS_CODE(STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND, "The object name is not found."),
    STATUS_CODE(STATUS_OBJECT_NAME_COLLISION, ERROR_ALREADY_EXISTS,
                "The object name already exists."),
    STATUS_CODE(STATUS_OBJECT_PATH_INVALID, ERROR_BAD_PATHNAME,
                "The object path component was not a directory object."),
    STATUS_CODE(STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND, "The path does not exist."),
    STATUS_CODE(STATUS_OBJECT_PATH_SYNTAX_BAD, ERROR_BAD_PATHNAME,
                "The object path syntax is invalid."),
    STATUS_CODE(STATUS_SHARING_VIOLATION, ERROR_SHARING_VIOLATION,
                "A file cannot be opened because the share access flags are incompatible."),
    STATUS_CODE(STATUS_EA_TOO_LARGE, ERROR_EA_LIST_INCONSISTENT,
                "The extended attributes (EAs) are too large for the buffer."),
    STATUS_CODE(STATUS_NONEXISTENT_EA_ENTRY, ERROR_FILE_CORRUPT,
                "The specified extended attribute (EA) does not exist."),
    STATUS_CODE(STATUS_NO_EAS_ON_FILE, ERROR_FILE_CORRUPT,
                "The file has no extended attributes (EAs)."),
    STATUS_CODE(STATUS_EA_CORRUPT_ERROR, ERROR_FILE_CORRUPT,
                "The extended attributes (EAs) of the file are corrupt."),
    STATUS_CODE(STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED,
                "A file that is pending deletion cannot be opened."),
    STATUS_CODE(STATUS_REVISION_MISMATCH, ERROR_REVISION_MISMATCH,
                "The revision level is not recognized."),
    STATUS_CODE(STATUS_PRIVILEGE_NOT_HELD, ERROR_PRIVILEGE_NOT_HELD,
                "A required privilege is not held by the client."),
    STATUS_CODE(STATUS_PROCEDURE_NOT_FOUND, ERROR_PROC_NOT_FOUND,
                "The specified procedure could not be found."),
    STATUS_CODE(STATUS_DISK_FULL, ERROR_DISK_FULL, "There is not enough space on the disk."),
    STATUS_CODE(STATUS_INTEGER_OVERFLOW, ERROR_ARITHMETIC_OVERFLOW,
                "An integer operation overflowed."),
    STATUS_CODE(STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES,
                "Insufficient system resources exist to complete the API."),
    STATUS_CODE(STATUS_FILE_IS_A_DIRECTORY, ERROR_ACCESS_DENIED,
                "The file that was specified is a directory."),
    STATUS_CODE(STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED, "The request is not supported."),
    STATUS_CODE(STATUS_INTERNAL_ERROR, ERROR_INTERNAL_ERROR, "An internal error occurred."),
    STATUS_CODE(STATUS_DIRECTORY_NOT_EMPTY, ERROR_DIR_NOT_EMPTY, "The directory is not empty."),
    STATUS_CODE(STATUS_FILE_CORRUPT_ERROR, ERROR_FILE_CORRUPT,
                "The file or directory is corrupt and unreadable."),
    STATUS_CODE(STATUS_NOT_A_DIRECTORY, ERROR_DIRECTORY,
                "A requested opened file is not a directory."),
    STATUS_CODE(STATUS_CANCELLED, ERROR_OPERATION_ABORTED, "The I/O request was canceled."),
    STATUS_CODE(STATUS_CANNOT_DELETE, ERROR_ACCESS_DENIED,
                "An attempt has been made to remove a file or directory that cannot be deleted."),
    STATUS_CODE(STATUS_FILE_CLOSED, ERROR_INVALID_HANDLE,
                "An I/O request was made on a closed file."),
    STATUS_CODE(STATUS_DLL_NOT_FOUND, ERROR_MOD_NOT_FOUND,
                "The code execution cannot proceed because a required library was not found."),
    STATUS_CODE(STATUS_DLL_INIT_FAILED, ERROR_DLL_INIT_FAILED,
                "A dynamic link library (DLL) initialization routine failed."),
    STATUS_CODE(STATUS_ILLEGAL_CHARACTER, ERROR_ILLEGAL_CHARACTER,
                "An illegal character was found in the text."),
    STATUS_CODE(STATUS_UNDEFINED_CHARACTER, ERROR_UNDEFINED_CHARACTER,
                "The character is not defined in the character set."),
    STATUS_CODE(STATUS_NOT_FOUND, ERROR_NOT_FOUND, "The object was not found."),
    STATUS_CODE(STATUS_NO_MORE_MATCHES, ERROR_NO_MORE_MATCHES, "There are no more matches."),
    STATUS_CODE(STATUS_NOT_A_REPARSE_POINT, ERROR_NOT_A_REPARSE_POINT,
                "The file or directory is not a reparse point."),
    STATUS_CODE(STATUS_STACK_BUFFER_OVERRUN, ERROR_MR_MID_NOT_FOUND,
                "A buffer overrun was detected in this application."),
    STATUS_CODE(STATUS_IMPLEMENTATION_LIMIT, ERROR_IMPLEMENTATION_LIMIT,
                "An implementation limit was reached."),
    STATUS_CODE(STATUS_FAIL_FAST_EXCEPTION, ERROR_FAIL_FAST_EXCEPTION,
                "A fail fast exception occurred."),
    STATUS_CODE(STATUS_FILE_TOO_LARGE, ERROR_FILE_TOO_LARGE,
                "The specified file is too large."),
    STATUS_CODE(STATUS_XML_PARSE_ERROR, ERROR_XML_PARSE_ERROR, "The XML text could not be parsed."),
};

#undef WIN32_CODE
#undef WIN32_CODE_AS
#undef RESULT_CODE
#undef RESULT_CODE_AS
#undef STATUS_CODE

// Selects the severity bit, the facility and the bits between them, which together decide whether
// an HRESULT wraps a Win32 error.
constexpr uint32_t kWin32ResultMask = 0xFFFF0000u;
// The upper half that HRESULT_FROM_WIN32 gives a non-zero error: the failure bit and facility 7,
// shifted into place, make 0x80070000.
constexpr uint32_t kWin32ResultBits = 0x80000000u | (FACILITY_WIN32 << 16);
// The lower half, where the wrapped error number sits. It is the exact complement of
// kWin32ResultMask, so the two parts of an HRESULT neither overlap nor leave a bit out.
constexpr uint32_t kWin32ErrorMask = 0x0000FFFFu;

// Lets the three text look-ups pass the result of a search straight on: an unknown code stays null
// instead of being dereferenced. No substitute text is made up here, so the caller has to supply
// its own wording for null. Each row has a literal text, so null means just that the code was not
// found.
const char* TextOf(const Code* code) { return code == nullptr ? nullptr : code->text; }

}  // namespace

// The span takes its length from the array, so a new row shows up here without a count to keep in
// step. It views constant data that lives as long as the module; the caller owns nothing and may
// keep pointers to the entries for that time.
std::span<const Code> All() { return kCodes; }

// The family is part of the key because the number alone is ambiguous: 259 is ERROR_NO_MORE_ITEMS
// among the Win32 errors and STATUS_PENDING (0x103) among the statuses, and both are in the table.
// The search is a plain walk from the front, so it does not depend on the rows being sorted; if a
// family held a value twice, the first row would win. The table is a compile-time constant, so a
// look-up also works while static initialisers are still running.
const Code* Find(Family family, uint32_t value) {
  // Has to bind by reference: the address of the entry is returned, and with a copy it would point
  // at a loop variable that is gone after the return.
  for (const Code& code : kCodes) {
    if (code.family == family && code.value == value) return &code;
  }
  // An unlisted code is an ordinary outcome, not an error; callers that need more than the text
  // must check for null before reading the entry.
  return nullptr;
}

// Sorts an HRESULT into one of two families and leaves the search to Find. The status family is
// not consulted, so an HRESULT that wraps an NTSTATUS gives null unless it has a row of its own
// among the HRESULTs. Other success codes are treated the same way: S_FALSE (1) is looked up as an
// HRESULT, has no row and gives null.
const Code* FindResult(HRESULT hr) {
  // Goes to unsigned before any masking, so that failures, negative as HRESULT, compare by their
  // bits with the unsigned masks and with the table, whose values were cast the same way.
  const uint32_t value = static_cast<uint32_t>(hr);
  // Needs a case of its own: zero lacks the failure bit and the facility, so it would fail the
  // test below and be sought among the HRESULTs, which have no row for it.
  if (hr == S_OK) return Find(Family::kWin32, ERROR_SUCCESS);
  // For 0x80070020 the upper half is 0x80070000, which matches, and the lower half 0x20 is 32,
  // found as ERROR_SHARING_VIOLATION. The whole upper half must agree: 0x00070020 has the facility
  // but not the failure bit and is not unwrapped.
  if ((value & kWin32ResultMask) == kWin32ResultBits) {
    return Find(Family::kWin32, value & kWin32ErrorMask);
  }
  // Searched with all 32 bits, since the rows of this family hold full HRESULTs. E_FAIL,
  // 0x80004005, comes here because its upper half is 0x8000, not 0x8007.
  return Find(Family::kResult, value);
}

// Takes the bare error number. An HRESULT passed here is not unwrapped: 5 gives "Access is
// denied.", while 0x80070005 finds no row and gives null.
const char* Win32Text(DWORD error) { return TextOf(Find(Family::kWin32, error)); }

// Since wrapped errors are resolved to their Win32 rows, 0x80070002 gives the same text, indeed
// the same pointer, as Win32Text(2).
const char* ResultText(HRESULT hr) { return TextOf(FindResult(hr)); }

// Failure statuses such as 0xC0000022 are negative as NTSTATUS, so the cast brings them to the
// unsigned form the table stores. STATUS_SUCCESS has no row and gives null, unlike S_OK and
// ERROR_SUCCESS in the other two look-ups.
const char* StatusText(NTSTATUS status) {
  return TextOf(Find(Family::kStatus, static_cast<uint32_t>(status)));
}

}  // namespace codes
