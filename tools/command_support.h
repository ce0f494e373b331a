// What the store's commands share: user paths in the store's form, failure
// lines, and the texts of times, attributes and sizes.
#pragma once

#include <memory>
#include <string>

#include "platform/wide.h"
#include "zarnfs/reader.h"

namespace pelorin::tools {

// The failure of a path the store cannot hold or the user cannot have meant.
inline constexpr HRESULT kInvalidName = HRESULT_FROM_WIN32(ERROR_INVALID_NAME);

// A path as the user typed it (relative to the current directory), made
// absolute in the store's form: on Linux names joined by '\' from a leading '\'.
bool ToStorePath(const std::string& userPath, WideString* out);

// Prints "pelorin: WHAT: 0xXXXXXXXX TEXT" on stderr and ends the command with
// exit code 1.
[[noreturn]] void Fail(const std::string& what, HRESULT hr);

// Opens the image named by a user path, or fails the command.
std::unique_ptr<zarnfs::ImageReader> OpenImageOrFail(const std::string& userPath);

std::string Narrow(WideStringView text);
// "2024-05-01 13:45:10" (UTC) of a FILETIME value.
std::string FormatFileTime(int64_t fileTime);
// "darhsl"-style letters of the attribute bits, '-' where unset.
std::string FormatAttributes(uint32_t attributes);

}  // namespace pelorin::tools
