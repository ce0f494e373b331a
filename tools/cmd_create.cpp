// `pelorin create`: builds an image of a tree through libpelorin's export.
#include "tools/cmd_create.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "platform/seam.h"
#include "platform/wide.h"
#include "tools/command_support.h"
#include "tools/create_progress.h"
// The platform headers above already declare HRESULT and GUID.
#define PELORIN_PLATFORM_TYPES
#include "pelorin.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace pelorin::tools {
namespace {

struct CreateOptions {
  std::string image;
  std::string source;
  std::string imageRoot;
  bool quiet = false;
  bool verbose = false;
};

bool StderrIsTerminal() {
#if defined(_WIN32)
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(fileno(stderr)) != 0;
#endif
}

// A path inside the image: names joined by '\', no separator at either end.
bool ToImageRoot(const std::string& userPath, WideString* out) {
  std::string text = userPath;
  for (char& c : text) {
    if (c == '/') {
      c = '\\';
    }
  }
  const size_t first = text.find_first_not_of('\\');
  const size_t last = text.find_last_not_of('\\');
  text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  return os::Utf8ToWide(text, out);
}

#if !defined(_WIN32)
// Every failure line of the chain, in the order the library reports them.
void PrintFailureLine(const WCHAR* line, void*) {
  std::string text = os::NarrowForDisplay(WideStringView(line));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  std::fprintf(stderr, "%s\n", text.c_str());
}

// Lets the library's failure lines through while the build runs.
class FailureLines {
 public:
  explicit FailureLines(bool enabled) : enabled_(enabled) {
    if (enabled_) {
      os::SetDebugOutputSink(&PrintFailureLine, nullptr);
    }
  }
  ~FailureLines() {
    if (enabled_) {
      os::SetDebugOutputSink(nullptr, nullptr);
    }
  }
  FailureLines(const FailureLines&) = delete;
  FailureLines& operator=(const FailureLines&) = delete;

 private:
  bool enabled_;
};
#else
struct FailureLines {
  explicit FailureLines(bool) {}
};
#endif

// Ends the status line before a failure is printed.
void EndProgressLine(const std::unique_ptr<CreateProgress>& progress) {
  if (progress) std::fprintf(stderr, "\n");
}

void RunCreate(const CreateOptions& options) {
  WideString imagePath;
  WideString sourceRoot;
  WideString imageRoot;
  if (!ToStorePath(options.image, &imagePath)) Fail(options.image, kInvalidName);
  if (!ToStorePath(options.source, &sourceRoot)) Fail(options.source, kInvalidName);
  if (!ToImageRoot(options.imageRoot, &imageRoot)) Fail(options.imageRoot, kInvalidName);

  std::unique_ptr<CreateProgress> progress;
  if (!options.quiet && StderrIsTerminal()) {
    progress = std::make_unique<CreateProgress>(CountTreeEntries(options.source));
    progress->Install();
  }
  HRESULT hr = S_OK;
  {
    const FailureLines lines(options.verbose);
    try {
      hr = CreateAndAddToZARNFile(imagePath, sourceRoot, imageRoot);
    } catch (const std::exception& e) {
      EndProgressLine(progress);
      std::fprintf(stderr, "pelorin: create: %s\n", e.what());
      throw CLI::RuntimeError(1);
    }
  }
  if (FAILED(hr)) {
    EndProgressLine(progress);
    Fail("create " + options.image, hr);
  }
  if (progress) progress->PrintSummary();
}

}  // namespace

void AddCreateCommand(CLI::App& app) {
  auto options = std::make_shared<CreateOptions>();
  CLI::App* command = app.add_subcommand(
      "create", "Build an image of a directory tree; an existing IMAGE is extended");
  command->add_option("IMAGE", options->image, "Image file to create or extend")->required();
  command->add_option("SOURCE", options->source, "Directory whose tree goes into the image")
      ->required();
  command->add_option("--image-root", options->imageRoot,
                      "Path inside the image under which the tree goes (default: its root)");
  command->add_flag("-q,--quiet", options->quiet, "Show no progress and no summary");
  command->add_flag("-v,--verbose", options->verbose,
                    "On failure, also print every failure line the library reports");
  command->callback([options]() { RunCreate(*options); });
}

}  // namespace pelorin::tools
