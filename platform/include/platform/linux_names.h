// Names between their Linux form (bytes, normally UTF-8) and their Windows
// form (UTF-16 units), one name at a time, the way WSL and Cygwin keep Linux
// names on NTFS, so that every Linux name has a Windows form and comes back
// from it byte for byte:
//
// - a character Windows forbids in a name (0x01-0x1F and \ : * ? " < > |)
//   becomes U+F000 plus its code (':' is U+F03A); so does a '.' or ' ' that
//   ends the name (U+F02E, U+F020);
// - a byte that is not part of valid UTF-8 becomes the lone surrogate
//   U+DC00 plus the byte (0x80-0xFF), as Python's surrogateescape does.
//
// A Linux name that already holds one of those private-use characters (in
// the middle of the name for '.' and ' ') comes back as the character it
// stands for: the one ambiguity, as in WSL.
#pragma once

#include <string>
#include <string_view>

#include "platform/wide.h"

namespace os {

// The Windows form of a Linux name; every name has one. "." and ".." stay.
WideString WindowsNameFromLinux(std::string_view name);

// The Linux form of a Windows name (or of a path: separators pass as they
// are). False when a unit has none: a lone surrogate that is not a carried
// byte (U+DC80-U+DCFF).
bool LinuxNameFromWindows(WideStringView name, std::string* out);

// A Linux path (a symbolic link's target) in Windows form: '/' becomes '\\'
// and each name its Windows form.
WideString WindowsPathFromLinux(std::string_view path);

// The Linux form of such a path: '\\' (or '/') becomes '/' and each name its
// Linux form. False as for LinuxNameFromWindows.
bool LinuxPathFromWindows(WideStringView path, std::string* out);

}  // namespace os
