// `pelorin ls IMAGE [PATH]`: the entries of a directory of an image (or the
// one entry a file path names); with -l as `ls -l` shows the mounted image,
// with -R every directory below it too.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/command_support.h"
#include "tools/json_output.h"
#include "tools/mode_text.h"
#include "tools/name_quoting.h"
#include "tools/store_commands.h"
#include "tools/time_text.h"
#include "zarnfs/linux_entry.h"

namespace pelorin::tools {
namespace {

// The time of ls -l, as coreutils' --time-style=long-iso writes it.
constexpr const char* kLongTime = "%Y-%m-%d %H:%M";

// Where formats are combined, `json` wins over `windows`, and `windows` over `longFormat`.
// `numeric` and `utc` are read by PrintLong alone, so they change nothing in the other formats.
struct LsOptions {
  std::string image;
  std::string path;
  bool longFormat = false;
  bool recursive = false;
  bool numeric = false;
  bool utc = false;
  bool windows = false;
  bool literal = false;
  bool json = false;
};

// One entry of a listing: its name in Linux form (bytes) and what it is.
struct Row {
  std::string name;
  WideString imageName;
  uint32_t recordId = 0;
  // Serves the Windows view, the directory test and the stream count; the ls -l columns come from
  // `linux`.
  zarnfs::EntryInfo info;
  zarnfs::LinuxEntry linux;
};

// The names of user and group ids, where the system knows them; each id is
// looked up once.
class IdNames {
 public:
  // An id without a name is stored too, as an empty optional, so a failed lookup is not repeated
  // for each file. The reference stays valid while later ids are added, because std::map does not
  // move its elements.
  const std::optional<std::string>& User(uint32_t uid) {
    auto it = users_.find(uid);
    if (it != users_.end()) return it->second;
    std::vector<char> buffer(kBufferSize);
    passwd entry{};
    passwd* found = nullptr;
    std::optional<std::string> name;
    // getpwuid_r returns 0 with a null `found` when there is no such user, so both have to be
    // tested. The name points into `buffer` and is copied out before that goes away.
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
      name = found->pw_name;
    }
    return users_.emplace(uid, std::move(name)).first->second;
  }
  // Works as User does, but on the group database and with a map of its own, since one number can
  // be both a user and a group id.
  const std::optional<std::string>& Group(uint32_t gid) {
    auto it = groups_.find(gid);
    if (it != groups_.end()) return it->second;
    std::vector<char> buffer(kBufferSize);
    group entry{};
    group* found = nullptr;
    std::optional<std::string> name;
    if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
      name = found->gr_name;
    }
    return groups_.emplace(gid, std::move(name)).first->second;
  }

 private:
  // Room for the strings of one passwd or group entry. An entry that needs more makes the lookup
  // fail, and the id is then shown as a number.
  static constexpr size_t kBufferSize = 16384;
  std::map<uint32_t, std::optional<std::string>> users_;
  std::map<uint32_t, std::optional<std::string>> groups_;
};

// Lists one path of one image. Run finds the entry and walks the directories, RowOf and ChildrenOf
// read them into rows, and the Print methods or AddJson turn rows into output. The reader and the
// options are held by reference and must outlive the object.
class Lister {
 public:
  Lister(const zarnfs::ImageReader& reader, const LsOptions& options)
      : reader_(reader), options_(options), style_(NameStyleFor(IsTerminal(stdout), options.literal)) {}

  // Lists the entry at `path` ("" for the root) of the image, shown as `shown`.
  void Run(const WideString& path, const std::string& shown);

 private:
  Row RowOf(uint32_t recordId, const WideString& imageName);
  std::vector<Row> ChildrenOf(uint32_t directoryId, const std::string& shown);
  void PrintRows(const std::vector<Row>& rows);
  void PrintLong(const std::vector<Row>& rows);
  void PrintWindows(const std::vector<Row>& rows, uint32_t directoryId, bool isDirectory);
  void AddJson(const Row& row, const std::string& relative);
  // Names and link targets pass through here on their way to the plain output, so one style holds
  // for the whole listing. `quoted`, when given, reports whether the name got quotes, which
  // PrintLong needs for its alignment.
  std::string Shown(std::string_view name, bool* quoted = nullptr) const {
    return QuoteName(name, style_, quoted);
  }
  // An entry that records no owner is shown as belonging to whoever runs the command: for user
  // 1000 its uid is 1000. Gid does the same with the group.
  uint32_t Uid(const Row& row) const { return row.linux.hasOwner ? row.linux.uid : getuid(); }
  uint32_t Gid(const Row& row) const { return row.linux.hasOwner ? row.linux.gid : getgid(); }

  const zarnfs::ImageReader& reader_;
  const LsOptions& options_;
  // Settled once, from --literal and whether stdout is a terminal.
  const NameStyle style_;
  IdNames ids_;
  // Collects the entries of every listed directory. Run moves it into the document at its end, so
  // a Lister serves for one Run.
  Json entries_ = Json::array();
};

// Reads both views of an entry. The second read is skipped when the first failed, so the single
// check at the end reports whichever error came first, and no half-filled row is returned.
Row Lister::RowOf(uint32_t recordId, const WideString& imageName) {
  Row row;
  row.recordId = recordId;
  row.imageName = imageName;
  row.name = ShownName(imageName);
  HRESULT hr = reader_.GetEntry(recordId, &row.info);
  if (SUCCEEDED(hr)) hr = zarnfs::DescribeLinuxEntry(reader_, recordId, &row.linux);
  if (FAILED(hr)) Fail(row.name, hr);
  return row;
}

// Keeps the order ListDirectory gave; nothing is sorted here. One unreadable child fails the whole
// listing through RowOf.
std::vector<Row> Lister::ChildrenOf(uint32_t directoryId, const std::string& shown) {
  std::vector<zarnfs::DirectoryEntry> entries;
  const HRESULT hr = reader_.ListDirectory(directoryId, &entries);
  if (FAILED(hr)) Fail(shown, hr);
  std::vector<Row> rows;
  rows.reserve(entries.size());
  for (const auto& entry : entries) rows.push_back(RowOf(entry.recordId, entry.name));
  return rows;
}

// "" and "a" give "a", "/" and "a" give "/a", "/usr" and "bin" give "/usr/bin". The empty case
// keeps --json paths relative; the slash case avoids "//a" below the root.
std::string JoinShown(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

void Lister::Run(const WideString& path, const std::string& shown) {
  uint32_t id = 0;
  HRESULT hr = reader_.Lookup(path, &id);
  // Reports the path as the user typed it, not the trimmed one that was looked up.
  if (FAILED(hr)) Fail(options_.path, hr);
  // The entry's own name is what follows the last separator of either kind: "a/b/c" gives "c". A
  // path without one is its own name.
  const size_t slash = path.find_last_of(WIDE("\\/"));
  Row top = RowOf(id, slash == WideString::npos ? path : path.substr(slash + 1));
  if (!top.info.isDirectory) {
    if (options_.json) {
      // A single file has nothing above it in the listing, so its path is its name.
      AddJson(top, top.name);
    } else {
      PrintRows({top});
    }
  } else {
    // Depth first, each directory whole before the ones below it, as ls -R.
    struct Pending {
      uint32_t id;
      std::string shown;     // in the header of -R
      std::string relative;  // below the listed directory, for --json
    };
    // A stack: the directory pushed last is listed next. Using a vector and not recursion keeps
    // deep trees off the call stack.
    std::vector<Pending> pending{{id, shown, ""}};
    bool first = true;
    while (!pending.empty()) {
      // Taken out before the children are pushed, since push_back may move the vector's elements
      // and would leave a reference dangling.
      const Pending directory = std::move(pending.back());
      pending.pop_back();
      const std::vector<Row> rows = ChildrenOf(directory.id, directory.shown);
      if (options_.json) {
        for (const Row& row : rows) AddJson(row, JoinShown(directory.relative, row.name));
      } else {
        // The blank line separates a directory from the one before it, so the first header goes
        // without.
        if (options_.recursive) std::printf("%s%s:\n", first ? "" : "\n", Shown(directory.shown).c_str());
        if (options_.windows) {
          // Called directly and not through PrintRows, which has no directory id to pass and so
          // could not show the directory's own streams.
          PrintWindows(rows, directory.id, true);
        } else {
          PrintRows(rows);
        }
      }
      first = false;
      // Without -R the walk ends after the directory that was asked for.
      if (!options_.recursive) break;
      // Pushed backwards so that the first child ends up on top. If the root holds a and b, and a
      // holds c, b is pushed before a, and the order becomes root, a, a/c, b.
      for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        if (!row->info.isDirectory) continue;
        pending.push_back({row->recordId, JoinShown(directory.shown, row->name),
                           JoinShown(directory.relative, row->name)});
      }
    }
  }
  // Printed once the walk is done. AddJson writes nothing itself, so an error halfway leaves no
  // partial document on stdout.
  if (options_.json) {
    Json document = Json::object();
    SetText(&document, "image", options_.image);
    SetText(&document, "path", options_.path);
    document["entries"] = std::move(entries_);
    PrintJson(document);
  }
}

void Lister::PrintRows(const std::vector<Row>& rows) {
  // Reached for a single file, which has no directory to list streams for: hence id 0, which goes
  // unused, and false.
  if (options_.windows) return PrintWindows(rows, 0, false);
  if (options_.longFormat) return PrintLong(rows);
  for (const Row& row : rows) std::printf("%s\n", Shown(row.name).c_str());
}

// A device shows its numbers in place of a size. With widths 3 and 2, major 8 and minor 1 become "
// 8,  1", so the commas line up. Two ten-digit numbers and ", " take 22 characters, which the
// buffer holds.
std::string SizeText(const zarnfs::LinuxEntry& entry, size_t majorWidth, size_t minorWidth) {
  const uint32_t type = entry.mode & S_IFMT;
  if (type != S_IFCHR && type != S_IFBLK) return std::to_string(entry.size);
  char text[32];
  std::snprintf(text, sizeof text, "%*u, %*u", static_cast<int>(majorWidth), entry.major,
                static_cast<int>(minorWidth), entry.minor);
  return text;
}

// The type is a number within the mode, not a set of flags, so it is masked and compared whole.
// S_IFBLK contains the bits of S_IFCHR and S_IFDIR, and testing single bits would mix them up.
bool IsDevice(const zarnfs::LinuxEntry& entry) {
  const uint32_t type = entry.mode & S_IFMT;
  return type == S_IFCHR || type == S_IFBLK;
}

// As ls -l: mode, links, owner, group, size (major, minor of a device),
// last write time, name and "-> target"; every column as wide as its widest
// value, names aligned past the quotes of quoted ones on a terminal.
void Lister::PrintLong(const std::vector<Row>& rows) {
  struct Line {
    std::string mode, links, owner, group, size, time, name, target;
  };
  std::vector<Line> lines;
  // Found in a pass of their own because SizeText needs the final widths for the very first row.
  size_t majorWidth = 0, minorWidth = 0;
  for (const Row& row : rows) {
    if (!IsDevice(row.linux)) continue;
    majorWidth = std::max(majorWidth, std::to_string(row.linux.major).size());
    minorWidth = std::max(minorWidth, std::to_string(row.linux.minor).size());
  }
  bool someQuoted = false;
  // Runs parallel to `lines`: element i tells whether the name of line i got quotes.
  std::vector<bool> quoted;
  for (const Row& row : rows) {
    Line line;
    line.mode = ModeText(row.linux.mode);
    line.links = std::to_string(row.linux.linkCount);
    const std::string uid = std::to_string(Uid(row)), gid = std::to_string(Gid(row));
    // With -n no lookup is made. Otherwise an id the system has no name for falls back to its
    // number, as the group does below.
    line.owner = options_.numeric ? uid : ids_.User(Uid(row)).value_or(uid);
    line.group = options_.numeric ? gid : ids_.Group(Gid(row)).value_or(gid);
    line.size = SizeText(row.linux, majorWidth, minorWidth);
    line.time = options_.utc ? FormatUtcTime(row.linux.mtimeSeconds, kLongTime)
                             : FormatLocalTime(row.linux.mtimeSeconds, kLongTime);
    bool nameQuoted = false;
    line.name = Shown(row.name, &nameQuoted);
    // Quoted like a name, but it has no part in the alignment, which concerns only where names
    // begin.
    if (row.linux.isLink) line.target = Shown(row.linux.linkTarget);
    someQuoted = someQuoted || nameQuoted;
    quoted.push_back(nameQuoted);
    lines.push_back(std::move(line));
  }
  // Second pass, over finished texts: links of 1 and 12 give a column two wide. Widths are counted
  // in bytes, as printf counts them.
  size_t links = 0, owner = 0, group = 0, size = 0;
  for (const Line& line : lines) {
    links = std::max(links, line.links.size());
    owner = std::max(owner, line.owner.size());
    group = std::max(group, line.group.size());
    size = std::max(size, line.size.size());
  }
  // When one name is quoted, the others get a leading space, so that the a of 'a b' and the c of a
  // plain c stand in the same column. Other styles print names without it.
  const bool align = someQuoted && style_ == NameStyle::kShellEscape;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    std::printf("%s %*s %-*s %-*s %*s %s %s%s%s%s\n", line.mode.c_str(), static_cast<int>(links),
                line.links.c_str(), static_cast<int>(owner), line.owner.c_str(), static_cast<int>(group),
                line.group.c_str(), static_cast<int>(size), line.size.c_str(), line.time.c_str(),
                align && !quoted[i] ? " " : "", line.name.c_str(), line.target.empty() ? "" : " -> ",
                line.target.c_str());
  }
}

// The Windows view: attribute letters, link count, size, last write time
// (UTC), name and a mark for named streams; the directory's own streams
// after its entries.
void Lister::PrintWindows(const std::vector<Row>& rows, uint32_t directoryId, bool isDirectory) {
  for (const Row& row : rows) {
    // The widths 3 and 12 are minimums: a larger number pushes its line out of step but is not
    // cut.
    std::printf("%s %3u %12llu %s %s%s\n", FormatAttributes(row.info.attributes).c_str(), row.info.linkCount,
                static_cast<unsigned long long>(row.info.size), FormatFileTime(row.info.lastWriteTime).c_str(),
                Shown(row.name).c_str(), row.info.streamCount > 0 ? " [streams]" : "");
  }
  if (!isDirectory) return;
  std::vector<zarnfs::NamedStreamInfo> streams;
  reader_.ListStreams(directoryId, &streams);
  for (const auto& s : streams) {
    std::printf("stream %12llu :%s\n", static_cast<unsigned long long>(s.size), Shown(ShownName(s.name)).c_str());
  }
}

// Adds one object to entries_. Most keys are there for every entry; "major" and "minor" appear
// only for devices, and "target" only for links.
void Lister::AddJson(const Row& row, const std::string& relative) {
  Json entry = Json::object();
  SetText(&entry, "path", relative);
  SetText(&entry, "name", row.name);
  entry["type"] = TypeName(row.linux.mode);
  entry["mode"] = row.linux.mode;
  entry["mode_text"] = ModeText(row.linux.mode);
  entry["links"] = row.linux.linkCount;
  entry["uid"] = Uid(row);
  entry["gid"] = Gid(row);
  // Looked up even with -n, since the document has the number in "uid" anyway. A missing name
  // becomes null, which a reader can tell from an empty one.
  if (const auto& user = ids_.User(Uid(row))) {
    SetText(&entry, "user", *user);
  } else {
    entry["user"] = nullptr;
  }
  if (const auto& group = ids_.Group(Gid(row))) {
    SetText(&entry, "group", *group);
  } else {
    entry["group"] = nullptr;
  }
  entry["size"] = row.linux.size;
  if (IsDevice(row.linux)) {
    entry["major"] = row.linux.major;
    entry["minor"] = row.linux.minor;
  }
  entry["mtime"] = JsonTime(row.linux.mtimeSeconds, row.linux.mtimeNanoseconds);
  if (row.linux.isLink) SetText(&entry, "target", row.linux.linkTarget);
  entry["attributes"] = row.info.attributes;
  Json streams = Json::array();
  // The count spares a read for entries without named streams; they still get "streams", as an
  // empty array.
  if (row.info.streamCount > 0) {
    std::vector<zarnfs::NamedStreamInfo> named;
    const HRESULT hr = reader_.ListStreams(row.recordId, &named);
    if (FAILED(hr)) Fail(row.name, hr);
    for (const auto& s : named) {
      Json stream = Json::object();
      SetText(&stream, "name", ShownName(s.name));
      stream["size"] = s.size;
      streams.push_back(std::move(stream));
    }
  }
  entry["streams"] = std::move(streams);
  entries_.push_back(std::move(entry));
}

// Prepares two forms of the path. The one for the lookup loses its separators at both ends, so "/"
// becomes empty, which means the root. The one for headers keeps the leading slash as typed and
// loses only trailing ones.
void RunLs(const LsOptions& options) {
  auto reader = OpenImageOrFail(options.image);
  WideString path;
  if (!ImagePathFromUser(options.path, &path)) Fail(options.path, kInvalidName);
  while (!path.empty() && (path.front() == '\\' || path.front() == '/')) path.erase(path.begin());
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  // No PATH is shown as "/". The length test in the loop after this keeps that single slash from
  // being trimmed away.
  std::string shown = options.path.empty() ? "/" : options.path;
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  Lister lister(*reader, options);
  lister.Run(path, shown);
}

}  // namespace

void AddLsCommand(CLI::App& app) {
  auto options = std::make_shared<LsOptions>();
  CLI::App* command = app.add_subcommand("ls", "List a directory of an image");
  command->add_option("IMAGE", options->image, "Image file")->required();
  command->add_option("PATH", options->path, "Path inside the image (default: the root)");
  command->add_flag("-l,--long", options->longFormat,
                    "As ls -l shows the mounted image: mode, links, owner, group, size (major, minor of a "
                    "device), last write time in the local zone, name and -> target of a link");
  command->add_flag("-R,--recursive", options->recursive, "List every directory below PATH too");
  command->add_flag("-n,--numeric-uid-gid", options->numeric, "With -l: owner and group as numbers");
  command->add_flag("--utc", options->utc, "With -l: times in UTC");
  command->add_flag("--windows", options->windows,
                    "The Windows view: attribute letters (d a r h s l), links, size, last write time (UTC), "
                    "name, [streams] for an entry with named streams, and the directory's own streams");
  command->add_flag("--literal", options->literal,
                    "Names as they are: not quoted on a terminal (control characters still show as ?) "
                    "nor escaped into a pipe");
  command->add_flag("--json", options->json, "One JSON document of the entries (fields below)");
  command->footer(
      "Names: on a terminal a name the shell would take apart is quoted as ls quotes it; into a pipe "
      "or file names are written as they are, but one holding a control character is escaped the "
      "same way, so that each line holds one name.\n"
      "JSON: {\"image\", \"path\", \"entries\": [...]}, one object per entry (with -R every entry "
      "below PATH, each directory before its entries): \"path\" (below PATH, '/' between names), "
      "\"name\", \"type\" (file, directory, symlink, fifo, socket, char-device, block-device), "
      "\"mode\" (st_mode as a number), \"mode_text\" (as ls -l shows it), \"links\", \"uid\", \"gid\", "
      "\"user\" and \"group\" (names, null where the system knows none), \"size\", \"major\" and "
      "\"minor\" (devices), \"mtime\" (RFC 3339, UTC, nanoseconds), \"target\" (links), "
      "\"attributes\" (the Windows attribute bits), \"streams\" ([{\"name\", \"size\"}]). A text "
      "that is not UTF-8 has U+FFFD in its string and every byte in FIELD_bytes.");
  // RunLs has no result to pass on, so success simply returns; errors leave through Fail. The
  // captured pointer keeps the fields CLI11 fills alive.
  command->callback([options]() { RunLs(*options); });
}

}  // namespace pelorin::tools
