// What `cmake --install` puts beside the command: the man page pelorin(1),
// which says what --help says, and the bash completion, run by bash itself.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_tree.h"
#include "tests/tools/pelorin_runner.h"

namespace tools_test {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so the caller checks the path first.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The build installed once into a scratch prefix.
class InstalledTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = new test_support::TempTree;
    const Ran ran = RunProgram({"cmake", "--install", PELORIN_BUILD_DIR, "--prefix", prefix_->Path()});
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  }
  static void TearDownTestSuite() {
    delete prefix_;
    prefix_ = nullptr;
  }

  // The installed file whose path below the prefix ends with `suffix`.
  static fs::path Installed(const std::string& suffix) {
    // Searching by the end of the path leaves the layout above it open: "/man/man1/pelorin.1"
    // finds the page under share/ or under another folder of the prefix.
    for (const auto& entry : fs::recursive_directory_iterator(prefix_->Path())) {
      const std::string path = entry.path().string();
      // The length is tested first, as the subtraction would wrap for a path shorter than the
      // suffix.
      if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return entry.path();
      }
    }
    // The empty path means nothing matched; the tests check for it before they read.
    return {};
  }

  static test_support::TempTree* prefix_;
};

test_support::TempTree* InstalledTest::prefix_ = nullptr;

// The commands `pelorin --help` lists.
std::vector<std::string> Commands() {
  std::vector<std::string> commands;
  bool inCommands = false;
  for (const std::string& line : Lines(Pelorin({"--help"}).out)) {
    if (line == "Commands:") {
      inCommands = true;
    } else if (inCommands && line.rfind("  ", 0) == 0) {
      // For "  ls   text" the blank after the name is at 4, so two characters are taken from 2:
      // "ls". A name with nothing after it is taken to the end of the line.
      commands.push_back(line.substr(2, line.find(' ', 2) - 2));
    } else if (inCommands) {
      break;
    }
  }
  return commands;
}

// The long options `pelorin COMMAND --help` lists.
std::set<std::string> LongOptions(const std::string& command) {
  std::set<std::string> options;
  const std::regex option("--([a-z][a-z0-9-]*)");
  for (const std::string& line : Lines(Pelorin({command, "--help"}).out)) {
    // Only a line indented by exactly two blanks before its dash describes an option; deeper lines
    // and other text are passed over.
    if (line.rfind("  -", 0) != 0) continue;
    for (std::sregex_iterator it(line.begin(), line.end(), option), end; it != end; ++it) {
      options.insert((*it)[1]);
      // The first match is the option itself: "  -l, --long  text" gives "long". Later ones on the
      // line are mentions in its description.
      break;
    }
  }
  return options;
}

TEST_F(InstalledTest, ManPageHasASectionPerCommandWithItsHelp) {
  const fs::path page = Installed("/man/man1/pelorin.1");
  ASSERT_FALSE(page.empty()) << "no man page was installed";
  const std::string text = Read(page);
  const std::vector<std::string> commands = Commands();
  // Without a least number, an empty list from Commands() would let the loop below pass having
  // checked nothing.
  ASSERT_GE(commands.size(), 12u);
  for (const std::string& command : commands) {
    // The newline ends the heading, so a command is not found in the heading of a longer name that
    // starts with it.
    const size_t at = text.find(".SS " + command + "\n");
    ASSERT_NE(at, std::string::npos) << command;
    // The section runs to the next line that begins with ".S", a heading of either level. With
    // none left, the length is huge and substr stops at the end of the text.
    const size_t end = text.find("\n.S", at + 1);
    const std::string section = text.substr(at, end - at);
    for (const std::string& option : LongOptions(command)) {
      std::string roff;
      // The page writes each hyphen escaped: "--utc" is looked for as "\-\-utc".
      for (const char c : "--" + option) roff += c == '-' ? "\\-" : std::string(1, c);
      EXPECT_NE(section.find(roff), std::string::npos) << command << " --" << option;
    }
  }
  EXPECT_NE(text.find(".SH EXIT STATUS"), std::string::npos);
  // man itself reads it.
  if (RunProgram({"sh", "-c", "command -v man"}).status != 0) return;
  // -l reads this very file instead of searching the manual path, cat stands in for a pager, and
  // the set width makes the line breaks the same on each machine.
  const Ran shown = RunProgram({"man", "-l", "-P", "cat", page.string()}, {{"MANWIDTH", "100"}});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("pelorin ls [OPTIONS] IMAGE [PATH]"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.err, "");
}

bool CanMount() {
  const int fd = open("/dev/fuse", O_RDWR);
  if (fd < 0) return false;
  close(fd);
  return geteuid() == 0;
}

TEST_F(InstalledTest, BashCompletesCommandsOptionsFilesAndLiveVolumes) {
  const fs::path script = Installed("/bash-completion/completions/pelorin");
  ASSERT_FALSE(script.empty()) << "no completion was installed";
  test_support::TempTree work;
  work.MakeDirectory("images/folder");
  work.WriteFile("images/one.zarn", "");
  work.MakeDirectory("tree");
  work.WriteFile("tree/f", "x\n");
  work.MakeDirectory("mounts");
  // The completion looks for mounted volumes below this empty folder, so volumes of the machine
  // itself do not show up in the answers.
  const std::map<std::string, std::string> environment = {{"ZARNFS_MOUNT_ROOT", work.Path("mounts")}};
  // What bash offers for the words (the last one under the cursor).
  auto complete = [&](const std::string& words) {
    // The words are pasted into a bash array and the last one is completed. END stands for an
    // empty last word, which would vanish from the array if it were left blank. An empty COMPREPLY
    // is not printed, as printf would still write one blank line.
    const std::string program =
        "[ -r /usr/share/bash-completion/bash_completion ] && . /usr/share/bash-completion/bash_completion; "
        ". " + ShellQuoted(script.string()) + "; COMP_WORDS=(" + words + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
        "[[ \"${COMP_WORDS[COMP_CWORD]}\" == END ]] && COMP_WORDS[COMP_CWORD]=''; "
        "_pelorin; ((${#COMPREPLY[@]} == 0)) || printf '%s\\n' \"${COMPREPLY[@]}\" | sort";
    const Ran ran = RunProgram({"bash", "-c", program}, environment, work.Path());
    EXPECT_EQ(ran.status, 0) << ran.err;
    return Lines(ran.out);
  };
  const std::string pelorin = ShellQuoted(PELORIN_CLI);
  using V = std::vector<std::string>;
  EXPECT_EQ(complete(pelorin + " l"), (V{"login", "logout", "ls"}));
  EXPECT_EQ(complete(pelorin + " ve"), (V{"verify", "version"}));
  EXPECT_EQ(complete(pelorin + " --ve"), V{"--version"});
  EXPECT_EQ(complete(pelorin + " ls --l"), (V{"--literal", "--long"}));
  EXPECT_EQ(complete(pelorin + " help ex"), V{"extract"});
  EXPECT_EQ(complete(pelorin + " ls images/o"), V{"images/one.zarn"});
  // SOURCE is a folder: files are not offered.
  EXPECT_EQ(complete(pelorin + " create images/one.zarn tr"), V{"tree"});
  // The folder holds only the file f, so there is nothing to offer.
  EXPECT_EQ(complete(pelorin + " create images/one.zarn tree/"), V{});
  // An option's value is not taken for an argument.
  EXPECT_EQ(complete(pelorin + " extract --overwrite images/one.zarn images/f"), V{"images/folder"});
  EXPECT_EQ(complete(pelorin + " unmount END"), V{});

  if (!CanMount()) return;
  const std::string guid = "{0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0}";
  // The mount needs a real image; images/one.zarn above is an empty file that serves for its name
  // only.
  ASSERT_EQ(Pelorin({"create", work.Path("images/real.zarn"), work.Path("tree")}).status, 0);
  // The mount, the completion and the unmount get the same environment, so they agree on where
  // volumes are found.
  const Ran mounted = Pelorin({"mount", work.Path("images/real.zarn"), "--volume", guid}, environment);
  ASSERT_EQ(mounted.status, 0) << mounted.err;
  EXPECT_EQ(complete(pelorin + " unmount END"), V{guid});
  EXPECT_EQ(Pelorin({"unmount", guid}, environment).status, 0);
  EXPECT_EQ(complete(pelorin + " unmount END"), V{});
}

}  // namespace
}  // namespace tools_test
