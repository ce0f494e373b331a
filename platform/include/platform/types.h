// Windows types, constants and codes used by the project.
//
// On Windows this is the toolchain's own headers. On Linux the same names are
// declared here with the Windows sizes and layouts (LONG and ULONG are 32-bit,
// WCHAR is a UTF-16 code unit), so that code written against the Windows
// interfaces compiles unchanged on both targets.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_NO_STATUS
#include <windows.h>
#undef WIN32_NO_STATUS
#include <ntstatus.h>
#include <winternl.h>
#include <aclapi.h>
#include <pathcch.h>

#else  // Linux

#define WINAPI
#define CALLBACK
#define NTAPI

typedef void VOID;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef char CHAR;
typedef unsigned char BYTE;
typedef unsigned char UCHAR;
// One byte wide, while BOOL below is four. The two are not interchangeable in a structure or
// behind an output pointer.
typedef uint8_t BOOLEAN;
typedef uint16_t WORD;
typedef uint16_t USHORT;
// Fixed-width because long is 64 bits on 64-bit Linux; spelling this as unsigned long would widen
// the structures below and break their Windows layout.
typedef uint32_t DWORD;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef uint32_t UINT32;
typedef int32_t LONG;
typedef int32_t INT;
typedef int32_t INT32;
// Any nonzero value means true, so test a result against zero rather than comparing it with TRUE.
typedef int BOOL;
typedef int64_t LONGLONG;
typedef int64_t INT64;
typedef uint64_t ULONGLONG;
typedef uint64_t UINT64;
typedef uint64_t DWORD64;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef size_t SIZE_T;
// Linux's wchar_t is normally 32 bits, so L"" literals do not fit here and u"" literals do. A
// character beyond U+FFFF takes two units.
typedef char16_t WCHAR;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef const CHAR* PCSTR;
typedef WCHAR* LPWSTR;
typedef WCHAR* PWSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* PCWSTR;
typedef DWORD* LPDWORD;
typedef DWORD* PDWORD;
typedef ULONG* PULONG;
typedef LONG* PLONG;
typedef LONG* LPLONG;
typedef BOOL* LPBOOL;
// Signed, because the top bit marks failure: SUCCEEDED and FAILED compare with zero, and so does
// NT_SUCCESS for NTSTATUS.
typedef int32_t HRESULT;
typedef int32_t NTSTATUS;

typedef void* HANDLE;
typedef HANDLE* PHANDLE;
// A pointer to a structure that is only declared, which keeps it a type of its own: it converts
// silently to HANDLE (void*), but the way back needs a cast.
typedef struct HINSTANCE__* HMODULE;
typedef HMODULE HINSTANCE;
typedef void* HLOCAL;
// The empty parameter list is a placeholder; cast the pointer to the routine's real signature
// before calling it.
typedef intptr_t(WINAPI* FARPROC)();

// Both views share eight bytes, low half first as on little-endian machines: QuadPart 0x100000002
// reads as LowPart 2, HighPart 1. HighPart is signed, so -1 reads as 0xFFFFFFFF and -1.
typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  };
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

// Two 32-bit halves, so it needs only 4-byte alignment; in WIN32_FIND_DATAW the first one lies at
// offset 4. Combine the halves by shifting instead of casting the address to a 64-bit pointer.
typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

#ifndef GUID_DEFINED  // the system's guard, which zarnfs/zarnfs.h uses too
#define GUID_DEFINED
// The first three fields are integers in host byte order, so on a little-endian machine Data1
// 0x01020304 lies in memory as 04 03 02 01, unlike its printed form.
typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
#endif
typedef const GUID* LPCGUID;

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct _OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  // A 64-bit file position split in two: 0x180000000 is Offset 0x80000000 and OffsetHigh 1.
  // Pointer overlays the same bytes, so writing it replaces the position.
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    PVOID Pointer;
  };
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

#define MAX_PATH 260

// The fields pack without padding: 44 bytes before the names, 520 for cFileName and 28 for the
// short name, 592 in all.
typedef struct _WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  // The high half comes first here, the reverse of FILETIME: the size is (high << 32) | low, with
  // high widened to 64 bits before the shift.
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

typedef enum _FILE_INFO_BY_HANDLE_CLASS {
  FileBasicInfo = 0,
} FILE_INFO_BY_HANDLE_CLASS;

// Four 8-byte times and a 4-byte mask make 36 bytes; 8-byte alignment pads that to 40, so the last
// four bytes carry no field.
typedef struct _FILE_BASIC_INFO {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  DWORD FileAttributes;
} FILE_BASIC_INFO, *PFILE_BASIC_INFO;

// Security
typedef void* PSECURITY_DESCRIPTOR;
typedef void* PSID;
// Declared without a body on Linux, so an ACL can be passed by pointer, but its size and fields
// are out of reach.
typedef struct _ACL ACL;
typedef ACL* PACL;
typedef DWORD SECURITY_INFORMATION;
typedef enum _SE_OBJECT_TYPE {
  SE_UNKNOWN_OBJECT_TYPE = 0,
  SE_FILE_OBJECT = 1,
} SE_OBJECT_TYPE;

// Native file information
typedef struct _IO_STATUS_BLOCK {
  // Status fills only the first four bytes of the union; with 64-bit pointers, reading Pointer
  // after Status was written also picks up four unrelated bytes.
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef enum _FILE_INFORMATION_CLASS {
  FileStreamInformation = 22,
} FILE_INFORMATION_CLASS;

// The name starts at 8, but sizeof is 12 because of EaName[1] and padding, so compute with
// offsetof. The value follows the name and its terminating zero, which EaNameLength leaves out: a
// 5-byte name with a 10-byte value takes 8 + 5 + 1 + 10 = 24 bytes.
typedef struct _FILE_FULL_EA_INFORMATION {
  ULONG NextEntryOffset;
  UCHAR Flags;
  UCHAR EaNameLength;
  USHORT EaValueLength;
  CHAR EaName[1];
} FILE_FULL_EA_INFORMATION, *PFILE_FULL_EA_INFORMATION;

// The name starts at 24, while sizeof is 32 through StreamName[1] and padding; a bounds check
// against sizeof would reject a short final entry. The name has no terminator: its length is
// StreamNameLength, in bytes.
typedef struct _FILE_STREAM_INFORMATION {
  ULONG NextEntryOffset;
  ULONG StreamNameLength;
  LARGE_INTEGER StreamSize;
  LARGE_INTEGER StreamAllocationSize;
  WCHAR StreamName[1];
} FILE_STREAM_INFORMATION, *PFILE_STREAM_INFORMATION;

// Exceptions and fail-fast
#define EXCEPTION_MAXIMUM_PARAMETERS 15
typedef struct _EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  // A link to a nested record; copying the structure copies this pointer, not the record behind
  // it.
  struct _EXCEPTION_RECORD* ExceptionRecord;
  PVOID ExceptionAddress;
  DWORD NumberParameters;
  ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
} EXCEPTION_RECORD, *PEXCEPTION_RECORD;
typedef struct _CONTEXT CONTEXT;  // opaque on Linux
typedef CONTEXT* PCONTEXT;

// Booleans and handles
#define TRUE 1
#define FALSE 0
// Not null: CreateFileW and FindFirstFileW fail with this value, whereas CreateMutexExW and
// OpenSemaphoreW fail with null, so the check must suit the call.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
// Every attribute bit is set in this value, so compare with it before testing a mask; otherwise a
// failed query looks like a directory.
#define INVALID_FILE_ATTRIBUTES (static_cast<DWORD>(0xFFFFFFFF))
#define INFINITE 0xFFFFFFFFu

// HRESULT helpers
#define S_OK (static_cast<HRESULT>(0))
// A success code: SUCCEEDED accepts it, and only a comparison with S_OK tells it apart.
#define S_FALSE (static_cast<HRESULT>(1))
#define E_NOTIMPL (static_cast<HRESULT>(0x80004001u))
#define E_FAIL (static_cast<HRESULT>(0x80004005u))
#define E_UNEXPECTED (static_cast<HRESULT>(0x8000FFFFu))
#define E_BOUNDS (static_cast<HRESULT>(0x8000000Bu))
#define E_INVALIDARG (static_cast<HRESULT>(0x80070057u))
// This wraps Win32 error 14, ERROR_OUTOFMEMORY; ERROR_NOT_ENOUGH_MEMORY (8) converts to 0x80070008
// instead and does not compare equal.
#define E_OUTOFMEMORY (static_cast<HRESULT>(0x8007000Eu))
#define E_ACCESSDENIED (static_cast<HRESULT>(0x80070005u))
#define E_HANDLE (static_cast<HRESULT>(0x80070006u))
#define FACILITY_WIN32 7
#define FACILITY_NT_BIT 0x10000000
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
// Warnings such as STATUS_BUFFER_OVERFLOW (0x80000005) are negative and count as failures, while
// STATUS_PENDING and STATUS_TIMEOUT are positive and pass.
#define NT_SUCCESS(status) (static_cast<NTSTATUS>(status) >= 0)
// Error 5 becomes 0x80070005. Zero stays S_OK, so a failure that left no last error turns into
// success. A value whose low 32 bits are already negative passes unchanged, so converting twice
// does no harm; other values keep only their low 16 bits.
inline HRESULT HRESULT_FROM_WIN32(unsigned long x) {
  return static_cast<HRESULT>(x) <= 0
             ? static_cast<HRESULT>(x)
             : static_cast<HRESULT>((x & 0x0000FFFF) | (FACILITY_WIN32 << 16) | 0x80000000u);
}

// Win32 error codes
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_BAD_FORMAT 11L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
// The normal end of a FindNextFileW listing; another code after a FALSE return means the listing
// broke off.
#define ERROR_NO_MORE_FILES 18L
#define ERROR_NOT_READY 21L
#define ERROR_BAD_LENGTH 24L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
// FindNextFileNameW ends its list of hard links with this code, not with ERROR_NO_MORE_FILES.
#define ERROR_HANDLE_EOF 38L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_DEV_NOT_EXIST 55L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BUFFER_OVERFLOW 111L
#define ERROR_DISK_FULL 112L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_BUSY 170L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_DIRECTORY 267L
#define ERROR_NOT_OWNER 288L
#define ERROR_TOO_MANY_POSTS 298L
#define ERROR_ARITHMETIC_OVERFLOW 534L
#define ERROR_NOACCESS 998L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_NOT_FOUND 1168L
#define ERROR_NO_SUCH_PRIVILEGE 1313L
#define ERROR_PRIVILEGE_NOT_HELD 1314L
#define ERROR_INVALID_SECURITY_DESCR 1338L
#define ERROR_FILE_CORRUPT 1392L
#define ERROR_DISK_CORRUPT 1393L
#define ERROR_CANT_ACCESS_FILE 1920L
#define ERROR_CANT_RESOLVE_FILENAME 1921L
#define ERROR_NOT_A_REPARSE_POINT 4390L
#define ERROR_INVALID_REPARSE_DATA 4392L

// NTSTATUS values
#define STATUS_SUCCESS (static_cast<NTSTATUS>(0x00000000))
// The same value as STATUS_SUCCESS, so the two cannot both be case labels in one switch.
#define STATUS_WAIT_0 (static_cast<NTSTATUS>(0x00000000))
#define STATUS_ABANDONED_WAIT_0 (static_cast<NTSTATUS>(0x00000080))
#define STATUS_TIMEOUT (static_cast<NTSTATUS>(0x00000102))
#define STATUS_PENDING (static_cast<NTSTATUS>(0x00000103))
// The buffer took only part of the data; a caller that wants the rest retries with a larger one.
#define STATUS_BUFFER_OVERFLOW (static_cast<NTSTATUS>(0x80000005u))
#define STATUS_NO_MORE_FILES (static_cast<NTSTATUS>(0x80000006u))
#define STATUS_NO_MORE_EAS (static_cast<NTSTATUS>(0x80000012u))
#define STATUS_UNSUCCESSFUL (static_cast<NTSTATUS>(0xC0000001u))
#define STATUS_NOT_IMPLEMENTED (static_cast<NTSTATUS>(0xC0000002u))
#define STATUS_INVALID_INFO_CLASS (static_cast<NTSTATUS>(0xC0000003u))
#define STATUS_INFO_LENGTH_MISMATCH (static_cast<NTSTATUS>(0xC0000004u))
#define STATUS_ACCESS_VIOLATION (static_cast<NTSTATUS>(0xC0000005u))
#define STATUS_INVALID_HANDLE (static_cast<NTSTATUS>(0xC0000008u))
#define STATUS_INVALID_PARAMETER (static_cast<NTSTATUS>(0xC000000Du))
#define STATUS_NO_SUCH_FILE (static_cast<NTSTATUS>(0xC000000Fu))
#define STATUS_END_OF_FILE (static_cast<NTSTATUS>(0xC0000011u))
#define STATUS_NO_MEMORY (static_cast<NTSTATUS>(0xC0000017u))
#define STATUS_ACCESS_DENIED (static_cast<NTSTATUS>(0xC0000022u))
#define STATUS_BUFFER_TOO_SMALL (static_cast<NTSTATUS>(0xC0000023u))
#define STATUS_OBJECT_NAME_INVALID (static_cast<NTSTATUS>(0xC0000033u))
#define STATUS_OBJECT_NAME_NOT_FOUND (static_cast<NTSTATUS>(0xC0000034u))
#define STATUS_OBJECT_NAME_COLLISION (static_cast<NTSTATUS>(0xC0000035u))
#define STATUS_OBJECT_PATH_NOT_FOUND (static_cast<NTSTATUS>(0xC000003Au))
#define STATUS_SHARING_VIOLATION (static_cast<NTSTATUS>(0xC0000043u))
#define STATUS_EA_TOO_LARGE (static_cast<NTSTATUS>(0xC0000050u))
#define STATUS_NONEXISTENT_EA_ENTRY (static_cast<NTSTATUS>(0xC0000051u))
#define STATUS_NO_EAS_ON_FILE (static_cast<NTSTATUS>(0xC0000052u))
#define STATUS_EA_CORRUPT_ERROR (static_cast<NTSTATUS>(0xC0000053u))
#define STATUS_PRIVILEGE_NOT_HELD (static_cast<NTSTATUS>(0xC0000061u))
#define STATUS_INSUFFICIENT_RESOURCES (static_cast<NTSTATUS>(0xC000009Au))
#define STATUS_NOT_SUPPORTED (static_cast<NTSTATUS>(0xC00000BBu))
#define STATUS_INTERNAL_ERROR (static_cast<NTSTATUS>(0xC00000E5u))
#define STATUS_FILE_IS_A_DIRECTORY (static_cast<NTSTATUS>(0xC00000BAu))
#define STATUS_NOT_FOUND (static_cast<NTSTATUS>(0xC0000225u))
#define STATUS_NOT_A_REPARSE_POINT (static_cast<NTSTATUS>(0xC0000275u))
#define STATUS_STACK_BUFFER_OVERRUN (static_cast<NTSTATUS>(0xC0000409u))
#define STATUS_FAIL_FAST_EXCEPTION (static_cast<NTSTATUS>(0xC0000602u))

// File attributes
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_DEVICE 0x00000040
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100
#define FILE_ATTRIBUTE_SPARSE_FILE 0x00000200
// Can be set together with the directory bit, so a tree walk has to test it before descending or
// it may follow a link.
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400
#define FILE_ATTRIBUTE_COMPRESSED 0x00000800
#define FILE_ATTRIBUTE_OFFLINE 0x00001000
#define FILE_ATTRIBUTE_NOT_CONTENT_INDEXED 0x00002000
#define FILE_ATTRIBUTE_ENCRYPTED 0x00004000

// Access, sharing, disposition and flags
#define DELETE 0x00010000
#define READ_CONTROL 0x00020000
#define SYNCHRONIZE 0x00100000
#define ACCESS_SYSTEM_SECURITY 0x01000000
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000
// Opens the link itself; without it the open normally follows the link, and a reparse query would
// reach the target.
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000

// Reparse points
#define FSCTL_GET_REPARSE_POINT 0x000900A8
#define MAXIMUM_REPARSE_DATA_BUFFER_SIZE (16 * 1024)
#define IO_REPARSE_TAG_MOUNT_POINT 0xA0000003u
#define IO_REPARSE_TAG_SYMLINK 0xA000000Cu
#define SYMLINK_FLAG_RELATIVE 0x00000001

// Security information
#define OWNER_SECURITY_INFORMATION 0x00000001
#define GROUP_SECURITY_INFORMATION 0x00000002
#define DACL_SECURITY_INFORMATION 0x00000004
#define SACL_SECURITY_INFORMATION 0x00000008
#define LABEL_SECURITY_INFORMATION 0x00000010
#define PROCESS_TRUST_LABEL_SECURITY_INFORMATION 0x00000080

// Debugging and messages
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF
#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
// The sublanguage sits above the ten low bits: MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT) is 1 <<
// 10, or 0x400.
#define MAKELANGID(p, s) ((static_cast<WORD>(s) << 10) | static_cast<WORD>(p))
#define FAST_FAIL_FATAL_APP_EXIT 7
#define FAIL_FAST_GENERATE_EXCEPTION_ADDRESS 0x1
#define FAIL_FAST_NO_HARD_ERROR_DLG 0x2

// Heap
#define HEAP_ZERO_MEMORY 0x00000008

// Synchronisation
#define WAIT_OBJECT_0 0x00000000u
// The wait did obtain the mutex, whose previous owner ended without releasing it: the caller must
// still release it and should doubt the data it guards.
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define CREATE_MUTEX_INITIAL_OWNER 0x00000001
#define MUTEX_ALL_ACCESS 0x001F0001
#define MUTEX_MODIFY_STATE 0x00000001
#define SEMAPHORE_ALL_ACCESS 0x001F0003
#define SEMAPHORE_MODIFY_STATE 0x00000002

// Modules
#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002
// The name argument is then an address inside the module, cast to LPCWSTR, not a string.
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

#endif  // _WIN32

// Codes and layouts that the Windows toolchain headers may lack.
#ifndef ERROR_NOT_A_REPARSE_POINT
#define ERROR_NOT_A_REPARSE_POINT 4390L
#endif
#ifndef STATUS_FAIL_FAST_EXCEPTION
// The Linux branch has already defined this name, so the fallback can apply only on Windows; keep
// both values equal.
#define STATUS_FAIL_FAST_EXCEPTION (static_cast<NTSTATUS>(0xC0000602u))
#endif
#ifndef FAST_FAIL_FATAL_APP_EXIT
#define FAST_FAIL_FATAL_APP_EXIT 7
#endif
#ifndef PROCESS_TRUST_LABEL_SECURITY_INFORMATION
#define PROCESS_TRUST_LABEL_SECURITY_INFORMATION 0x00000080
#endif
#ifndef IO_REPARSE_TAG_SYMLINK
#define IO_REPARSE_TAG_SYMLINK 0xA000000Cu
#endif
#ifndef FSCTL_GET_REPARSE_POINT
#define FSCTL_GET_REPARSE_POINT 0x000900A8
#endif
#ifndef IO_REPARSE_TAG_MOUNT_POINT
#define IO_REPARSE_TAG_MOUNT_POINT 0xA0000003u
#endif

static_assert(sizeof(WCHAR) == 2, "WCHAR is a UTF-16 code unit");
// Checked on both targets, since layouts and error conversions rest on these widths.
static_assert(sizeof(LONG) == 4 && sizeof(ULONG) == 4 && sizeof(DWORD) == 4, "Windows widths");
static_assert(sizeof(FILE_BASIC_INFO) == 40, "FILE_BASIC_INFO is 40 bytes");
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");
