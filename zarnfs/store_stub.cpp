// Placeholder until the store lands: every operation answers "not supported".
#include "zarnfs/zarnfs.h"

namespace {
// Win32 error 50, ERROR_NOT_SUPPORTED, as an HRESULT. The cast is needed because the value has its
// top bit set and HRESULT is signed.
constexpr HRESULT kNotSupported = static_cast<HRESULT>(0x80070032u);
}

extern "C" {
// Output handles are left untouched. These names match those in store_api.cpp, so a program links
// one or the other.
HRESULT ZarnCreateImage(const WCHAR*, const WCHAR*, const WCHAR*, ZarnImageHandle*) { return kNotSupported; }
HRESULT ZarnCreateFile(ZarnImageHandle, const WCHAR*, const ZarnFileMetadata*, ZarnStreamHandle*) { return kNotSupported; }
HRESULT ZarnWriteStream(ZarnStreamHandle, const void*, uint32_t) { return kNotSupported; }
void ZarnCloseStream(ZarnStreamHandle) {}
HRESULT ZarnCreateAlternateStream(ZarnImageHandle, const WCHAR*, int64_t, ZarnStreamHandle*) { return kNotSupported; }
HRESULT ZarnCreateHardLink(ZarnImageHandle, const WCHAR*, const WCHAR*) { return kNotSupported; }
HRESULT ZarnCommitImage(ZarnImageHandle) { return kNotSupported; }
void ZarnCloseImage(ZarnImageHandle) {}
}
