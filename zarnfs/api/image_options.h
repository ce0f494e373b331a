// The process-wide options of ZarnSetImageOption, as a new image takes them.
#pragma once

#include <cstdint>

namespace zarnfs {

struct ImageOptions {
  bool freshImage = false;  // ZARN_OPTION_FRESH_IMAGE
};

// The options in force now; ZarnCreateImage takes them once, so a change
// while an image is written does not reach it.
ImageOptions CurrentImageOptions();

}  // namespace zarnfs
