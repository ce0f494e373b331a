// The walk of an extract over a destination that records what it is asked
// for: which entries it plans, which it makes by name, whose metadata it
// writes, in which order, for a table of walks of one tree (hard links,
// entries left out, a run again, subtrees of PATH, a stop, --strict, a
// failure to set an attribute).
#include "zarnfs/extract/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/errno_codes.h"
#include "platform/unique_fd.h"
#include "tests/support/temp_tree.h"
#include "tests/zarnfs_mount/test_images.h"
#include "zarnfs/extract/destination.h"
#include "zarnfs/format/errors.h"

namespace zarnfs::extract {
namespace {

namespace fs = std::filesystem;
using zarnfs::testing::TestDirectory;
using zarnfs::testing::TestEntry;
using zarnfs::testing::TestFile;

constexpr int64_t kTime = zarnfs::testing::kEntryTime;


TestEntry HardLink(std::u16string path, std::u16string to) {
  TestEntry entry;
  entry.path = std::move(path);
  entry.linkTo = std::move(to);
  return entry;
}

// The tree every walk below runs over. "a/pipe" is made by name and
// "b/locked" left out (the recording destination says so); "b/again" is a
// second name of "a/f1" and "b/locked2" one of "b/locked".
std::vector<TestEntry> Tree() {
  return {TestDirectory(u""),
          TestDirectory(u"a"),
          TestFile(u"a\\f1", "one"),
          TestFile(u"a\\f2", "two"),
          TestFile(u"a\\pipe", ""),
          TestDirectory(u"b"),
          TestFile(u"b\\f3", "three"),
          TestFile(u"b\\locked", "locked"),
          TestFile(u"top", "at the top"),
          HardLink(u"b\\again", u"a\\f1"),
          HardLink(u"b\\locked2", u"b\\locked")};
}

// What the recording destination makes of entries, by their paths.
struct Plans {
  std::set<std::string> byName = {"a/pipe"};     // made by name (as FIFOs)
  std::set<std::string> skipped = {"b/locked"};  // left out, as "locked here"
  std::set<std::string> refused;                 // made by name, but refused for want of privileges
  std::string failingMetadata;                   // its metadata fails on the attribute "user.refused"
};

// A destination that plans by path, makes by-name entries as FIFOs, sets
// only times as metadata (so that a run again finds what it put in place),
// and records every call: the walk's own in order, the writers' apart. A
// directory's metadata call lists what stands in it then.
class RecordingDestination final : public Destination {
 public:
  struct Call {
    std::string text;
    bool onWriter;
  };

  RecordingDestination(const ImageReader& reader, Plans plans)
      : plans_(std::move(plans)), walkThread_(std::this_thread::get_id()) {
    AddPaths(reader, reader.RootId(), "");
  }

  ExtractTarget target() const override { return ExtractTarget::kLinux; }
  bool ownersGiven() const override { return false; }

  HRESULT Plan(const EntryInfo& info, PlannedEntry* entry) override {
    const std::string& path = PathOf(info.recordId);
    Record("plan " + path);
    entry->info = info;
    entry->mtime = {static_cast<time_t>((kTime - 116444736000000000ll) / 10000000), 0};
    entry->type = info.isDirectory ? S_IFDIR : plans_.byName.count(path) ? S_IFIFO : S_IFREG;
    if (info.isDirectory) {
      entry->kind = PlannedEntry::Kind::kDirectory;
    } else if (plans_.skipped.count(path) != 0) {
      entry->kind = PlannedEntry::Kind::kSkipped;
      entry->what = "locked here";
    } else if (plans_.byName.count(path) != 0) {
      entry->kind = PlannedEntry::Kind::kByName;
      entry->what = "a pipe here";
    } else {
      entry->kind = PlannedEntry::Kind::kFile;
    }
    return S_OK;
  }

  HRESULT MakeByName(int at, const std::string& name, const PlannedEntry& entry) override {
    const std::string& path = PathOf(entry.info.recordId);
    Record("make " + path);
    if (plans_.refused.count(path) != 0) return kPrivilegeNotHeld;
    return ::mkfifoat(at, name.c_str(), 0600) == 0 ? S_OK : codes::HresultFromErrno(errno);
  }

  HRESULT ApplyMetadata(const EntryPlace& place, const PlannedEntry& entry, WriteTotals*,
                        std::string* failedAttribute) const override {
    const std::string& path = PathOf(entry.info.recordId);
    Record("metadata " + path + (entry.kind == PlannedEntry::Kind::kDirectory ? " " + Listing(place.fd) : ""));
    if (path == plans_.failingMetadata) {
      *failedAttribute = "user.refused";
      return kAccessDenied;
    }
    const struct timespec times[2] = {entry.mtime, entry.mtime};
    const int rc = place.fd >= 0 ? ::futimens(place.fd, times)
                                 : ::utimensat(place.at, place.name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return rc == 0 ? S_OK : codes::HresultFromErrno(errno);
  }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  // Each record's first path in the order the walk meets names: depth
  // first, each directory in the order it lists.
  void AddPaths(const ImageReader& reader, uint32_t directory, const std::string& path) {
    paths_.emplace(directory, path.empty() ? "." : path);
    std::vector<DirectoryEntry> children;
    ASSERT_EQ(reader.ListDirectory(directory, &children), S_OK);
    for (const DirectoryEntry& child : children) {
      std::string name;
      os::WideToUtf8(child.name, &name);
      const std::string childPath = path.empty() ? name : path + "/" + name;
      EntryInfo info;
      ASSERT_EQ(reader.GetEntry(child.recordId, &info), S_OK);
      if (info.isDirectory) {
        AddPaths(reader, child.recordId, childPath);
      } else {
        paths_.emplace(child.recordId, childPath);
      }
    }
  }

  const std::string& PathOf(uint32_t recordId) const { return paths_.at(recordId); }

  // The names in the open directory `fd`, sorted, in brackets.
  static std::string Listing(int fd) {
    std::vector<std::string> names;
    DIR* directory = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (directory == nullptr) return "[unlistable]";
    ::rewinddir(directory);
    while (const dirent* entry = ::readdir(directory)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(directory);
    std::sort(names.begin(), names.end());
    std::string text = "[";
    for (const std::string& name : names) text += (text.size() > 1 ? " " : "") + name;
    return text + "]";
  }

  void Record(std::string text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({std::move(text), std::this_thread::get_id() != walkThread_});
  }

  const Plans plans_;
  const std::thread::id walkThread_;
  std::map<uint32_t, std::string> paths_;
  mutable std::mutex mutex_;
  mutable std::vector<Call> calls_;
};

// What stands in the destination before the walk that is recorded.
enum class Before {
  kNothing,
  kFinishedRun,           // an earlier walk of the whole image, finished
  kFinishedRunWithoutF2,  // the same, and then "a/f2" removed
};

struct Case {
  const char* what;
  Plans plans;
  Before before = Before::kNothing;
  std::vector<std::u16string> paths;
  bool strict = false;
  uint64_t stopAtEntry = 0;  // the progress callback stops the walk once this many are in place; 0: never
  HRESULT result = S_OK;
  std::vector<std::string> walkCalls;    // on the walk's thread, in order
  std::vector<std::string> writerCalls;  // on the writers' threads, sorted
  bool writersMayHaveStopped = false;    // writerCalls are those that may come, not all that must
  FailedEntry failed;  // when the walk fails
  std::vector<std::pair<std::string, std::string>> skipped;  // path, what
  uint64_t entries = 0;
  uint64_t kept = 0;
  uint64_t links = 0;
};

Case Named(const char* what) {
  Case c;
  c.what = what;
  return c;
}

// The walk's own calls for the whole tree: the root and each entry planned
// as met (the second names are not: "b/again" is linked to its first,
// "b/locked2" left out as its first was), the pipe made and given its
// metadata where it is met, and the directories' metadata last, deepest
// first, each with everything in it in place.
const std::vector<std::string> kWholeWalk = {
    "plan .", "plan a", "plan a/f1", "plan a/f2", "plan a/pipe", "make a/pipe", "metadata a/pipe",
    "plan b", "plan b/f3", "plan b/locked", "plan top",
    "metadata b [again f3]", "metadata a [f1 f2 pipe]", "metadata . [a b top]",
};
const std::vector<std::string> kAllFiles = {"metadata a/f1", "metadata a/f2", "metadata b/f3", "metadata top"};
const std::vector<std::pair<std::string, std::string>> kLocked = {{"b/locked", "locked here"},
                                                                  {"b/locked2", "locked here"}};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  {
    Case c = Named("the whole image");
    c.walkCalls = kWholeWalk;
    c.writerCalls = kAllFiles;
    c.skipped = kLocked;
    c.entries = 9;  // the destination, 2 directories, 4 files, the pipe, the second name
    c.links = 1;
    cases.push_back(c);
  }
  {
    Case c = Named("a run again over a finished extract: everything kept, the directories' metadata set again");
    c.before = Before::kFinishedRun;
    c.walkCalls = {"plan .", "plan a", "plan a/f1", "plan a/f2", "plan a/pipe", "plan b", "plan b/f3",
                   "plan b/locked", "plan top", "metadata b [again f3]", "metadata a [f1 f2 pipe]",
                   "metadata . [a b top]"};
    c.skipped = kLocked;
    c.entries = 9;
    c.kept = 6;
    cases.push_back(c);
  }
  {
    Case c = Named("a run again after a file went: only that file is written");
    c.before = Before::kFinishedRunWithoutF2;
    c.walkCalls = {"plan .", "plan a", "plan a/f1", "plan a/f2", "plan a/pipe", "plan b", "plan b/f3",
                   "plan b/locked", "plan top", "metadata b [again f3]", "metadata a [f1 f2 pipe]",
                   "metadata . [a b top]"};
    c.writerCalls = {"metadata a/f2"};
    c.skipped = kLocked;
    c.entries = 9;
    c.kept = 5;
    cases.push_back(c);
  }
  {
    Case c = Named("subtrees of PATH and the directories on their way; the destination's metadata as it is");
    c.paths = {u"a/f1", u"b"};
    c.walkCalls = {"plan .", "plan a", "plan a/f1", "plan b", "plan b/f3", "plan b/locked",
                   "metadata b [again f3]", "metadata a [f1]"};
    c.writerCalls = {"metadata a/f1", "metadata b/f3"};
    c.skipped = kLocked;
    c.entries = 6;  // the destination, a, a/f1, b, b/f3, b/again
    c.links = 1;
    cases.push_back(c);
  }
  {
    Case c = Named("an entry made by name that the process may not make is left out");
    c.plans.refused = {"a/pipe"};
    c.walkCalls = {"plan .", "plan a", "plan a/f1", "plan a/f2", "plan a/pipe", "make a/pipe", "plan b",
                   "plan b/f3", "plan b/locked", "plan top", "metadata b [again f3]", "metadata a [f1 f2]",
                   "metadata . [a b top]"};
    c.writerCalls = kAllFiles;
    c.skipped = {{"a/pipe", "a pipe here"}, kLocked[0], kLocked[1]};
    c.entries = 8;
    c.links = 1;
    cases.push_back(c);
  }
  {
    Case c = Named("--strict stops at the first entry left out");
    c.strict = true;
    c.result = kPrivilegeNotHeld;
    c.walkCalls = {"plan .", "plan a", "plan a/f1", "plan a/f2", "plan a/pipe", "make a/pipe",
                   "metadata a/pipe", "plan b", "plan b/f3", "plan b/locked"};
    c.writerCalls = {"metadata a/f1", "metadata a/f2", "metadata b/f3"};
    c.writersMayHaveStopped = true;
    c.failed = {"b/locked", ""};
    c.skipped = {kLocked[0]};
    c.entries = 7;
    cases.push_back(c);
  }
  {
    Case c = Named("a stop from the progress callback: no directory gets its metadata");
    c.stopAtEntry = 3;  // the destination, a, a/f1
    c.result = kCancelled;
    c.walkCalls = {"plan .", "plan a", "plan a/f1"};
    c.writerCalls = {"metadata a/f1"};
    c.writersMayHaveStopped = true;
    c.failed = {"a/f1", ""};
    c.entries = 3;
    cases.push_back(c);
  }
  {
    // The last file, so that the walk has nothing left to do before it
    // waits for the writers and meets the failure.
    Case c = Named("a file's metadata fails on an attribute, on a writer's thread: no link, no directory's metadata");
    c.plans.failingMetadata = "top";
    c.result = kAccessDenied;
    c.walkCalls = {"plan .", "plan a", "plan a/f1", "plan a/f2", "plan a/pipe", "make a/pipe",
                   "metadata a/pipe", "plan b", "plan b/f3", "plan b/locked", "plan top"};
    c.writerCalls = kAllFiles;
    c.writersMayHaveStopped = true;  // the first failure drops what is queued
    c.failed = {"top", "user.refused"};
    c.skipped = kLocked;
    c.entries = 8;
    cases.push_back(c);
  }
  {
    Case c = Named("the metadata of an entry made by name fails on an attribute");
    c.plans.failingMetadata = "a/pipe";
    c.result = kAccessDenied;
    c.walkCalls = {"plan .", "plan a", "plan a/f1", "plan a/f2", "plan a/pipe", "make a/pipe", "metadata a/pipe"};
    c.writerCalls = {"metadata a/f1", "metadata a/f2"};
    c.writersMayHaveStopped = true;
    c.failed = {"a/pipe", "user.refused"};
    c.entries = 4;
    cases.push_back(c);
  }
  {
    Case c = Named("a directory's metadata fails on an attribute, after everything else");
    c.plans.failingMetadata = "b";
    c.result = kAccessDenied;
    c.walkCalls = {kWholeWalk.begin(), kWholeWalk.end() - 2};
    c.writerCalls = kAllFiles;
    c.failed = {"b", "user.refused"};
    c.skipped = kLocked;
    c.entries = 9;
    c.links = 1;
    cases.push_back(c);
  }
  return cases;
}

class ExtractWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zarnfs::testing::WriteImage(work_.Path(), "tree", Tree()), S_OK);
    std::u16string folder;
    os::Utf8ToWide(work_.Path(), &folder);
    ASSERT_EQ(ImageReader::Open(folder, u"tree", &reader_), S_OK);
  }

  fs::path destination() const { return work_.Path("dest"); }

  // One walk into the destination (made when missing) over `recording`.
  HRESULT Walk(RecordingDestination* recording, const ExtractOptions& options, ExtractReport* report,
               FailedEntry* failed) {
    fs::create_directories(destination());
    os::UniqueFd directory(::open(destination().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(directory.valid());
    extract::Walk walk(*reader_, options, recording, report);
    const HRESULT hr = walk.Run(directory.get());
    *failed = walk.failed();
    return hr;
  }

  void Prepare(Before before) {
    if (before == Before::kNothing) return;
    RecordingDestination first(*reader_, Plans());
    ExtractReport report;
    FailedEntry failed;
    ASSERT_EQ(Walk(&first, ExtractOptions(), &report, &failed), S_OK) << failed.path;
    if (before == Before::kFinishedRunWithoutF2) fs::remove(destination() / "a" / "f2");
  }

  test_support::TempTree work_;
  std::unique_ptr<ImageReader> reader_;
};

TEST_F(ExtractWalkTest, AsksTheDestinationForWhatEachWalkNeedsInItsOrder) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    fs::remove_all(destination());
    Prepare(c.before);
    RecordingDestination recording(*reader_, c.plans);
    ExtractOptions options;
    options.paths = c.paths;
    options.strict = c.strict;
    uint64_t stopAt = c.stopAtEntry;
    if (stopAt != 0) {
      options.progress = [](uint64_t entries, uint64_t, void* context) {
        return entries >= *static_cast<uint64_t*>(context) ? 1 : 0;
      };
      options.progressContext = &stopAt;
    }
    ExtractReport report;
    FailedEntry failed;
    EXPECT_EQ(Walk(&recording, options, &report, &failed), c.result);

    std::vector<std::string> walkCalls, writerCalls;
    size_t lastWriterCall = 0, firstDirectoryMetadata = SIZE_MAX;
    const std::vector<RecordingDestination::Call> calls = recording.calls();
    for (size_t i = 0; i < calls.size(); ++i) {
      (calls[i].onWriter ? writerCalls : walkCalls).push_back(calls[i].text);
      if (calls[i].onWriter) lastWriterCall = i;
      if (!calls[i].onWriter && calls[i].text.find(" [") != std::string::npos) {
        firstDirectoryMetadata = std::min(firstDirectoryMetadata, i);
      }
    }
    EXPECT_EQ(walkCalls, c.walkCalls);
    std::sort(writerCalls.begin(), writerCalls.end());
    if (c.writersMayHaveStopped) {
      EXPECT_TRUE(std::includes(c.writerCalls.begin(), c.writerCalls.end(), writerCalls.begin(), writerCalls.end()))
          << ::testing::PrintToString(writerCalls);
    } else {
      EXPECT_EQ(writerCalls, c.writerCalls);
    }
    if (firstDirectoryMetadata != SIZE_MAX && !writerCalls.empty()) {
      EXPECT_LT(lastWriterCall, firstDirectoryMetadata) << "a directory's metadata before a file in it was whole";
    }
    if (FAILED(c.result)) {
      EXPECT_EQ(failed.path, c.failed.path);
      EXPECT_EQ(failed.attribute, c.failed.attribute);
    }
    std::vector<std::pair<std::string, std::string>> skipped;
    for (const SkippedEntry& entry : report.skipped) skipped.emplace_back(entry.path, entry.what);
    EXPECT_EQ(skipped, c.skipped);
    EXPECT_EQ(report.entries, c.entries);
    EXPECT_EQ(report.kept, c.kept);
    EXPECT_EQ(report.links, c.links);
    if (SUCCEEDED(c.result)) {
      EXPECT_TRUE(fs::equivalent(destination() / "a" / "f1", destination() / "b" / "again"));
      EXPECT_FALSE(fs::exists(fs::symlink_status(destination() / "b" / "locked")));
      EXPECT_FALSE(fs::exists(fs::symlink_status(destination() / "b" / "locked2")));
    }
  }
}

}  // namespace
}  // namespace zarnfs::extract
