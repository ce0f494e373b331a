// ZARNFS: the composite image store. Writes, commits, reads and mounts
// read-only file-system images.
//
// Paths are NUL-terminated UTF-16 texts. Directories and entry paths take names
// joined by '\' (or '/'); on Linux a directory that starts with '\' starts at
// the file-system root. Every operation returns an HRESULT: negative on
// failure. All calls for one image come from one thread.
//
// A handle stays good until its close, and an image's stream handles until
// the image's close too. A handle closed already, one of the other kind, or
// a value that never was a handle is refused with
// HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE) by every call, the closes too.
#pragma once

#include <cstddef>
#include <cstdint>

// The three Windows types of this interface, declared as the system declares
// them, so that the header needs nothing else and may come before or after
// <windows.h> (GUID_DEFINED is the system's own guard).
#if defined(_WIN32)
#include <guiddef.h>
typedef long HRESULT;
typedef wchar_t WCHAR;
#else
typedef int32_t HRESULT;
typedef char16_t WCHAR;
#ifndef GUID_DEFINED
#define GUID_DEFINED
typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
#endif
#endif

// ZARNFS_STATIC: the program links the store's code itself (its tests).
#if defined(_WIN32)
#if defined(ZARNFS_BUILDING)
#define ZARNFS_API __declspec(dllexport)
#elif defined(ZARNFS_STATIC)
#define ZARNFS_API
#else
#define ZARNFS_API __declspec(dllimport)
#endif
#else
#define ZARNFS_API __attribute__((visibility("default")))
#endif

typedef void* ZarnImageHandle;
typedef void* ZarnStreamHandle;

// The folder beside the images of a directory that holds their data files.
#define ZARNFS_DATA_FOLDER "zarnfs.data"

// The record handed to ZarnCreateFile for each entry: 96 bytes, every field at
// its natural alignment, gaps zero. The store copies what the three buffers
// hold before ZarnCreateFile returns; the caller keeps ownership of them.
struct ZarnFileMetadata {
  uint32_t Attributes;  // FILE_ATTRIBUTE_* bits
  uint32_t Reserved0;
  int64_t FileSize;  // bytes of the unnamed data stream; 0 for a directory
  int64_t CreationTime;  // FILETIME values: 100 ns since 1601-01-01 UTC
  int64_t LastWriteTime;
  int64_t ChangeTime;
  int64_t LastAccessTime;
  void* SecurityDescriptor;  // self-relative
  uint32_t SecurityDescriptorSize;
  uint32_t Reserved1;
  void* ReparseData;  // whole reparse buffer with its 8-byte header, or null
  uint32_t ReparseDataSize;
  uint32_t Reserved2;
  void* EaBuffer;  // FILE_FULL_EA_INFORMATION chain, or null
  uint32_t EaBufferSize;
  uint32_t Reserved3;
};
static_assert(offsetof(ZarnFileMetadata, Attributes) == 0);
static_assert(offsetof(ZarnFileMetadata, FileSize) == 8);
static_assert(offsetof(ZarnFileMetadata, CreationTime) == 16);
static_assert(offsetof(ZarnFileMetadata, LastWriteTime) == 24);
static_assert(offsetof(ZarnFileMetadata, ChangeTime) == 32);
static_assert(offsetof(ZarnFileMetadata, LastAccessTime) == 40);
static_assert(offsetof(ZarnFileMetadata, SecurityDescriptor) == 48);
static_assert(offsetof(ZarnFileMetadata, SecurityDescriptorSize) == 56);
static_assert(offsetof(ZarnFileMetadata, ReparseData) == 64);
static_assert(offsetof(ZarnFileMetadata, ReparseDataSize) == 72);
static_assert(offsetof(ZarnFileMetadata, EaBuffer) == 80);
static_assert(offsetof(ZarnFileMetadata, EaBufferSize) == 88);
static_assert(sizeof(ZarnFileMetadata) == 96);

extern "C" {

// Starts a new image to be stored as `newName` in `directory`. With
// `existingName` (may be null) the new image begins with that image's whole
// content; `existingName` may equal `newName`. The name `newName` is held from
// here until the commit or the close: another ZarnCreateImage of it, from any
// thread or process, waits until then and reads its base as committed; one
// without a base that finds an image committed under the name while it waited
// (or since it was called) begins with that image, since its caller looked
// before the image was there. So a thread must commit or close one image
// before it starts another of the same name. The image options in force
// (ZarnSetImageOption) are taken here, for the whole life of the image; a
// fresh image (ZARN_OPTION_FRESH_IMAGE) begins empty whatever is committed.
ZARNFS_API HRESULT ZarnCreateImage(const WCHAR* directory, const WCHAR* existingName,
                                   const WCHAR* newName, ZarnImageHandle* image);

// Creates the entry at `path` (empty: the image's root) and hands out the
// stream that takes its unnamed data.
ZARNFS_API HRESULT ZarnCreateFile(ZarnImageHandle image, const WCHAR* path,
                                  const ZarnFileMetadata* metadata, ZarnStreamHandle* stream);

// Appends 1 to 65,536 bytes to the stream.
ZARNFS_API HRESULT ZarnWriteStream(ZarnStreamHandle stream, const void* buffer, uint32_t byteCount);

// Releases the stream handle.
ZARNFS_API HRESULT ZarnCloseStream(ZarnStreamHandle stream);

// Creates the named stream "path:name" of an existing entry.
ZARNFS_API HRESULT ZarnCreateAlternateStream(ZarnImageHandle image, const WCHAR* pathAndName,
                                             int64_t streamSize, ZarnStreamHandle* stream);

// Keeps the Linux metadata of the entry at `path` (created by this build,
// no stream open) in the place an image reserves for it: the whole st_mode,
// owner, group, device number and every extended attribute as Linux gave
// them, laid out as FORMAT.md says ("Linux metadata"), at most
// ZARNFS_MAX_LINUX_METADATA bytes. The store copies the bytes. A second call
// for the entry replaces what the first one gave; size 0 drops it. An
// entry captured from a plain Linux file gets this call; others do not.
#define ZARNFS_MAX_LINUX_METADATA (16u << 20)
ZARNFS_API HRESULT ZarnSetLinuxMetadata(ZarnImageHandle image, const WCHAR* path, const void* metadata,
                                        uint32_t size);

// Makes `linkPath` another name of the entry at `existingPath`.
ZARNFS_API HRESULT ZarnCreateHardLink(ZarnImageHandle image, const WCHAR* linkPath,
                                      const WCHAR* existingPath);

// Stores the image under its new name, atomically and durably.
ZARNFS_API HRESULT ZarnCommitImage(ZarnImageHandle image);

// Releases the handle, and those of its streams; an image not committed
// leaves nothing behind.
ZARNFS_API HRESULT ZarnCloseImage(ZarnImageHandle image);

// Options of the images the process starts from now on, set by the host
// before a build: the calls above take none, and a host may ask for more
// than they offer. Each is taken by ZarnCreateImage, so a change does not
// reach an image being written. ZarnSetImageOption answers
// E_INVALIDARG for an option it does not know or a value the option does not
// take.
enum ZarnImageOption : uint32_t {
  // 1: every image starts empty, `existingName` or not: it holds only what
  // is written into it, is stored under `newName` over the image there at
  // commit (as an extension is), and shares the data files of its directory
  // as any build does. 0, the default: an existing image's content is taken.
  ZARN_OPTION_FRESH_IMAGE = 1,
  // How hard the data of an image is compressed: 0 stores every byte as it
  // is; 1 to 22 are zstd's levels (1 the fastest, 22 the smallest). Until a
  // host sets it, the store reads the environment variable
  // ZARNFS_COMPRESSION when an image starts: "none", "fast", "default",
  // "best" or a level 0 to 22 (anything else, or no variable: "default"),
  // so a host chooses without code. The level changes only how many bytes
  // an image takes: images of every level read alike and share chunks. The
  // store compresses on threads of its own, one per core up to 8, or as many as
  // ZARNFS_THREADS says (1 to 64); the image is the same bytes whatever
  // their number. ZARN_COMPRESSION_UNSET gives the choice back to the
  // environment.
  ZARN_OPTION_COMPRESSION_LEVEL = 2,
};
#define ZARN_COMPRESSION_UNSET 0xFFFFFFFFu
ZARNFS_API HRESULT ZarnSetImageOption(uint32_t option, uint64_t value);
// The level of ZARN_OPTION_COMPRESSION_LEVEL that `text` names ("none",
// "fast", "default", "best" or a level 0 to 22), as ZARNFS_COMPRESSION reads
// it; E_INVALIDARG for anything else.
ZARNFS_API HRESULT ZarnCompressionLevelFromText(const char* text, uint32_t* level);

// Mounts `directory\fileName` read-only as the volume `volumeId`. `flags` is 0.
ZARNFS_API HRESULT ZarnMountImage(const WCHAR* directory, const WCHAR* fileName, uint32_t flags,
                                  const GUID* volumeId);

ZARNFS_API HRESULT ZarnDismountImage(const GUID* volumeId);

}  // extern "C"
