// `pelorin ls IMAGE [PATH] [-l]`: the entries of a directory of an image (or
// the one entry a file path names).
#include <cstdio>
#include <memory>
#include <string>

#include "tools/command_support.h"
#include "tools/store_commands.h"

namespace pelorin::tools {
namespace {

struct LsOptions {
  std::string image;
  std::string path;
  bool longFormat = false;
};

// A name as printed: byte for byte into a pipe or file, made harmless on a
// terminal.
std::string Printed(WideStringView name) {
  return IsTerminal(stdout) ? ForTerminal(ShownName(name)) : ShownName(name);
}

// The short form prints the name alone and never reads the record. The long form needs GetEntry
// for each name, and a failure there ends the command, with the lines already printed left
// standing.
void PrintEntry(const zarnfs::ImageReader& reader, uint32_t id, const WideString& name, bool longFormat) {
  if (!longFormat) {
    std::printf("%s\n", Printed(name).c_str());
    return;
  }
  zarnfs::EntryInfo info;
  const HRESULT hr = reader.GetEntry(id, &info);
  if (FAILED(hr)) Fail(ShownName(name), hr);
  // A file's named streams show only as the " [streams]" mark here; their names are not listed.
  std::printf("%s %3u %12llu %s %s%s\n", FormatAttributes(info.attributes).c_str(), info.linkCount,
              static_cast<unsigned long long>(info.size), FormatFileTime(info.lastWriteTime).c_str(),
              Printed(name).c_str(), info.streamCount > 0 ? " [streams]" : "");
}

// Trims separators at both ends of PATH, looks it up, and prints either the one file or the
// directory's children.
void RunLs(const LsOptions& options) {
  auto reader = OpenImageOrFail(options.image);
  WideString path;
  if (!ImagePathFromUser(options.path, &path)) Fail(options.path, kInvalidName);
  while (!path.empty() && (path.front() == '\\' || path.front() == '/')) path.erase(path.begin());
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  // A PATH of separators only, such as "/", is empty by now and is looked up just like an omitted
  // one.
  uint32_t id = 0;
  HRESULT hr = reader->Lookup(path, &id);
  if (FAILED(hr)) Fail(options.path, hr);
  zarnfs::EntryInfo info;
  if (FAILED(hr = reader->GetEntry(id, &info))) Fail(options.path, hr);
  if (!info.isDirectory) {
    // Prints the last part of the path as the user typed it, so "dir/a.txt" shows "a.txt", and a
    // path without a separator is shown whole. Trailing separators are already gone, so the part
    // after the last one is not empty.
    const size_t slash = path.find_last_of(WIDE("\\/"));
    PrintEntry(*reader, id, slash == WideString::npos ? path : path.substr(slash + 1), options.longFormat);
    return;
  }
  std::vector<zarnfs::DirectoryEntry> entries;
  if (FAILED(hr = reader->ListDirectory(id, &entries))) Fail(options.path, hr);
  for (const auto& entry : entries) PrintEntry(*reader, entry.recordId, entry.name, options.longFormat);
  // These are the streams of the listed directory itself, not of its children, and they follow the
  // entries.
  if (options.longFormat) {
    std::vector<zarnfs::NamedStreamInfo> streams;
    reader->ListStreams(id, &streams);
    for (const auto& s : streams) {
      std::printf("stream %12llu :%s\n", static_cast<unsigned long long>(s.size), Printed(s.name).c_str());
    }
  }
}

}  // namespace

// The options are shared with the callback because it runs only after this function has returned.
void AddLsCommand(CLI::App& app) {
  auto options = std::make_shared<LsOptions>();
  CLI::App* command = app.add_subcommand("ls", "List a directory of an image");
  command->add_option("IMAGE", options->image, "Image file")->required();
  command->add_option("PATH", options->path, "Path inside the image (default: the root)");
  command->add_flag("-l,--long", options->longFormat,
                    "Attributes (d a r h s l), links, size, last write time (UTC) and name");
  command->callback([options]() { RunLs(*options); });
}

}  // namespace pelorin::tools
