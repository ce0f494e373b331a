// PELORIN: builds read-only ZARNFS images of directory trees, with all their
// Windows metadata, and mounts and dismounts such images.
//
// The library is PELORIN.DLL on 64-bit Windows and libpelorin.so on Linux;
// these three functions are all it exports. A host includes this header and
// links the library (CMake: find_package(pelorin) and pelorin::pelorin).
//
// Paths are passed as references to the standard library's wide string of
// UTF-16 code units (std::wstring on Windows, std::u16string on Linux), so
// host and library must share that type's layout: build the host with the
// same C++ standard library. The library never changes them.
//
// On Linux the paths arrive in the Windows form: names joined by '\', and an
// absolute path starts with '\' at the Linux root ("\home\ann\tree" for
// /home/ann/tree). A path without a leading '\' is relative to the current
// directory.
//
// Each function returns 0 on success, never another success code, and the
// HRESULT of the first failure otherwise. Each may be called from any thread;
// calls share nothing. A few failures leave as C++ exceptions, which the
// library never catches: a path that cannot be split (an empty image path
// among others), a failure to read an entry's extended attributes, and the
// standard library's allocation and length errors.
//
// On Linux this header declares HRESULT and GUID itself. Code that also sees
// the project's platform/types.h includes that first and defines
// PELORIN_PLATFORM_TYPES before including this header.
#ifndef PELORIN_H
#define PELORIN_H

#include <string>

#if defined(_WIN32)
#if !defined(PELORIN_PLATFORM_TYPES)
#include <windows.h>  // HRESULT, GUID
#endif
#if defined(PELORIN_BUILDING)
#define PELORIN_API  // exported through the module definition file
#else
#define PELORIN_API __declspec(dllimport)
#endif
using WideString = std::wstring;
#else
#include <cstdint>
#if !defined(PELORIN_PLATFORM_TYPES)
typedef int32_t HRESULT;
typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
#endif
#define PELORIN_API __attribute__((visibility("default")))
using WideString = std::u16string;
#endif

extern "C" {

// Builds an image of the tree at `sourceRoot` and stores it as the file
// `imageFilePath`. When that file exists, the new image starts with its
// content (the tree is added to it) and replaces it. `imageRoot` is the path
// inside the image under which the tree is placed; empty for the image's root.
// Enables the backup and security privileges in the process for good.
PELORIN_API HRESULT CreateAndAddToZARNFile(const WideString& imageFilePath,
                                           const WideString& sourceRoot,
                                           const WideString& imageRoot);

// Mounts the image file `imageFilePath` read-only as the volume `volumeId`,
// which the caller chooses.
PELORIN_API HRESULT MountZARN(const WideString& imageFilePath, const GUID* volumeId);

// Dismounts the volume that MountZARN mounted as `volumeId`.
PELORIN_API HRESULT UnmountZARN(const GUID* volumeId);

}  // extern "C"

#endif  // PELORIN_H
