// gc with a point to stop at, for tests.
#pragma once

#include <functional>

#include "zarnfs/reader.h"

namespace zarnfs {

// CollectGarbage, calling `beforeFreeing` (when set) once it has read every
// image and lease and before it removes or releases anything.
HRESULT CollectGarbage(WideStringView imageFolder, GarbageReport* report, const std::function<void()>& beforeFreeing);

}  // namespace zarnfs
