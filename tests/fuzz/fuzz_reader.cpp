// Fuzzes the reader (harnesses.h: ReadInput).
#include "harnesses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarnfs_fuzz::ReadInput(data, size);
  return 0;
}
