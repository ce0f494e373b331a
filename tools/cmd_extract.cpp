// `pelorin extract IMAGE DEST [PATH...] [--overwrite] [--strict]`: the image's
// entries (or the subtrees at PATH) written into the directory DEST, without
// FUSE.
#include <cstdio>
#include <memory>

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "tools/command_support.h"
#include "tools/create_progress.h"
#include "tools/interrupt.h"
#include "tools/store_commands.h"
#include "zarnfs/extract.h"

namespace pelorin::tools {
namespace {

// Runs one ExtractImage call for the parsed command line and reports the outcome on stderr. The
// callback set in AddExtractCommand hands the filled options to RunExtract, which opens the image,
// counts entries when a progress line will be shown, extracts, and prints either a failure or the
// summary and notes. Progress reports go through StoppingProgress, which can end the run on an
// interrupt and passes them to CreateProgress when there is one. Entries skipped for want of
// privileges make an otherwise complete run exit with 1.
struct ExtractCommandOptions {
  std::string image;
  std::string destination;
  std::vector<std::string> paths;
  bool overwrite = false;
  bool strict = false;
  bool quiet = false;
};

// The names a walk of `id` meets, `id` included: the total progress is shown
// against.
uint64_t CountEntries(const zarnfs::ImageReader& reader, uint32_t id) {
  uint64_t count = 0;
  std::vector<uint32_t> pending{id};
  while (!pending.empty()) {
    const uint32_t next = pending.back();
    pending.pop_back();
    // Counted when popped, so a directory holding two files gives 3. A record listed under two
    // names counts twice.
    ++count;
    std::vector<zarnfs::DirectoryEntry> entries;
    // A failed listing leaves the id counted as one entry without children. The total is only for
    // display, so the error is not passed on.
    if (FAILED(reader.ListDirectory(next, &entries))) continue;
    for (const zarnfs::DirectoryEntry& entry : entries) pending.push_back(entry.recordId);
  }
  return count;
}

// An empty entry stands for the destination itself. Both "out" and "out/" give "out/a" for entry
// "a".
std::string EntryPath(const std::string& destination, const std::string& entry) {
  if (entry.empty()) return destination;
  if (!destination.empty() && destination.back() == '/') return destination + entry;
  return destination + "/" + entry;
}

// One line for each entry left out for want of privileges; the command then
// fails, everything else being in place.
void ReportSkipped(const std::string& what, const std::string& destination, const zarnfs::ExtractReport& report) {
  if (report.skipped.empty()) return;
  const HRESULT reason = HRESULT_FROM_WIN32(ERROR_PRIVILEGE_NOT_HELD);
  const std::string text = Narrow(zarnfs::DescribeResult(reason));
  for (const zarnfs::SkippedEntry& entry : report.skipped) {
    std::string line = what + ": " + EntryPath(destination, entry.path) + ": " + entry.what;
    if (IsTerminal(stderr)) line = ForTerminal(line);
    std::fprintf(stderr, "pelorin: %s: 0x%08X %s\n", line.c_str(), static_cast<unsigned>(reason), text.c_str());
  }
  std::fprintf(stderr, "pelorin: %s: %zu entries not extracted (they need privileges), everything else is\n",
               what.c_str(), report.skipped.size());
  // Leaves RunExtract as well, so its notes on kept and left-out items are not printed after
  // skipped entries.
  throw CLI::RuntimeError(1);
}

void RunExtract(const ExtractCommandOptions& options) {
  const InterruptScope interrupt;
  auto reader = OpenImageOrFail(options.image);
  zarnfs::ExtractOptions extract;
  extract.overwrite = options.overwrite;
  for (const std::string& text : options.paths) {
    WideString path;
    if (!ImagePathFromUser(text, &path)) Fail(text, kInvalidName);
    extract.paths.push_back(std::move(path));
  }
  std::unique_ptr<CreateProgress> progress;
  if (!options.quiet && IsTerminal(stderr)) {
    uint64_t expected = 0;
    // Without PATH arguments the whole image is the total, and the loop below adds nothing.
    if (extract.paths.empty()) expected = CountEntries(*reader, reader->RootId());
    for (const WideString& path : extract.paths) {
      // Leading separators are trimmed from a copy for Lookup only; extract.paths still holds the
      // path as converted.
      WideString inImage = path;
      while (!inImage.empty() && (inImage.front() == '\\' || inImage.front() == '/')) inImage.erase(inImage.begin());
      uint32_t id = 0;
      // A path that is not found adds nothing here and is left for ExtractImage to judge.
      // Overlapping paths add up: a subtree of 5 entries and one of 2 inside it give 7.
      if (SUCCEEDED(reader->Lookup(inImage, &id))) expected += CountEntries(*reader, id);
    }
    progress = std::make_unique<CreateProgress>(expected);
  }
  // Ctrl-C and SIGTERM stop the extract through its progress callback: the
  // files being written are given up and every temporary removed, so a run
  // again finishes the job.
  StoppingProgress stopping(progress ? &CreateProgress::OnProgress : nullptr, progress.get());
  // Set even when no progress line is shown, so an interrupt also stops a quiet run. The context
  // points to a local, which must outlive the ExtractImage call.
  extract.progress = &StoppingProgress::Report;
  extract.progressContext = &stopping;
  extract.strict = options.strict;
  const std::string what = "extract " + options.image;
  zarnfs::ExtractReport report;
  const HRESULT hr = zarnfs::ExtractImage(*reader, options.destination, extract, &report);
  if (FAILED(hr)) {
    if (progress) std::fprintf(stderr, "\n");
    // Both conditions are needed: a cancelled result without a requested stop is reported as an
    // ordinary failure below.
    if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED) && InterruptScope::StopRequested()) EndInterrupted(what);
    std::string failed = what + ": " + EntryPath(options.destination, report.failedEntry);
    if (!report.failedAttribute.empty()) failed += ": attribute " + report.failedAttribute;
    if (hr == HRESULT_FROM_WIN32(ERROR_PRIVILEGE_NOT_HELD) && !report.skipped.empty()) {
      failed += ": " + report.skipped.back().what;
    }
    Fail(failed, hr);
  }
  if (progress) progress->PrintSummary();
  // Comes before the quiet check, so --quiet still lists skipped entries and fails; it follows the
  // summary because it may throw.
  ReportSkipped(what, options.destination, report);
  if (options.quiet) return;
  if (report.kept != 0) {
    std::fprintf(stderr, "pelorin: extract: entries already in place (from an earlier run), kept: %llu\n",
                 static_cast<unsigned long long>(report.kept));
  }
  if (report.streamsLeftOut != 0) {
    std::fprintf(stderr, "pelorin: extract: named streams left out (a plain Linux directory has none): %llu\n",
                 static_cast<unsigned long long>(report.streamsLeftOut));
  }
  if (report.easLeftOut != 0) {
    std::fprintf(stderr,
                 "pelorin: extract: extended attributes left out (Linux keeps user.* on files and directories "
                 "only): %llu\n",
                 static_cast<unsigned long long>(report.easLeftOut));
  }
}

}  // namespace

void AddExtractCommand(CLI::App& app) {
  // The callback's copy of this pointer keeps the options alive after this function returns, since
  // parsing writes into them later.
  auto options = std::make_shared<ExtractCommandOptions>();
  CLI::App* command = app.add_subcommand(
      "extract",
      "Write an image's entries (or the subtrees at PATH) into DEST: their Linux view on a plain "
      "directory, every Windows field on an ntfs-3g mount");
  command->add_option("IMAGE", options->image, "Image file")->required();
  command->add_option("DEST", options->destination, "Directory to write into (created when missing)")
      ->required();
  command->add_option("PATH", options->paths, "Paths inside the image to write (default: all)");
  command->add_flag("--overwrite", options->overwrite,
                    "Replace entries that exist in DEST (without it, those an earlier run put in place are kept)");
  command->add_flag("--strict", options->strict,
                    "Stop at the first entry that needs privileges (a device, a set-user-id file of another "
                    "owner) instead of leaving it out");
  command->add_flag("-q,--quiet", options->quiet, "Show no progress, no summary and no notes");
  command->callback([options]() { RunExtract(*options); });
}

}  // namespace pelorin::tools
