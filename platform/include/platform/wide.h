// The project's wide string: UTF-16 code units on both targets.
//
// On Windows WCHAR is wchar_t and WideString is std::wstring, the type that
// hosts pass to the exports. On Linux wchar_t is 32-bit, so WCHAR is char16_t
// and WideString is std::u16string. WIDE("text") makes a literal of WCHAR.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

using WideString = std::basic_string<WCHAR>;
using WideStringView = std::basic_string_view<WCHAR>;

#if defined(_WIN32)
#define WIDE_CAT(s) L##s
#else
#define WIDE_CAT(s) u##s
#endif
#define WIDE(s) WIDE_CAT(s)

namespace os {

// UTF-8 to UTF-16 and back. Invalid input (a bad UTF-8 sequence, an unpaired
// surrogate) makes the call return false and leaves `out` unspecified.
bool Utf8ToWide(std::string_view in, WideString* out);
bool WideToUtf8(WideStringView in, std::string* out);

// Lossy forms for messages: invalid units become U+FFFD.
WideString WidenForDisplay(std::string_view in);
std::string NarrowForDisplay(WideStringView in);

// Length of a NUL-terminated wide text.
size_t WideLength(const WCHAR* text);

// The steps of the conversions, for callers that write into a fixed buffer.
// The most bytes one code point takes in UTF-8:
inline constexpr size_t kMaxUtf8Bytes = 4;

// The code point at in[*pos], which must be inside `in`; moves *pos past it.
// An unpaired surrogate gives U+FFFD and moves one unit.
char32_t NextCodePointForDisplay(WideStringView in, size_t* pos);

// Writes the UTF-8 form of a code point (at most U+10FFFF) to `out`, which has
// room for kMaxUtf8Bytes; returns the number of bytes written.
size_t EncodeUtf8(char32_t codePoint, char* out);

}  // namespace os
