// Fuzzes the base-image path of ZarnCreateImage (harnesses.h: ExtendInput).
#include "harnesses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!zarnfs_fuzz::ExtendInput(data, size)) __builtin_trap();
  return 0;
}
