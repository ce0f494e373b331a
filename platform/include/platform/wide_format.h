// A bounded UTF-16 formatter with the Windows wide-format rules, used on both
// targets so that formatted texts are identical.
//
// Conversions: %d %i %u %x %X %o %c %C %s %S %p %%, with flags "-+ 0#", a width
// and a precision (digits or *), and the sizes h hh l ll w z j t I I32 I64.
// As in the Windows wide printf family: %s and %ls/%ws take a UTF-16 text,
// %hs and %S a narrow text (each byte widened to one unit); %c takes a UTF-16
// unit and %hc a narrow char; %p prints sixteen upper-case hex digits, no
// prefix. A null text prints "(null)". %n and unknown conversions are errors.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "platform/types.h"

namespace os {

// Writes at most `count` units into buffer. When the text is shorter than
// count it is terminated and its length is returned. When it has exactly
// count units they are written without a terminator and count is returned.
// When it is longer, the first count units are written without a terminator
// and -1 is returned. A format error also gives -1; what was formatted before
// it stays written, terminated when it is shorter than count.
int FormatWideV(WCHAR* buffer, size_t count, const WCHAR* format, va_list arguments);
int FormatWide(WCHAR* buffer, size_t count, const WCHAR* format, ...);

}  // namespace os
