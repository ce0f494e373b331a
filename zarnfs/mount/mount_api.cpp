// Mounting: not supported until the mount server lands.
#include "zarnfs/zarnfs.h"

namespace {
constexpr HRESULT kNotSupported = static_cast<HRESULT>(0x80070032u);
}

extern "C" {
HRESULT ZarnMountImage(const WCHAR*, const WCHAR*, uint32_t, const GUID*) { return kNotSupported; }
HRESULT ZarnDismountImage(const GUID*) { return kNotSupported; }
}
