// Fuzzes the checked readers of the Windows layouts (layout_harness.h:
// ReadLayouts).
#include "layout_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  layout_fuzz::ReadLayouts(data, size);
  return 0;
}
