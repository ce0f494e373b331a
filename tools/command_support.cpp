/*
 * Converts between what the user types or sees and what the image store uses, and ends commands
 * that fail. Paths go through ResolvedPath and ToStorePath before an image is opened. The Fail
 * functions print one line on stderr and throw CLI::RuntimeError instead of exiting, so
 * destructors still run on the way out of the command. The remaining functions turn names, counts,
 * times and attribute bits into text, with control characters replaced where a terminal would act
 * on them.
 */
#include "tools/command_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <CLI/CLI.hpp>

#include "platform/linux_names.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace pelorin::tools {

// weakly_canonical resolves the part of the path that exists and normalizes the rest, so a file
// still to be created is accepted. If that fails, the path is only made absolute and its links
// stay unresolved. Trailing separators are dropped, but a lone "/" stays.
bool ResolvedPath(const std::string& userPath, std::string* out) {
  namespace fs = std::filesystem;
  std::error_code error;
  // Links resolved: an image's data lies beside the image file itself, not
  // beside a link to it.
  fs::path resolved = fs::weakly_canonical(fs::path(userPath), error);
  if (error) {
    resolved = fs::absolute(fs::path(userPath), error).lexically_normal();
    if (error) return false;
  }
  *out = resolved.string();
  while (out->size() > 1 && (out->back() == '/' || out->back() == '\\')) out->pop_back();
  return true;
}

bool ToStorePath(const std::string& userPath, WideString* out) {
  std::string text;
  if (!ResolvedPath(userPath, &text)) return false;
#if defined(_WIN32)
  return os::Utf8ToWide(text, out);
#else
  // Each name as the platform layer captures Linux names, so that a path
  // holding ':', '?' or bytes that are not UTF-8 names the same file there.
  *out = os::WindowsPathFromLinux(text);
  return true;
#endif
}

void Fail(const std::string& what, HRESULT hr) {
  // Only a terminal gets the altered name; a redirected stderr receives the bytes as they are.
  const std::string shown = IsTerminal(stderr) ? ForTerminal(what) : what;
  std::fprintf(stderr, "pelorin: %s: 0x%08X %s\n", shown.c_str(), static_cast<unsigned>(hr),
               Narrow(zarnfs::DescribeResult(hr)).c_str());
  throw CLI::RuntimeError(kExitFailure);
}

void FailBecause(const std::string& what, const std::string& reason, HRESULT hr) {
  std::string line = what + ": " + reason;
  if (IsTerminal(stderr)) line = ForTerminal(line);
  // With the default S_OK there is no code to show, and the line ends after the reason.
  if (FAILED(hr)) {
    std::fprintf(stderr, "pelorin: %s (0x%08X %s)\n", line.c_str(), static_cast<unsigned>(hr),
                 Narrow(zarnfs::DescribeResult(hr)).c_str());
  } else {
    std::fprintf(stderr, "pelorin: %s\n", line.c_str());
  }
  throw CLI::RuntimeError(kExitFailure);
}

void FailImage(const std::string& what, const std::string& userPath, HRESULT hr) {
  std::error_code error;
  // "pelorin: d: is a directory, ...", "pelorin: create d: d is a directory, ...".
  const std::string subject = what == userPath ? "" : userPath + " ";
  // Opening a directory as a file fails with a code that says nothing of
  // why; the user gave a directory where an image file belongs.
  if (std::filesystem::is_directory(userPath, error)) {
    FailBecause(what, subject + "is a directory, not an image file");
  }
  if (hr == kNotAnImage) FailBecause(what, subject + "is not an image", hr);
  Fail(what, hr);
}

HRESULT OpenImage(const std::string& userPath, std::unique_ptr<zarnfs::ImageReader>* reader) {
  WideString path;
  // The reader is not called for a path that cannot be put in the store's form.
  if (!ToStorePath(userPath, &path)) return kInvalidName;
  return zarnfs::ImageReader::OpenPath(path, reader);
}

std::unique_ptr<zarnfs::ImageReader> OpenImageOrFail(const std::string& userPath) {
  std::unique_ptr<zarnfs::ImageReader> reader;
  const HRESULT hr = OpenImage(userPath, &reader);
  if (FAILED(hr)) FailImage(userPath, userPath, hr);
  return reader;
}

bool ShowsProgress() {
  if (!IsTerminal(stderr)) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != 0 && std::string_view(term) != "dumb";
}

std::string Counted(uint64_t count, const std::string& word, const std::string& plural) {
  // Counted(0, "file") is "0 files"; Counted(2, "entry", "entries") is "2 entries".
  const std::string& shown = count == 1 ? word : (plural.empty() ? word + "s" : plural);
  return std::to_string(count) + " " + shown;
}

std::string Narrow(WideStringView text) { return os::NarrowForDisplay(text); }

bool ImagePathFromUser(const std::string& text, WideString* out) {
#if defined(_WIN32)
  return os::Utf8ToWide(text, out);
#else
  out->clear();
  size_t start = 0;
  // The "<=" gives the text after a final separator its own round, even when it is empty, so "a/"
  // keeps its separator. For "a/b" the rounds start at 0 and 2, and the next start, 4, ends the
  // loop.
  while (start <= text.size()) {
    size_t end = text.find_first_of("/\\", start);
    if (end == std::string::npos) end = text.size();
    if (start > 0) out->push_back(WCHAR('\\'));
    *out += os::WindowsNameFromLinux(std::string_view(text).substr(start, end - start));
    start = end + 1;
  }
  return true;
#endif
}

bool IsTerminal(std::FILE* stream) {
#if defined(_WIN32)
  return _isatty(_fileno(stream)) != 0;
#else
  return isatty(fileno(stream)) != 0;
#endif
}

std::string ForTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const auto next = at + 1 < text.size() ? static_cast<unsigned char>(text[at + 1]) : 0;
    // A C1 character takes two bytes, and both are replaced by one '?': C2 9B becomes "?", while
    // C2 A9 passes unchanged. Newline and tab fall under the next test, so a name cannot break its
    // line.
    if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080..U+009F in UTF-8
      out.push_back('?');
      ++at;
    } else if (byte < 0x20 || byte == 0x7F) {
      out.push_back('?');
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
  return out;
}

std::string ShownName(WideStringView name) {
#if !defined(_WIN32)
  std::string linuxName;
  // A name with no Linux form falls through to the display conversion below.
  if (os::LinuxNameFromWindows(name, &linuxName)) return linuxName;
#endif
  return Narrow(name);
}

std::string FormatFileTime(int64_t fileTime) {
  constexpr int64_t kUnixEpoch = 116444736000000000ll;
  constexpr int64_t kTicksPerSecond = 10000000;
  int64_t seconds = (fileTime - kUnixEpoch) / kTicksPerSecond;
  // Division truncates toward zero, so times before 1970 need rounding down. One tick before the
  // epoch gives 0 with a remainder, then -1, and prints as 1969-12-31 23:59:59.
  if (fileTime < kUnixEpoch && (fileTime - kUnixEpoch) % kTicksPerSecond != 0) --seconds;
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Civil date of a day count since 1970-01-01 (proleptic Gregorian).
  days += 719468;
  // Days now count from 0000-03-01, and an era is 400 years, or 146097 days. For 1970-01-01 the
  // count is 719468: era 4, day of era 135080, year of era 369, day of year 306. The subtraction
  // rounds negative counts down.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, which puts the leap day at the end of the year. Day 306 gives mp
  // 10, so day 1 of month 1; January and February belong to the next calendar year, hence the 1
  // added to 369 + 1600 for 1970.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[40];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return text;
}

std::string FormatAttributes(uint32_t attributes) {
  struct Bit {
    uint32_t mask;
    char letter;
  };
  // The order here is the order of the columns: 0x21 prints as "-ar---". Other bits are not shown.
  static constexpr Bit kBits[] = {{0x10, 'd'}, {0x20, 'a'}, {0x01, 'r'},
                                  {0x02, 'h'}, {0x04, 's'}, {0x400, 'l'}};
  std::string out;
  for (const Bit& bit : kBits) out.push_back((attributes & bit.mask) != 0 ? bit.letter : '-');
  return out;
}

}  // namespace pelorin::tools
