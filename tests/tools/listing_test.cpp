// `pelorin ls` against coreutils' ls of the same tree extracted from the
// image (which shows what the mount shows): every kind of entry, owners,
// modes with their set-id and sticky bits, times in the local zone and in
// UTC, names quoted on a terminal; and --json of ls, info, verify and gc read
// back by a JSON parser and checked against the entries.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_tree.h"
#include "tests/tools/pelorin_runner.h"

namespace tools_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A fixed time for every entry, with a fraction the image keeps (100 ns).
constexpr time_t kSeconds = 1614834367;  // 2021-03-04 05:06:07 UTC
constexpr long kNanoseconds = 123456700;

// Sets the access and the write time; without following links, so that a link gets the time and
// not its target.
void SetTime(const std::string& path) {
  const struct timespec times[2] = {{kSeconds, kNanoseconds}, {kSeconds, kNanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void MakeSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less leaves room for the closing zero, which the zeroed address already holds.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  // The socket's entry in the file system stays after the descriptor is closed, and it is all the
  // test needs.
  close(fd);
}

// Every kind of entry Linux has, built once as root, imaged and extracted.
class ListingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // work_ stays null here, and SetUp takes that as the sign to skip.
    if (geteuid() != 0) return;  // devices and other owners need root
    work_ = new test_support::TempTree;
    const test_support::TempTree& w = *work_;
    w.MakeDirectory("tree/dir/sub");
    w.WriteFile("tree/dir/inner.txt", "inner\n");
    w.WriteFile("tree/dir/sub/deep.txt", "deep\n");
    w.WriteFile("tree/file", "hello\n");
    // Two names of one file, so the link count of 2 is compared as well.
    w.HardLink("tree/file", "tree/hard");
    w.Symlink("file", "tree/link");
    w.Symlink("dir", "tree/dirlink");
    ASSERT_EQ(mkfifo(w.Path("tree/fifo").c_str(), 0640), 0);
    MakeSocket(w.Path("tree/sock"));
    ASSERT_EQ(mknod(w.Path("tree/chr").c_str(), S_IFCHR | 0620, makedev(1, 3)), 0);
    ASSERT_EQ(mknod(w.Path("tree/blk").c_str(), S_IFBLK | 0660, makedev(7, 12)), 0);
    w.WriteFile("tree/suid", "", 04755);
    w.WriteFile("tree/sgid", "", 02750);
    w.WriteFile("tree/nox", "", 06644);  // set-id bits without execute: S and S
    w.MakeDirectory("tree/sticky", 01777);
    // chmod is not subject to the umask, so these four modes are exact whatever the umask of the
    // run is.
    ASSERT_EQ(chmod(w.Path("tree/sticky").c_str(), 01777), 0);
    ASSERT_EQ(chmod(w.Path("tree/suid").c_str(), 04755), 0);
    ASSERT_EQ(chmod(w.Path("tree/sgid").c_str(), 02750), 0);
    ASSERT_EQ(chmod(w.Path("tree/nox").c_str(), 06644), 0);
    w.WriteFile("tree/own", "theirs\n");
    ASSERT_EQ(lchown(w.Path("tree/own").c_str(), 1234, 5678), 0);
    // lchown changes the owner of the link itself and leaves tree/file to root.
    ASSERT_EQ(lchown(w.Path("tree/link").c_str(), 1234, 5678), 0);
    // Times come last, as making an entry changes the write time of its directory. The iterator
    // does not go through dirlink and does not visit the root, which gets its time on its own.
    for (const auto& entry : fs::recursive_directory_iterator(w.Path("tree"))) SetTime(entry.path().string());
    SetTime(w.Path("tree"));
    image_ = w.Path("tree.zarn");
    ASSERT_EQ(Pelorin({"create", image_, w.Path("tree")}).status, 0);
    // Run as root, so that owners and device nodes can be restored for ls to show.
    ASSERT_EQ(Pelorin({"extract", "-q", image_, w.Path("out")}).status, 0);
  }
  static void TearDownTestSuite() {
    // Deleting null, when nothing was built, does nothing.
    delete work_;
    work_ = nullptr;
  }
  void SetUp() override {
    if (work_ == nullptr) GTEST_SKIP() << "needs root (devices, other owners)";
  }

  static std::string Path(const std::string& relative) { return work_->Path(relative); }

  static test_support::TempTree* work_;
  static std::string image_;
};

test_support::TempTree* ListingTest::work_ = nullptr;
std::string ListingTest::image_;

// The fields of each line of a long listing, by the entry's name (the field
// after the time, to the end of the line), without ls's "total" line.
std::map<std::string, std::vector<std::string>> LongLines(const std::string& text) {
  std::map<std::string, std::vector<std::string>> lines;
  for (const std::string& line : Lines(text)) {
    // The total counts blocks on disk, which says nothing about the entries.
    if (line.rfind("total ", 0) == 0) continue;
    std::istringstream in(line);
    std::vector<std::string> fields;
    std::string field;
    while (in >> field) fields.push_back(field);
    // mode links owner group size|major, minor date time name [-> target]
    const bool device = line[0] == 'c' || line[0] == 'b';
    // A device has "1, 3" where others have one size, which makes two fields and moves the name
    // from 7 to 8.
    const size_t nameAt = device ? 8 : 7;
    if (fields.size() <= nameAt) {
      ADD_FAILURE() << "short line: " << line;
      continue;
    }
    // Splitting at blanks drops the column padding, so only the values are compared. The arrow and
    // target of a link stay among its fields. It works as long as no name in the tree holds a
    // blank.
    lines[fields[nameAt]] = fields;
  }
  return lines;
}

// A fixed locale keeps the language and sorting of ls the same on each machine.
const std::map<std::string, std::string> kCoreutilsEnvironment = {{"LC_ALL", "C.UTF-8"}};

// The map is taken by value, so the shared environment is not changed and calls can be nested.
std::map<std::string, std::string> With(std::map<std::string, std::string> environment, const std::string& name,
                                        const std::string& value) {
  environment[name] = value;
  return environment;
}

TEST_F(ListingTest, LongListingIsWhatLsShowsOfTheExtractedTree) {
  struct Case {
    const char* what;
    std::vector<std::string> pelorin;
    std::vector<std::string> ls;
    const char* zone;
  };
  // In these zone strings the sign counts westwards: 05:06 UTC is shown as 14:06 with JST-9 and as
  // 01:36 with NST+3:30. The half hour catches a zone handled in whole hours only.
  const std::vector<Case> cases = {
      {"names, local zone", {"-l"}, {"-l"}, "JST-9"},
      {"numbers, local zone", {"-ln"}, {"-ln"}, "NST+3:30"},
      {"--utc against ls in UTC", {"-l", "--utc"}, {"-l"}, "UTC0"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ours{"ls", image_};
    ours.insert(ours.end(), c.pelorin.begin(), c.pelorin.end());
    std::vector<std::string> theirs{"ls", "--time-style=long-iso", Path("out")};
    theirs.insert(theirs.end(), c.ls.begin(), c.ls.end());
    // --utc is asked in another zone than ls runs in.
    const std::string ourZone = std::string(c.what).find("--utc") != std::string::npos ? "JST-9" : c.zone;
    // If --utc had no effect, our side would show 14:06 against the 05:06 of ls.
    const Ran got = Pelorin(ours, With(kCoreutilsEnvironment, "TZ", ourZone));
    const Ran want = RunProgram(theirs, With(kCoreutilsEnvironment, "TZ", c.zone));
    ASSERT_EQ(got.status, 0) << c.what << got.err;
    ASSERT_EQ(want.status, 0) << c.what << want.err;
    const auto ourLines = LongLines(got.out);
    const auto theirLines = LongLines(want.out);
    std::set<std::string> ourNames, theirNames;
    for (const auto& [name, fields] : ourLines) ourNames.insert(name);
    for (const auto& [name, fields] : theirLines) theirNames.insert(name);
    // The sets are compared here because the loop below passes over a name that our listing lacks.
    EXPECT_EQ(ourNames, theirNames) << c.what;
    for (const auto& [name, fields] : theirLines) {
      auto ours_ = ourLines.find(name);
      if (ours_ == ourLines.end()) continue;
      std::vector<std::string> expected = fields;
      // A directory shows one link and no size through the mount, where the
      // extracted one counts its subdirectories and its blocks.
      if (fields[0][0] == 'd') {
        // Our own link count and size are copied into the expected fields, so mode, owner, group,
        // time and name are still compared for a directory.
        expected[1] = ours_->second[1];
        expected[4] = ours_->second[4];
        EXPECT_EQ(ours_->second[1], "1") << name;
      }
      EXPECT_EQ(ours_->second, expected) << c.what << ": " << name << "\nours:\n" << got.out << "ls:\n" << want.out;
    }
  }
  // Every kind of entry was there to be compared.
  const auto lines = LongLines(Pelorin({"ls", image_, "-l"}).out);
  // Guards against a tree that lost a kind of entry, for which the comparison above would pass
  // without noticing.
  std::set<char> kinds;
  for (const auto& [name, fields] : lines) kinds.insert(fields[0][0]);
  EXPECT_EQ(kinds, (std::set<char>{'-', 'd', 'l', 'p', 's', 'c', 'b'}));
  EXPECT_EQ(lines.at("suid")[0], "-rwsr-xr-x");
  EXPECT_EQ(lines.at("sgid")[0], "-rwxr-s---");
  // 06644 is rw-r--r-- with both set-id bits; a capital S shows that the execute bit under it is
  // off.
  EXPECT_EQ(lines.at("nox")[0], "-rwSr-Sr--");
  EXPECT_EQ(lines.at("sticky")[0], "drwxrwxrwt");
  // The last field of a link's line is its target, after the arrow.
  EXPECT_EQ(lines.at("link").back(), "file");
}

TEST_F(ListingTest, RecursiveListingIsWhatLsRShows) {
  const Ran got = Pelorin({"ls", "-R", image_, "dir"});
  // ls runs inside the extracted tree, so both sides are asked for the relative "dir" and print
  // the same folder headings. The output is compared whole, order included.
  const Ran want = RunProgram({"ls", "-R", "dir"}, {{"LC_ALL", "C"}}, Path("out"));
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, want.out);
}

// A JSON document of `pelorin ARGS`, which must be the whole of stdout.
Json JsonOf(const std::vector<std::string>& args, int status = 0) {
  const Ran ran = Pelorin(args);
  EXPECT_EQ(ran.status, status) << ran.err;
  try {
    // parse throws on text after the document too, so a stray message on stdout fails the test.
    return Json::parse(ran.out);
  } catch (const Json::exception& e) {
    ADD_FAILURE() << "not one JSON document: " << e.what() << "\n" << ran.out;
    return Json::object();
  }
}

std::string Rfc3339(const struct timespec& time) {
  std::tm fields{};
  // gmtime_r gives UTC whatever zone the tests run in.
  gmtime_r(&time.tv_sec, &fields);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
  char fraction[16];
  // Nine digits with leading zeros: 5000 ns is ".000005000", where unpadded digits would read as
  // half a second.
  std::snprintf(fraction, sizeof fraction, ".%09ld", time.tv_nsec);
  return std::string(text) + fraction + "Z";
}

const char* TypeOf(mode_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISLNK(mode)) return "symlink";
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "char-device";
  if (S_ISBLK(mode)) return "block-device";
  // Regular files end here, as does a kind not named above.
  return "file";
}

TEST_F(ListingTest, LsJsonDescribesEveryEntryAsStatSeesItExtracted) {
  const Json listing = JsonOf({"ls", "-R", "--json", image_});
  EXPECT_EQ(listing["image"], image_);
  // No path was given on the command line, so the document says the root with an empty one.
  EXPECT_EQ(listing["path"], "");
  std::set<std::string> listed;
  for (const Json& entry : listing["entries"]) {
    const std::string path = entry["path"];
    listed.insert(path);
    struct stat st{};
    // The listed paths are relative to the image's root, so each one is looked up directly below
    // the extracted tree.
    ASSERT_EQ(lstat(Path("out/" + path).c_str(), &st), 0) << path;
    EXPECT_EQ(entry["name"], fs::path(path).filename().string());
    EXPECT_EQ(entry["type"], TypeOf(st.st_mode)) << path;
    // The whole st_mode is expected, kind bits included: a regular file with 0644 is 0100644, or
    // 33188.
    EXPECT_EQ(entry["mode"], st.st_mode) << path;
    EXPECT_EQ(entry["uid"], st.st_uid) << path;
    EXPECT_EQ(entry["gid"], st.st_gid) << path;
    EXPECT_EQ(entry["mtime"], Rfc3339(st.st_mtim)) << path;
    // The links and size of a directory differ between the image and the disk, as in the long
    // listing, so they are left out.
    if (!S_ISDIR(st.st_mode)) {
      EXPECT_EQ(entry["links"], st.st_nlink) << path;
      EXPECT_EQ(entry["size"], st.st_size) << path;
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      EXPECT_EQ(entry["major"], major(st.st_rdev)) << path;
      EXPECT_EQ(entry["minor"], minor(st.st_rdev)) << path;
    } else {
      // Fields that do not apply must be absent, so a reader can test for the key.
      EXPECT_FALSE(entry.contains("major")) << path;
    }
    if (S_ISLNK(st.st_mode)) {
      EXPECT_EQ(entry["target"], fs::read_symlink(Path("out/" + path)).string()) << path;
    } else {
      EXPECT_FALSE(entry.contains("target")) << path;
    }
    // The user 1234 must have no name on the machine that runs this; its entries then hold null,
    // and the rest belong to root.
    EXPECT_EQ(entry["user"].is_null(), st.st_uid == 1234) << path;
    if (st.st_uid == 0) {
      EXPECT_EQ(entry["user"], "root") << path;
    }
  }
  std::set<std::string> extracted;
  for (const auto& entry : fs::recursive_directory_iterator(Path("out"))) {
    extracted.insert(entry.path().lexically_relative(Path("out")).string());
  }
  // The loop showed that each listed entry exists; this shows that none on disk was left out.
  EXPECT_EQ(listed, extracted);
}

TEST_F(ListingTest, InfoVerifyAndGcJsonAreTheirReportsAsDocuments) {
  const Json info = JsonOf({"info", "--json", image_});
  const std::vector<std::string> text = Lines(Pelorin({"info", image_}).out);
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"entries", "entries"},           {"records", "records"},           {"bytes", "bytes"},
      {"zero_bytes", "zero bytes"},     {"stored_bytes", "stored bytes"}, {"shared_bytes", "shared bytes"},
      {"unique_bytes", "unique bytes"}, {"compressed_bytes", "compressed"}};
  // The text report has one line more than the fields; the first eight lines are compared below,
  // in this order.
  ASSERT_EQ(text.size(), fields.size() + 1);
  for (size_t i = 0; i < fields.size(); ++i) {
    char line[128];
    // The label is padded to 14 places: "entries" is followed by seven blanks of padding, one more
    // blank and the number.
    std::snprintf(line, sizeof line, "%-14s %llu", fields[i].second.c_str(),
                  static_cast<unsigned long long>(info[fields[i].first].get<uint64_t>()));
    EXPECT_EQ(text[i], line);
  }
  // The root, the 14 names below it and the 3 in dir.
  EXPECT_EQ(info["entries"], 18);
  EXPECT_EQ(info["base_images"], Json::array());

  const Json ok = JsonOf({"verify", "--json", image_});
  EXPECT_EQ(ok, (Json{{"image", image_}, {"ok", true}}));
  // The command fails with status 1 and must still print a whole document, with the error in it.
  const Json missing = JsonOf({"verify", "--json", Path("nothing")}, 1);
  EXPECT_EQ(missing["ok"], false);
  EXPECT_EQ(missing["error"]["code"], "0x80070002");

  const Json gc = JsonOf({"gc", "--json", Path("")});
  EXPECT_EQ(gc["directory"], Path(""));
  // The suite's folder holds one image, tree.zarn.
  EXPECT_EQ(gc["images_kept"], 1);
  for (const char* field : {"data_files_removed", "temporaries_removed", "bytes_freed", "open_readers",
                            "data_files_kept", "bytes_kept", "dead_leases_removed"}) {
    // Only the type is checked: a count that is missing, negative or fractional fails.
    EXPECT_TRUE(gc[field].is_number_unsigned()) << field;
  }
}

// Names ls quotes in some way on a terminal, or escapes everywhere.
const std::vector<std::string> kAwkwardNames = {
    "plain",  "a b",        "it's",      "dq\"x",      "$HOME",        "tab\tx",   "nl\nx",
    "esc\033x", "#hash",    "x#y",       "~tilde",     "x~y",          "star*",    "q?",
    "back\\slash", "caf\xC3\xA9", "raw\xFF", "c1\xC2\x9B", "{",        "semi;colon", "eq=x",
    "br[x]",  "it's \"both\"", "bang!", "amp&",      "pipe|",        "paren(",   "ok-._:,+@%",
};

class QuotingTest : public ::testing::Test {
 protected:
  // Runs before each test and needs no root, as these are plain files of the user running it.
  void SetUp() override {
    work_.MakeDirectory("tree");
    for (const std::string& name : kAwkwardNames) {
      work_.WriteFile("tree/" + name, "");
      // One time for the files makes the long listings comparable line by line.
      SetTime(work_.Path("tree/" + name));
    }
    image_ = work_.Path("names.zarn");
    ASSERT_EQ(Pelorin({"create", image_, work_.Path("tree")}).status, 0);
  }

  test_support::TempTree work_;
  std::string image_;
};

// A multiset ignores the order of the lines but counts repeats. With --literal the name "nl\nx"
// falls apart into the lines "nl" and "x" on both sides alike.
std::multiset<std::string> LineSet(const std::string& text) {
  std::multiset<std::string> lines;
  for (const std::string& line : Lines(text)) {
    if (line.rfind("total ", 0) != 0) lines.insert(line);
  }
  return lines;
}

TEST_F(QuotingTest, OnATerminalNamesAreQuotedAsLsQuotesThem) {
  // The same zone and terminal type go to both commands, so only their own output can differ.
  const auto environment = With(With(kCoreutilsEnvironment, "TZ", "UTC0"), "TERM", "xterm");
  struct Case {
    const char* what;
    std::vector<std::string> pelorin;
    std::vector<std::string> ls;
  };
  const uid_t uid = getuid();
  // ls gets -1 because on a terminal it would set names in columns. In the long case whole lines
  // are compared, padding included, so the alignment counts here.
  const std::vector<Case> cases = {
      {"one per line", {}, {"-1"}},
      {"long, aligned past the quotes", {"-ln", "--utc"}, {"-ln", "--time-style=long-iso"}},
      {"literal", {"--literal"}, {"-1", "--literal"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ours{PELORIN_CLI, "ls", image_};
    ours.insert(ours.end(), c.pelorin.begin(), c.pelorin.end());
    // ls reads the source tree itself; nothing is extracted in this test.
    std::vector<std::string> theirs{"ls", work_.Path("tree")};
    theirs.insert(theirs.end(), c.ls.begin(), c.ls.end());
    const Ran got = OnTerminal(ours, environment);
    const Ran want = OnTerminal(theirs, environment);
    ASSERT_EQ(got.status, 0) << got.out;
    // The mount shows these files as the user's that mounts it, as they are here.
    ASSERT_EQ(uid, geteuid());
    EXPECT_EQ(LineSet(got.out), LineSet(want.out)) << c.what << "\nours:\n" << got.out << "ls:\n" << want.out;
  }
}

TEST_F(QuotingTest, IntoAPipeNamesAreRawUnlessTheyHoldControlCharacters) {
  const Ran got = Pelorin({"ls", image_});
  ASSERT_EQ(got.status, 0);
  const std::multiset<std::string> lines = LineSet(got.out);
  // One line per name: a newline in a name cannot split it.
  EXPECT_EQ(lines.size(), kAwkwardNames.size());
  for (const char* raw : {"a b", "it's", "$HOME", "star*", "caf\xC3\xA9", "back\\slash"}) {
    EXPECT_EQ(lines.count(raw), 1u) << raw;
  }
  // Bytes that need it stand as escapes in $'...' between quoted parts: 0xFF is octal 377. The
  // bytes C2 9B are valid UTF-8 but encode a control character, so they are escaped, while the
  // accented letter above stays raw.
  for (const char* escaped : {"'tab'$'\\t''x'", "'nl'$'\\n''x'", "'esc'$'\\033''x'", "'raw'$'\\377'",
                              "'c1'$'\\302\\233'"}) {
    EXPECT_EQ(lines.count(escaped), 1u) << escaped << "\n" << got.out;
  }
  const Ran literal = Pelorin({"ls", "--literal", image_});
  std::string all;
  for (const std::string& name : kAwkwardNames) all += name;
  std::string listed = literal.out;
  // A newline inside a name cannot be told from one that ends a line, so both kinds are dropped on
  // both sides.
  listed.erase(std::remove(listed.begin(), listed.end(), '\n'), listed.end());
  std::string wanted = all;
  wanted.erase(std::remove(wanted.begin(), wanted.end(), '\n'), wanted.end());
  // Sorting the bytes takes the order of the listing out of the comparison; a byte lost, added or
  // changed still shows.
  std::sort(listed.begin(), listed.end());
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(listed, wanted) << "--literal changed the bytes of a name";
}

TEST_F(QuotingTest, JsonKeepsEveryByteOfANameThatIsNoText) {
  const Json listing = JsonOf({"ls", "--json", image_});
  bool found = false;
  for (const Json& entry : listing["entries"]) {
    if (!entry.contains("name_bytes")) {
      // A name without name_bytes must be exact text, with no replacement character in it.
      EXPECT_EQ(entry["name"].get<std::string>().find("\xEF\xBF\xBD"), std::string::npos) << entry.dump();
      continue;
    }
    found = true;
    EXPECT_EQ(entry["name"], "raw\xEF\xBF\xBD");
    // The characters become numbers in the document, so this is the array 114, 97, 119, 255: the
    // real bytes, where "name" has the replacement character for 0xFF.
    EXPECT_EQ(entry["name_bytes"], (Json{'r', 'a', 'w', 0xFF}));
  }
  // Without this, a listing in which no entry has name_bytes would pass.
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace tools_test
