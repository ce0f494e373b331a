// The command line of `pelorin`: each command with good, missing and unknown
// arguments (exit status and first line), --version, help, the words of the
// failures users meet, create --fresh, progress on a terminal, and the line
// verify prints for a damaged chunk.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zarnfs/format/format.h"
#include "tests/support/temp_tree.h"
#include "tests/tools/pelorin_runner.h"

namespace tools_test {
namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& path) {
  // Binary mode and stream iterators keep each byte, line ends included. A file that cannot be
  // opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A small tree and an image of it in a folder of images, made once.
class CommandLineTest : public ::testing::Test {
 protected:
  // gtest runs this before each test on a new fixture object, so a test may change or damage its
  // tree without touching another's. The table test leans on these exact contents: "docs" is the
  // first name ls gives, and the two files, docs and the tree's root make up the 4 entries info
  // reports.
  void SetUp() override {
    work_.MakeDirectory("tree/docs");
    work_.WriteFile("tree/docs/readme.txt", "hello\n");
    work_.WriteFile("tree/top.txt", "top\n");
    work_.MakeDirectory("images");
    work_.MakeDirectory("mounts");
    work_.WriteFile("plain", "not an image\n");
    ASSERT_EQ(Pelorin({"create", Path("images/a.zarn"), Path("tree")}).status, 0);
  }

  std::string Path(const std::string& relative) const { return work_.Path(relative); }
  // Sends mounts below the test's own tree, which is why the mount case can expect its folder at
  // mounts/GUID.
  std::map<std::string, std::string> Environment() const { return {{"ZARNFS_MOUNT_ROOT", Path("mounts")}}; }

  test_support::TempTree work_;
};

// Mounting needs both a FUSE device that opens for reading and writing and an effective user of
// root. Where either is missing, the cases marked needsMount are skipped rather than failed.
bool CanMount() {
  const int fd = open("/dev/fuse", O_RDWR);
  if (fd < 0) return false;
  close(fd);
  return geteuid() == 0;
}

TEST_F(CommandLineTest, EachCommandWithGoodMissingAndUnknownArguments) {
  const std::string image = Path("images/a.zarn");
  // The mount and unmount cases share this volume name, so the second takes down what the first
  // put up.
  const std::string guid = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string firstLine;  // of stdout when it succeeds, of stderr else
    bool needsMount = false;
  };
  // The cases run in this order and build on each other. The first one adds b.zarn beside the
  // fixture's a.zarn, so gc later reports 2 images kept; unmount must follow mount. A new case
  // that leaves another image in the images folder before gc changes that count. For push, pull,
  // login and logout there are just argument errors, so no registry has to be running.
  const std::vector<Case> cases = {
      {"create", {"create", Path("images/b.zarn"), Path("tree"), "-q"}, 0, ""},
      {"create, missing", {"create"}, 2, "pelorin create: IMAGE is required"},
      {"create, unknown", {"create", Path("images/b.zarn"), Path("tree"), "--bogus"}, 2,
       "pelorin create: unknown option --bogus"},
      {"mount", {"mount", image, "--volume", guid}, 0, guid + " " + Path("mounts") + "/" + guid, true},
      {"mount, missing", {"mount"}, 2, "pelorin mount: IMAGE is required"},
      {"mount, unknown", {"mount", image, "--bogus"}, 2, "pelorin mount: unknown option --bogus"},
      {"unmount", {"unmount", guid}, 0, "", true},
      {"unmount, missing", {"unmount"}, 2, "pelorin unmount: GUID is required"},
      {"unmount, unknown", {"unmount", guid, "--bogus"}, 2, "pelorin unmount: unknown option --bogus"},
      {"ls", {"ls", image}, 0, "docs"},
      {"ls, missing", {"ls"}, 2, "pelorin ls: IMAGE is required"},
      {"ls, unknown", {"ls", image, "--bogus"}, 2, "pelorin ls: unknown option --bogus"},
      {"ls, an argument too many", {"ls", image, "docs", "more"}, 2, "pelorin ls: unexpected argument more"},
      {"cat", {"cat", image, "docs/readme.txt"}, 0, "hello"},
      {"cat, missing", {"cat", image}, 2, "pelorin cat: PATH is required"},
      {"cat, unknown", {"cat", image, "top.txt", "-z"}, 2, "pelorin cat: unknown option -z"},
      {"extract", {"extract", image, Path("out"), "-q"}, 0, ""},
      {"extract, missing", {"extract", image}, 2, "pelorin extract: DEST is required"},
      {"extract, unknown", {"extract", image, Path("out2"), "--bogus"}, 2, "pelorin extract: unknown option --bogus"},
      {"info", {"info", image}, 0, "entries        4"},
      {"info, missing", {"info"}, 2, "pelorin info: IMAGE is required"},
      {"info, unknown", {"info", image, "--bogus"}, 2, "pelorin info: unknown option --bogus"},
      {"verify", {"verify", image}, 0, image + ": ok"},
      {"verify, missing", {"verify"}, 2, "pelorin verify: IMAGE is required"},
      {"verify, unknown", {"verify", image, "--bogus"}, 2, "pelorin verify: unknown option --bogus"},
      {"gc", {"gc", Path("images")}, 0, "images kept 2, data files removed 0, temporaries removed 0, bytes freed 0"},
      {"gc, missing", {"gc"}, 2, "pelorin gc: DIR is required"},
      {"gc, unknown", {"gc", Path("images"), "--bogus"}, 2, "pelorin gc: unknown option --bogus"},
      {"push, missing", {"push", image}, 2, "pelorin push: REF is required"},
      {"push, unknown", {"push", image, "localhost:1/x", "--bogus"}, 2, "pelorin push: unknown option --bogus"},
      {"pull, missing", {"pull"}, 2, "pelorin pull: REF is required"},
      {"pull, unknown", {"pull", "localhost:1/x", Path("pulled"), "--bogus"}, 2,
       "pelorin pull: unknown option --bogus"},
      {"login, missing", {"login"}, 2, "pelorin login: REGISTRY is required"},
      {"login, unknown", {"login", "localhost:1", "--bogus"}, 2, "pelorin login: unknown option --bogus"},
      {"logout, missing", {"logout"}, 2, "pelorin logout: REGISTRY is required"},
      {"logout, unknown", {"logout", "localhost:1", "--bogus"}, 2, "pelorin logout: unknown option --bogus"},
      {"version", {"version"}, 0, "pelorin " PELORIN_VERSION},
      {"version, unknown", {"version", "--bogus"}, 2, "pelorin version: unknown option --bogus"},
      {"help", {"help", "verify"}, 0, "Check every checksum of an image and its data"},
      {"help, unknown", {"help", "--bogus"}, 2, "pelorin help: unknown option --bogus"},
      {"help of no command", {"help", "frob"}, 2, "pelorin help: frob is no command"},
      {"no command", {}, 2, "pelorin: a command is required"},
      {"an unknown command", {"frob"}, 2, "pelorin: frob is no command"},
      {"an unknown option", {"--badopt"}, 2, "pelorin: unknown option --badopt"},
  };
  const bool canMount = CanMount();
  for (const Case& c : cases) {
    // Mount and unmount carry the flag together, so unmount is not tried on a volume that was
    // never mounted.
    if (c.needsMount && !canMount) continue;
    const Ran ran = Pelorin(c.args, Environment());
    EXPECT_EQ(ran.status, c.status) << c.what << "\n" << ran.out << ran.err;
    // The stream is picked by the expected status, not the actual one. Both streams go into the
    // message, so an unexpected failure still shows its words.
    EXPECT_EQ(FirstLine(c.status == 0 ? ran.out : ran.err), c.firstLine) << c.what << "\n" << ran.out << ran.err;
    // A usage error also gives the command's usage line, as --help has it.
    if (c.status != 2) continue;
    const std::vector<std::string> lines = Lines(ran.err);
    // Stops the test before lines[1] is read from a list too short to hold it.
    ASSERT_GE(lines.size(), 2u) << c.what;
    // Searching backwards from position 0 can match at the very start alone, so this is a test for
    // a prefix.
    EXPECT_EQ(lines[1].rfind("Usage: pelorin", 0), 0u) << c.what << ": " << lines[1];
  }
}

TEST_F(CommandLineTest, VersionNamesTheFormatVersionsOfTheStore) {
  const Ran version = Pelorin({"--version"});
  ASSERT_EQ(version.status, 0) << version.err;
  const std::vector<std::string> lines = Lines(version.out);
  ASSERT_EQ(lines.size(), 3u) << version.out;
  EXPECT_EQ(lines[0], "pelorin " PELORIN_VERSION);
  // Only the start of this line is fixed; more text may follow the version range. The numbers come
  // from the store's own constants, so a new format version needs no change here.
  EXPECT_EQ(lines[1].rfind("image files: writes format version " + std::to_string(zarnfs::kFormatVersion) +
                               ", reads versions " + std::to_string(zarnfs::kFormatVersion1) + " to " +
                               std::to_string(zarnfs::kFormatVersion),
                           0),
            0u)
      << lines[1];
  EXPECT_EQ(lines[2], "data files: writes format version " + std::to_string(zarnfs::kDataFileVersion) +
                          ", reads version " + std::to_string(zarnfs::kDataFileVersion));
  // The short option and the command must print the same bytes as --version, not merely a similar
  // text.
  for (const char* other : {"-V", "version"}) {
    const Ran same = Pelorin({other});
    EXPECT_EQ(same.status, 0) << other;
    EXPECT_EQ(same.out, version.out) << other;
  }
}

TEST_F(CommandLineTest, HelpIsTheHelpOfTheProgramOrOfTheCommand) {
  const Ran program = Pelorin({"--help"});
  ASSERT_EQ(program.status, 0);
  // Each form of help is compared with the other in full; the searches that follow then need to
  // look at one of them only.
  EXPECT_EQ(Pelorin({"help"}).out, program.out);
  EXPECT_NE(program.out.find("Exit status: 0 when"), std::string::npos) << program.out;
  for (const char* command : {"create", "ls", "mount", "gc", "extract", "push"}) {
    const Ran own = Pelorin({command, "--help"});
    ASSERT_EQ(own.status, 0) << command;
    EXPECT_EQ(Pelorin({"help", command}).out, own.out) << command;
    EXPECT_NE(own.out.find(std::string("Usage: pelorin ") + command), std::string::npos) << own.out;
  }
}

TEST_F(CommandLineTest, FailuresUsersMeetAreSaidInWords) {
  const std::string plain = Path("plain");
  const std::string directory = Path("tree");
  // The tail shared by the three cases that meet the file "plain", where the error's number and
  // system text follow the command's own words.
  const std::string notAnImage = " (0x8007000B An attempt was made to load a program with an incorrect format.)";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"info of a directory", {"info", directory}, "pelorin: " + directory + ": is a directory, not an image file"},
      {"ls of a directory", {"ls", directory}, "pelorin: " + directory + ": is a directory, not an image file"},
      {"mount of a directory", {"mount", directory},
       "pelorin: mount " + directory + ": " + directory + " is a directory, not an image file"},
      {"ls of a file that is no image", {"ls", plain}, "pelorin: " + plain + ": is not an image" + notAnImage},
      {"create over a file that is no image", {"create", plain, directory},
       "pelorin: create " + plain + ": " + plain + " is not an image" + notAnImage},
      {"create --fresh over a file that is no image", {"create", "--fresh", plain, directory},
       "pelorin: create " + plain + ": " + plain + " is not an image" + notAnImage},
      {"create over a directory", {"create", directory, directory},
       "pelorin: create " + directory + ": " + directory + " is a directory, not an image file"},
      {"gc of /proc", {"gc", "/proc"},
       "pelorin: gc /proc: /proc is not a folder of images (it holds no zarnfs.data folder)"},
      {"gc of a file", {"gc", plain},
       "pelorin: gc " + plain + ": " + plain + " is not a folder (0x8007010B The directory name is invalid.)"},
  };
  for (const Case& c : cases) {
    const Ran ran = Pelorin(c.args, Environment());
    // Status 1 is for a well-formed command whose work failed; the usage errors in the table test
    // above give 2.
    EXPECT_EQ(ran.status, 1) << c.what << "\n" << ran.err;
    // The command's own line comes last, after what the store may say.
    const std::vector<std::string> lines = Lines(ran.err);
    // The check for an empty list keeps back() off an empty vector, so a silent failure shows as a
    // mismatch with "".
    EXPECT_EQ(lines.empty() ? "" : lines.back(), c.line) << c.what << "\n" << ran.err;
  }
  // Both create and create --fresh were aimed at this file, so its content must have outlived the
  // two refusals.
  EXPECT_EQ(Read(plain), "not an image\n") << "a refused build touched the file";
}

// The names an image holds, one per line.
std::vector<std::string> Names(const std::string& image, const std::string& path = "") {
  // With the default path, ls still gets a third argument, an empty one, and lists the top of the
  // image. The status is not looked at, so a failed ls shows up as a wrong list of names.
  return Lines(Pelorin({"ls", image, path}).out);
}

TEST_F(CommandLineTest, FreshBuildHoldsTheSourceAloneAndSharesTheFoldersData) {
  const std::string image = Path("images/fresh.zarn");
  // A file large enough that writing its data again would show.
  std::string big(4 << 20, '\0');
  // Spreads varied bytes over the 4 MiB: index 0 gives 0, index 1 gives 2654435761 >> 13 = 324027,
  // whose low byte is 187. Uniform content could be stored in far fewer bytes, and the size check
  // below would then not notice a second copy.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  work_.MakeDirectory("first");
  work_.WriteFile("first/big.bin", big);
  work_.WriteFile("first/gone.txt", "removed from the tree\n");
  // The first build takes in gone.txt, which is removed from the source right after. Whether that
  // name is still listed later tells an extended image from a fresh one.
  ASSERT_EQ(Pelorin({"create", image, Path("first")}).status, 0);
  fs::remove(Path("first/gone.txt"));
  work_.WriteFile("first/new.txt", "added\n");

  // The default extends: the removed file stays.
  const std::string extended = Path("images/extended.zarn");
  // The copy stays in the images folder, so it finds the same zarnfs.data, and extending it leaves
  // the image at the first path as it was for the --fresh build.
  fs::copy_file(image, extended);
  ASSERT_EQ(Pelorin({"create", extended, Path("first")}).status, 0);
  EXPECT_EQ(Names(extended), (std::vector<std::string>{"big.bin", "gone.txt", "new.txt"}));

  // Adds up the regular files directly inside the shared data folder. It walks the folder anew on
  // each call, so two calls can be compared.
  auto dataBytes = [&] {
    uintmax_t total = 0;
    for (const auto& file : fs::directory_iterator(Path("images/zarnfs.data"))) {
      if (file.is_regular_file()) total += file.file_size();
    }
    return total;
  };
  // Measured after the extending build and right before the fresh one, so the difference is down
  // to the fresh build alone.
  const uintmax_t before = dataBytes();
  const Ran fresh = Pelorin({"create", "--fresh", image, Path("first")});
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(Names(image), (std::vector<std::string>{"big.bin", "new.txt"}));
  EXPECT_EQ(Pelorin({"cat", image, "new.txt"}).out, "added\n");
  EXPECT_EQ(Pelorin({"verify", image}).status, 0);
  // A new image: built on nothing, its data taken from the folder.
  const std::vector<std::string> info = Lines(Pelorin({"info", image}).out);
  // The base images line is the last that info prints; back() needs at least one line.
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info.back(), "base images    none");
  // The limit is 4194304 / 4 = 1048576 bytes: ample for new.txt and bookkeeping, too little for
  // big.bin again. The subtraction is unsigned, so a folder that shrank would wrap to a huge
  // number and fail as well.
  EXPECT_LT(dataBytes() - before, big.size() / 4) << "the fresh build wrote the unchanged data again";
  // The image holds the fresh content alone: what gc frees is what only
  // the old image used.
  fs::remove(extended);
  // With the extended image gone, gc may drop data that nothing else uses. Reading big.bin in full
  // afterwards shows that it kept what the fresh image shares with the older builds.
  EXPECT_EQ(Pelorin({"gc", Path("images")}).status, 0);
  EXPECT_EQ(Pelorin({"cat", image, "big.bin"}).out, big);
}

// `create` over an image of the same tree, again and again: once the
// source's access times have settled (the first build reads the files),
// nothing changes, so no chain of base images and no data files pile up.
TEST_F(CommandLineTest, CreatingOverAnImageOfTheSameTreeMakesNoChain) {
  const std::string image = Path("images/a.zarn");
  // An ASSERT, so the loop stops at the first build that fails and names its round.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(Pelorin({"create", image, Path("tree")}).status, 0) << i;
  const std::vector<std::string> info = Lines(Pelorin({"info", image}).out);
  ASSERT_FALSE(info.empty());
  // One base is allowed because an early rebuild may still record changed access times; a longer
  // chain would show other names here.
  EXPECT_TRUE(info.back() == "base images    none" || info.back() == "base images    a.zarn") << info.back();
  size_t dataFiles = 0;
  // Adds 1 for a regular file and 0 for anything else. After 60 rebuilds, a data file for each
  // would be far over the limit of 2.
  for (const auto& file : fs::directory_iterator(Path("images/zarnfs.data"))) dataFiles += file.is_regular_file();
  EXPECT_LE(dataFiles, 2u);
  EXPECT_EQ(Pelorin({"cat", image, "docs/readme.txt"}).out, "hello\n");
  EXPECT_EQ(Pelorin({"verify", image}).status, 0);
}

TEST_F(CommandLineTest, ProgressOnlyOnATerminalThatTakesIt) {
  struct Case {
    const char* term;
    bool escapes;
  };
  for (const Case c : {Case{"dumb", false}, Case{"", false}, Case{"xterm", true}}) {
    // Each round must build a new image rather than extend the last one's. remove_all does not
    // mind that the first round has nothing to remove.
    fs::remove_all(Path("images/p.zarn"));
    const Ran ran = OnTerminal({PELORIN_CLI, "create", Path("images/p.zarn"), Path("tree")}, {{"TERM", c.term}});
    EXPECT_EQ(ran.status, 0) << ran.out;
    // ESC [ K clears to the end of the line, which a progress line needs when it is redrawn in
    // place. The comparison works both ways: the sequence must be there for xterm, and absent for
    // a dumb or empty TERM.
    EXPECT_EQ(ran.out.find("\033[K") != std::string::npos, c.escapes) << "TERM=" << c.term << ": " << ran.out;
    // The summary is said either way.
    EXPECT_NE(ran.out.find("entries, "), std::string::npos) << ran.out;
  }
  // Off a terminal: nothing at all.
  const Ran quiet = Pelorin({"create", Path("images/q.zarn"), Path("tree")}, {{"TERM", "xterm"}});
  // TERM is set to xterm here too, so the silence must come from the missing terminal and not from
  // its type. Joining the streams checks both at once.
  EXPECT_EQ(quiet.out + quiet.err, "");
}

TEST_F(CommandLineTest, VerifyNamesTheEntryOfADamagedChunk) {
  const std::string content = "the one chunk of this file, to be damaged\n";
  // A folder apart from "images" gives this image a zarnfs.data of its own, so the search below
  // meets no data of the fixture's image.
  work_.MakeDirectory("damaged/tree/docs");
  work_.WriteFile("damaged/tree/docs/victim.txt", content);
  const std::string image = Path("damaged/v.zarn");
  ASSERT_EQ(Pelorin({"create", image, Path("damaged/tree")}).status, 0);
  bool damaged = false;
  for (const auto& file : fs::directory_iterator(Path("damaged/zarnfs.data"))) {
    std::string bytes = Read(file.path().string());
    // The damage depends on the text standing unchanged in a data file. If it is in none of them,
    // the ASSERT after the loop ends the test instead of letting verify run on an undamaged image.
    const size_t at = bytes.find(content);
    if (at == std::string::npos) continue;
    // Opening for reading as well keeps the file's content; a stream opened for output alone would
    // truncate it.
    std::fstream out(file.path(), std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(at));
    // Turns the first byte of the content from 't' to 'T'. Size and offsets stay the same, so the
    // content's checksum is what has to catch it.
    out.put('T');
    damaged = true;
  }
  ASSERT_TRUE(damaged);
  const Ran ran = Pelorin({"verify", image});
  EXPECT_EQ(ran.status, 1);
  // The search stops before the record number, which this test does not fix. The path appears with
  // a backslash, as the image names it.
  EXPECT_NE(ran.err.find("entry \"docs\\victim.txt\" (record "), std::string::npos) << ran.err;
  EXPECT_EQ(ran.err.find("entry -"), std::string::npos) << ran.err;
}

}  // namespace
}  // namespace tools_test
