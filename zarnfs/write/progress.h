// The process-wide progress callback of ZarnSetProgressCallback.
#pragma once

#include "zarnfs/reader.h"

namespace zarnfs {

struct ProgressSink {
  ZarnProgressCallback callback = nullptr;
  void* context = nullptr;
};

ProgressSink CurrentProgress();

}  // namespace zarnfs
