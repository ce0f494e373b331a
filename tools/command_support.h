// What the store's commands share: user paths in the store's form, failure
// lines, and the texts of times, attributes and sizes.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "platform/wide.h"
#include "zarnfs/reader.h"

namespace pelorin::tools {

// The failure of a path the store cannot hold or the user cannot have meant.
inline constexpr HRESULT kInvalidName = HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
// What the store answers for a file that is not an image.
inline constexpr HRESULT kNotAnImage = HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);

// The command's exit status: 0 when it did its work, 1 when it failed, 2 when
// it was called wrongly (the line then names the fault and the usage).
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// A path as the user typed it (relative to the current directory), made
// absolute, with its links resolved, in the store's form: on Linux names
// joined by '\' from a leading '\', each name in its Windows form
// (platform/linux_names.h), as names inside a tree are.
bool ToStorePath(const std::string& userPath, WideString* out);
// The same path in the system's own form ('/' between names on Linux).
bool ResolvedPath(const std::string& userPath, std::string* out);

// Prints "pelorin: WHAT: 0xXXXXXXXX TEXT" on stderr and ends the command with
// exit code 1.
[[noreturn]] void Fail(const std::string& what, HRESULT hr);
// Prints "pelorin: WHAT: REASON" on stderr, with " (0xXXXXXXXX TEXT)" when
// `hr` is a failure, and ends the command with exit code 1.
[[noreturn]] void FailBecause(const std::string& what, const std::string& reason, HRESULT hr = S_OK);
// The failure of opening `userPath` as an image in words for the cases a
// user meets: a directory, a file that is not an image; else as Fail.
[[noreturn]] void FailImage(const std::string& what, const std::string& userPath, HRESULT hr);

// Opens the image named by a user path.
HRESULT OpenImage(const std::string& userPath, std::unique_ptr<zarnfs::ImageReader>* reader);
// The same, or fails the command (FailImage).
std::unique_ptr<zarnfs::ImageReader> OpenImageOrFail(const std::string& userPath);

// Whether a status line of progress may be drawn on stderr: a terminal that
// takes its control sequences (TERM set and not "dumb").
bool ShowsProgress();

// "1 file", "2 files": `count` and the word, plural where it is not one
// (`plural` when the word does not just take an "s").
std::string Counted(uint64_t count, const std::string& word, const std::string& plural = "");

std::string Narrow(WideStringView text);

// A path inside an image as the user typed it ('/' or '\\' between names), in
// the image's form: on Linux each name as the platform layer captures Linux
// names (platform/linux_names.h), so every name of a captured tree but one
// holding '\\' can be typed as it was. False for text the image cannot name.
bool ImagePathFromUser(const std::string& text, WideString* out);
// Whether `stream` is a terminal.
bool IsTerminal(std::FILE* stream);
// `text` for a terminal: control characters (C0, DEL and C1, which a name
// from an image may hold) become '?', so that no name can drive the
// terminal, as ls shows them there.
std::string ForTerminal(std::string_view text);

// An image name as the user sees it: on Linux the Linux name it was captured
// from, byte for byte; on Windows its UTF-8.
std::string ShownName(WideStringView name);
// "2024-05-01 13:45:10" (UTC) of a FILETIME value.
std::string FormatFileTime(int64_t fileTime);
// "darhsl"-style letters of the attribute bits, '-' where unset.
std::string FormatAttributes(uint32_t attributes);

}  // namespace pelorin::tools
