// Reading UTF-8 text that comes from outside (names of an image).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pelorin::tools {

// The length of the well-formed UTF-8 sequence at `at` (its code point in
// `*codePoint`), or 0 where the bytes are none: overlong forms, surrogates
// and values past U+10FFFF are none.
size_t Utf8SequenceAt(std::string_view text, size_t at, uint32_t* codePoint);

}  // namespace pelorin::tools
