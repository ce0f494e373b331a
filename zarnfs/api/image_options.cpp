#include "zarnfs/api/image_options.h"

#include <atomic>

#include "zarnfs/format/errors.h"
#include "zarnfs/zarnfs.h"

namespace zarnfs {
namespace {

// Set by the host before a build, read when one starts: an atomic per option
// keeps each one well-defined if a host sets it from another thread.
std::atomic<bool> g_freshImage{false};

}  // namespace

ImageOptions CurrentImageOptions() {
  ImageOptions options;
  options.freshImage = g_freshImage.load();
  return options;
}

}  // namespace zarnfs

extern "C" HRESULT ZarnSetImageOption(uint32_t option, uint64_t value) {
  switch (option) {
    case ZARN_OPTION_FRESH_IMAGE:
      if (value > 1) return zarnfs::kInvalidParameter;
      zarnfs::g_freshImage.store(value == 1);
      return 0;
    default:
      return zarnfs::kInvalidParameter;
  }
}
