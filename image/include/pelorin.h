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
// Which host can call it. The library is built with GCC and libstdc++ (on
// Windows the mingw-w64 x86_64-w64-mingw32-g++, with SEH exceptions), and
// both the string above and the exceptions below cross the call as that
// toolchain lays them out. A host is built with g++, or clang with libstdc++
// (on Windows for the x86_64-w64-mingw32 target), and with libstdc++'s C++11
// string, its default. MSVC and clang-cl lay out std::wstring another way and
// do not catch GCC's exceptions; libc++ and libstdc++'s older string
// (_GLIBCXX_USE_CXX11_ABI=0) have layouts of their own. Such a host would
// compile and then fail at run time (a wrong length read as a path, a crash,
// an exception it cannot catch), so this header stops its build with #error
// and a sentence saying what to use instead, ahead of anything else it
// includes.
//
// Loading on Windows. PELORIN.DLL imports ZARNFS.dll, the image store, which
// the loader looks for beside the host's executable, not beside PELORIN.DLL.
// A host that keeps the pair in a folder of its own loads PELORIN.DLL by full
// path with one of:
//   LoadLibraryExW(path, nullptr,
//                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)
//   LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)
// and finds the three functions with GetProcAddress (types: decltype of each
// below). A host that links the import library instead keeps both DLLs
// beside its executable. Each DLL carries its run-time inside and imports
// system DLLs only; it needs Windows 8 or later.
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

// The compiler's own macros need no header: these come before anything the
// host's compiler could fail on first.
#if defined(_MSC_VER) && !defined(__GNUC__)
#error "pelorin.h: MSVC and clang-cl cannot call PELORIN.DLL, whose functions take libstdc++'s std::wstring and raise GCC's exceptions; build the host with mingw-w64 g++ (x86_64-w64-mingw32-g++) or with clang for the x86_64-w64-mingw32 target and libstdc++."
#endif
#if defined(_WIN32) && !defined(_WIN64)
#error "pelorin.h: PELORIN.DLL is a 64-bit library; build the host for x86_64 (x86_64-w64-mingw32-g++)."
#endif
#if defined(_WIN32) && defined(__USING_SJLJ_EXCEPTIONS__)
#error "pelorin.h: PELORIN.DLL raises its exceptions through SEH unwinding, which a toolchain with setjmp/longjmp exceptions cannot catch; build the host with a mingw-w64 g++ that uses SEH exceptions (Debian's x86_64-w64-mingw32-g++)."
#endif

// Every standard header defines the macros that name its library and the
// string it selects; this one is the smallest.
#include <cstddef>

#if defined(_LIBCPP_VERSION)
#error "pelorin.h: the library's functions take libstdc++'s wide string, which libc++ lays out another way; build the host with libstdc++ (g++, or clang++ -stdlib=libstdc++)."
#elif !defined(__GLIBCXX__)
#error "pelorin.h: the library's functions take libstdc++'s wide string; build the host with libstdc++ (g++, or clang++ -stdlib=libstdc++)."
#elif !defined(_GLIBCXX_USE_CXX11_ABI) || _GLIBCXX_USE_CXX11_ABI == 0
#error "pelorin.h: the library's functions take libstdc++'s C++11 string, not the older one that _GLIBCXX_USE_CXX11_ABI=0 selects; build the host without -D_GLIBCXX_USE_CXX11_ABI=0."
#endif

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
