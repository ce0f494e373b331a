// Fuzzes the reader: open, walk, read everything, verify; once as the input
// is and once with its checksums made right.
#include "fuzz_input.h"
#include "image_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool seal : {false, true}) {
    const auto dir = zarnfs_fuzz::LayOut(data, size, seal);
    std::unique_ptr<zarnfs::ImageReader> reader;
    if (SUCCEEDED(zarnfs::ImageReader::Open(zarnfs_fuzz::Wide(dir), WIDE("img"), &reader))) {
      zarnfs_fuzz::WalkImage(*reader);
    }
  }
  return 0;
}
