// `pelorin create`: builds an image of a tree through libpelorin's export.
#include "tools/cmd_create.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/seam.h"
#include "platform/wide.h"
#include "tools/command_support.h"
#include "tools/create_progress.h"
#include "tools/interrupt.h"
#include "zarnfs/reader.h"
#include "zarnfs/zarnfs.h"
// The platform headers above already declare HRESULT and GUID.
#define PELORIN_PLATFORM_TYPES
#include "pelorin.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <sys/xattr.h>
#include <unistd.h>
#endif

namespace pelorin::tools {
namespace {

struct CreateOptions {
  std::string image;
  std::string source;
  std::string imageRoot;
  bool fresh = false;
  bool quiet = false;
  bool verbose = false;
  std::string compression;  // empty: the store's own choice
};

// For the life of a build with --compression: the level the store takes
// for the images it starts.
class CompressionOption {
 public:
  explicit CompressionOption(const std::string& text) {
    uint32_t level = 0;
    set_ = !text.empty() && ZarnCompressionLevelFromText(text.c_str(), &level) >= 0;
    if (set_) ZarnSetImageOption(ZARN_OPTION_COMPRESSION_LEVEL, level);
  }
  ~CompressionOption() {
    if (set_) ZarnSetImageOption(ZARN_OPTION_COMPRESSION_LEVEL, ZARN_COMPRESSION_UNSET);
  }
  CompressionOption(const CompressionOption&) = delete;
  CompressionOption& operator=(const CompressionOption&) = delete;

 private:
  bool set_ = false;
};

// For the life of a build with --fresh: the store starts the image empty
// under IMAGE's name instead of taking the image there as its base. The
// build, its commit over the old image and the data files it shares are
// those of any build.
class FreshImageOption {
 public:
  explicit FreshImageOption(bool fresh) : fresh_(fresh) {
    if (fresh_) ZarnSetImageOption(ZARN_OPTION_FRESH_IMAGE, 1);
  }
  ~FreshImageOption() {
    if (fresh_) ZarnSetImageOption(ZARN_OPTION_FRESH_IMAGE, 0);
  }
  FreshImageOption(const FreshImageOption&) = delete;
  FreshImageOption& operator=(const FreshImageOption&) = delete;

 private:
  bool fresh_;
};

// --fresh replaces what IMAGE holds; a file there that is no image is
// someone's data, not an image to replace.
void CheckReplaceable(const CreateOptions& options) {
  std::error_code error;
  if (!std::filesystem::exists(options.image, error)) return;
  std::unique_ptr<zarnfs::ImageReader> old;
  const HRESULT hr = OpenImage(options.image, &old);
  // A damaged image may be replaced: that is one reason to build afresh.
  if (hr == kNotAnImage || std::filesystem::is_directory(options.image, error)) {
    FailImage("create " + options.image, options.image, hr);
  }
}

// A path inside the image as the user typed it ('/' or '\\' between names,
// empty names dropped), each name as ls and cat take it. False for "." and
// "..", which name nothing below the image's root.
bool ToImageRoot(const std::string& userPath, WideString* out) {
  std::string joined;
  for (size_t start = 0; start <= userPath.size();) {
    size_t end = userPath.find_first_of("/\\", start);
    if (end == std::string::npos) end = userPath.size();
    const std::string name = userPath.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    if (name == "." || name == "..") return false;
    if (!joined.empty()) joined.push_back('\\');
    joined += name;
  }
  return ImagePathFromUser(joined, out);
}

// The message with which the walk names the entry it failed on.
constexpr WideStringView kEntryMessage = WIDE("Msg:[WriteEntry Failed ");
constexpr WideStringView kLinkMessage = WIDE("Msg:[ZarnCreateHardLink Failed ");

// The entry writer's failure to keep an attribute of an entry, which names it.
constexpr WideStringView kAttributeMessage = WIDE("Msg:[ZarnSetLinuxMetadata failed for attribute ");

// The attribute a failure line names; false for a line that names none.
bool AttributeOfLine(WideStringView line, WideString* attribute) {
  const size_t at = line.find(kAttributeMessage);
  if (at == WideStringView::npos) return false;
  const WideStringView rest = line.substr(at + kAttributeMessage.size());
  const size_t end = rest.rfind(WCHAR(']'));
  if (end == WideStringView::npos) return false;
  *attribute = WideString(rest.substr(0, end));
  return true;
}

// The walk's failures to list a directory, which name none.
constexpr WideStringView kListingMessages[] = {WIDE("Msg:[FindFirstFile failed]"),
                                               WIDE("Msg:[FindNextFile failed]")};

bool IsListingLine(WideStringView line) {
  for (WideStringView message : kListingMessages) {
    if (line.find(message) != WideStringView::npos) return true;
  }
  return false;
}

// The entry a failure line names, as the walk gave it (a relative path, or
// the source root for the root); false for a line that names none.
bool EntryOfLine(WideStringView line, WideString* entry) {
  for (WideStringView message : {kEntryMessage, kLinkMessage}) {
    const size_t at = line.find(message);
    if (at == WideStringView::npos) continue;
    WideStringView rest = line.substr(at + message.size());
    const size_t end = message == kLinkMessage ? rest.find(WIDE(" to ")) : rest.rfind(WCHAR(']'));
    if (end == WideStringView::npos) continue;
    *entry = WideString(rest.substr(0, end));
    return true;
  }
  return false;
}

// The failure lines of a build: printed as they come with --verbose, and the
// first entry they name (the innermost of the chain) kept for the message.
class FailureLines {
 public:
  explicit FailureLines(bool verbose) : verbose_(verbose) {
#if !defined(_WIN32)
    os::SetDebugOutputSink(&Take, this);
#endif
  }
  ~FailureLines() {
#if !defined(_WIN32)
    os::SetDebugOutputSink(nullptr, nullptr);
#endif
  }
  FailureLines(const FailureLines&) = delete;
  FailureLines& operator=(const FailureLines&) = delete;

  // Empty when no line named an entry.
  const WideString& entry() const { return entry_; }
  // Empty when no line named an attribute of it.
  const WideString& attribute() const { return attribute_; }
  // Whether the chain began with a directory the walk could not list.
  bool listingFailed() const { return listingFailed_; }

 private:
  static void Take(const WCHAR* line, void* context) {
    auto* self = static_cast<FailureLines*>(context);
    const WideStringView text(line);
    if (!self->seen_) self->listingFailed_ = IsListingLine(text);
    self->seen_ = true;
    if (!self->named_) self->named_ = EntryOfLine(text, &self->entry_);
    if (self->attribute_.empty()) AttributeOfLine(text, &self->attribute_);
    if (!self->verbose_) return;
    std::string narrow = os::NarrowForDisplay(text);
    while (!narrow.empty() && (narrow.back() == '\n' || narrow.back() == '\r')) {
      narrow.pop_back();
    }
    std::fprintf(stderr, "%s\n", narrow.c_str());
  }

  bool verbose_;
  bool seen_ = false;
  bool listingFailed_ = false;
  bool named_ = false;
  WideString entry_;
  WideString attribute_;
};

// The walk names no directory it cannot list: the first one of the tree at
// `root` (the root itself included) that cannot be, entering directories as
// the walk does (never through a link), or "" when every one can.
std::string UnlistableDirectory(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<fs::path> pending{fs::path(root)};
  while (!pending.empty()) {
    const fs::path directory = std::move(pending.back());
    pending.pop_back();
    std::error_code error;
    fs::directory_iterator it(directory, error);
    while (!error && it != fs::directory_iterator()) {
      std::error_code ignored;
      if (it->symlink_status(ignored).type() == fs::file_type::directory) {
        pending.push_back(it->path());
      }
      it.increment(error);
    }
    if (error) return directory.string();
  }
  return {};
}

// The entry a build failed on in the user's terms: SOURCE and the entry's
// relative path in its Linux form (or as Windows writes it), or SOURCE itself.
std::string FailedEntryPath(const CreateOptions& options, const WideString& sourceRoot,
                            const WideString& entry) {
  if (entry == sourceRoot) return options.source;
#if defined(_WIN32)
  const char separator = '\\';
  const std::string relative = ShownName(entry);
#else
  const char separator = '/';
  std::string relative;
  for (size_t start = 0; start <= entry.size();) {
    size_t end = entry.find(WCHAR('\\'), start);
    if (end == WideString::npos) end = entry.size();
    if (start > 0) relative += separator;
    relative += ShownName(WideStringView(entry).substr(start, end - start));
    start = end + 1;
  }
#endif
  std::string path = options.source;
  if (!path.empty() && path.back() != '/' && path.back() != separator) path += separator;
  return path + relative;
}

// Ends the status line before a failure is printed.
void EndProgressLine(const std::unique_ptr<CreateProgress>& progress) {
  if (progress) std::fprintf(stderr, "\n");
}

#if !defined(_WIN32)
// The named streams of an ntfs-3g file come as user.* extended attributes,
// which carry at most 64 KiB: the one of `path` that is larger, as
// ":NAME (...)", or "". The kernel gives such a value's size as 64 KiB and
// answers E2BIG when it is read.
std::string OversizedStream(const std::string& path) {
  std::string value(64u << 10, '\0');
  const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
  if (size <= 0) return {};
  std::string names(static_cast<size_t>(size), '\0');
  const ssize_t got = ::llistxattr(path.c_str(), names.data(), names.size());
  for (size_t at = 0; got > 0 && at < static_cast<size_t>(got);) {
    const std::string name(names.c_str() + at);
    at += name.size() + 1;
    if (name.rfind("user.", 0) != 0) continue;
    if (::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size()) < 0 && errno == E2BIG) {
      return ":" + name.substr(5) + " (a named stream over the 64 KiB an extended attribute carries)";
    }
  }
  return {};
}
#endif

void RunCreate(const CreateOptions& options) {
  WideString imagePath;
  WideString sourceRoot;
  WideString imageRoot;
  if (!ToStorePath(options.image, &imagePath)) Fail(options.image, kInvalidName);
  if (!ToStorePath(options.source, &sourceRoot)) Fail(options.source, kInvalidName);
  if (!ToImageRoot(options.imageRoot, &imageRoot)) {
    Fail("create " + options.image + ": --image-root " + options.imageRoot, kInvalidName);
  }

  if (options.fresh) CheckReplaceable(options);
  // Ctrl-C and SIGTERM stop the build through the store's progress callback:
  // the build unwinds, and the image, not committed, leaves nothing behind.
  const InterruptScope interrupt;
  std::unique_ptr<CreateProgress> progress;
  if (!options.quiet && IsTerminal(stderr)) {
    progress = std::make_unique<CreateProgress>(CountTreeEntries(options.source));
  }
  const std::string what = "create " + options.image;
  if (InterruptScope::StopRequested()) EndInterrupted(what);
  if (progress) progress->Install();
  // In its place, handing each report on to it.
  StoppingProgress stopping(progress ? &CreateProgress::OnProgress : nullptr, progress.get());
  stopping.Install();
  HRESULT hr = S_OK;
  WideString failedEntry;
  WideString failedAttribute;
  bool listingFailed = false;
  {
    const FailureLines lines(options.verbose);
    const FreshImageOption fresh(options.fresh);
    const CompressionOption compression(options.compression);
    try {
      hr = CreateAndAddToZARNFile(imagePath, sourceRoot, imageRoot);
    } catch (const std::exception& e) {
      EndProgressLine(progress);
      std::fprintf(stderr, "pelorin: create: %s\n", e.what());
      throw CLI::RuntimeError(kExitFailure);
    }
    failedEntry = lines.entry();
    failedAttribute = lines.attribute();
    listingFailed = lines.listingFailed();
  }
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED) && InterruptScope::StopRequested()) {
    EndProgressLine(progress);
    EndInterrupted(what);
  }
  if (FAILED(hr)) {
    EndProgressLine(progress);
    std::string line = what;
    if (!failedEntry.empty()) {
      const std::string path = FailedEntryPath(options, sourceRoot, failedEntry);
      line += ": " + path;
      if (!failedAttribute.empty()) line += ": attribute " + Narrow(failedAttribute);
#if !defined(_WIN32)
      if (hr == HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE)) line += OversizedStream(path);
#endif
    } else if (listingFailed) {
      const std::string directory = UnlistableDirectory(options.source);
      if (!directory.empty()) line += ": " + directory;
    } else {
      // No entry is named: IMAGE itself may be what was wrong (a directory,
      // a file that is no image).
      FailImage(line, options.image, hr);
    }
    Fail(line, hr);
  }
  if (progress) progress->PrintSummary();
  if (InterruptScope::StopRequested()) {
    std::fprintf(stderr, "pelorin: %s: the image was committed before the interrupt could stop it\n", what.c_str());
  }
}

}  // namespace

void AddCreateCommand(CLI::App& app) {
  auto options = std::make_shared<CreateOptions>();
  CLI::App* command = app.add_subcommand(
      "create", "Build an image of a directory tree; an existing IMAGE is extended (see --fresh)");
  command->add_option("IMAGE", options->image, "Image file to create or extend")->required();
  command->add_option("SOURCE", options->source, "Directory whose tree goes into the image")
      ->required();
  command->add_option("--image-root", options->imageRoot,
                      "Path inside the image under which the tree goes (default: its root)");
  command->add_flag("--fresh", options->fresh,
                    "Make a new image of SOURCE alone under IMAGE's name: what IMAGE held and SOURCE "
                    "does not is gone. It shares the folder's data as any build does, so it writes "
                    "only data the folder lacks, and replaces IMAGE when it is committed");
  command
      ->add_option("--compression", options->compression,
                   "How hard the data is compressed: none, fast, default, best or a zstd level 0-22 "
                   "(default: the environment variable ZARNFS_COMPRESSION, else default). Images of "
                   "every level read alike and share their data")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            uint32_t level = 0;
            if (ZarnCompressionLevelFromText(text.c_str(), &level) >= 0) return {};
            return "expected none, fast, default, best or a level 0-22, not \"" + text + "\"";
          },
          "LEVEL"));
  command->add_flag("-q,--quiet", options->quiet, "Show no progress and no summary");
  command->add_flag("-v,--verbose", options->verbose,
                    "On failure, also print every failure line the library reports");
  command->callback([options]() { RunCreate(*options); });
}

}  // namespace pelorin::tools
