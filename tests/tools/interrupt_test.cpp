// `pelorin create` and `pelorin extract` interrupted as a user at a terminal
// interrupts them: SIGINT or SIGTERM sent once the progress they draw shows
// a given share of the entries. Each command ends with 128 + the signal's
// number and leaves no temporary; an interrupted build leaves no image (or
// the old one, whole), an interrupted extract only whole entries, and an
// extract run again finishes the job. The trees are real ones of this
// machine, /usr/share and /usr/share/man.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/linux_names.h"
#include "tests/support/temp_tree.h"
#include "tests/tools/command_runner.h"
#include "tests/tools/image_tree_check.h"
#include "zarnfs/reader.h"

namespace pelorin_test {
namespace {

namespace fs = std::filesystem;

// A build is interrupted in a large tree: the share of entries its progress
// shows is that of the walk, whose pace is that of the entries. An extract
// writes every byte of its tree, twice here: a tree of many entries but less
// data keeps the disk out of the way.
const fs::path kSource = "/usr/share";
const fs::path kExtractSource = "/usr/share/man";
// Below this many entries the commands are done before a signal can land.
constexpr size_t kFewestEntries = 5000;

bool LargeEnough(const fs::path& tree) {
  if (!fs::is_directory(tree)) return false;
  size_t entries = 0;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(tree, error);
       !error && it != fs::recursive_directory_iterator() && entries < kFewestEntries; it.increment(error)) {
    ++entries;
  }
  return entries >= kFewestEntries;
}

std::string Bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::set<std::string> DataFiles(const fs::path& directory) {
  std::set<std::string> names;
  std::error_code error;
  for (auto it = fs::directory_iterator(directory / "zarnfs.data", error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    if (it->is_regular_file()) names.insert(it->path().filename().string());
  }
  return names;
}

// The last lines a command printed, for a failure message.
std::string Tail(const std::string& output) {
  return output.size() > 600 ? output.substr(output.size() - 600) : output;
}

std::unique_ptr<zarnfs::ImageReader> OpenImage(const fs::path& path) {
  std::unique_ptr<zarnfs::ImageReader> reader;
  EXPECT_EQ(zarnfs::ImageReader::OpenPath(os::WindowsPathFromLinux(path.string()), &reader), 0) << path;
  return reader;
}

int Exit(const std::vector<std::string>& argv) { return RunOnTerminal(argv, Interrupt()).status; }

class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const fs::path& tree : {kSource, kExtractSource}) {
      if (!LargeEnough(tree)) GTEST_SKIP() << tree << " is missing or too small to interrupt";
    }
  }

  test_support::TempTree work_;
};

// A new image and an extension, interrupted early, half-way and late: no
// image (or the old one, byte for byte and verified), the data files the
// folder had and no others, no temporary.
TEST_F(InterruptTest, AnInterruptedBuildLeavesNoTemporaryAndTheOldImageWhole) {
  struct Case {
    const char* what;
    int signal;
    double fraction;
    bool extension;
  };
  const Case cases[] = {
      {"a new image, SIGINT at the first progress", SIGINT, 0.0, false},
      {"a new image, SIGINT half-way", SIGINT, 0.5, false},
      {"a new image, SIGTERM late", SIGTERM, 0.9, false},
      {"an extension, SIGINT half-way", SIGINT, 0.5, true},
      {"an extension, SIGTERM at the first progress", SIGTERM, 0.0, true},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = work_.Path("images" + std::to_string(++number));
    fs::create_directories(folder);
    const fs::path image = folder / "share.zarn";
    std::string before;
    if (c.extension) {
      const std::string small = work_.Path("small" + std::to_string(number));
      work_.MakeDirectory("small" + std::to_string(number));
      work_.WriteFile("small" + std::to_string(number) + "/kept", "in the old image");
      ASSERT_EQ(Exit(Pelorin({"create", "-q", image.string(), small})), 0);
      before = Bytes(image);
    }
    const std::set<std::string> dataFiles = DataFiles(folder);

    const CommandRun run = RunOnTerminal(
        Pelorin({"create", image.string(), kSource.string(), "--image-root", "share"}), {c.signal, c.fraction});
    ASSERT_TRUE(run.signalled) << Tail(run.output);
    std::printf("%s: signal sent at %llu entries\n", c.what, static_cast<unsigned long long>(run.entriesShown));
    EXPECT_EQ(run.status, 128 + c.signal) << Tail(run.output);
    EXPECT_NE(run.output.find("0x800704C7 The operation was canceled by the user."), std::string::npos)
        << Tail(run.output);
    EXPECT_EQ(TemporariesBelow(folder), std::vector<std::string>{});
    EXPECT_EQ(DataFiles(folder), dataFiles);
    if (!c.extension) {
      EXPECT_FALSE(fs::exists(image));
      continue;
    }
    EXPECT_EQ(Bytes(image), before) << "the old image is as it was";
    EXPECT_EQ(Exit(Pelorin({"verify", image.string()})), 0);
    EXPECT_EQ(RunOnTerminal(Pelorin({"cat", image.string(), "kept"}), Interrupt()).output, "in the old image");
  }
}

// An extract interrupted half-way: only whole
// entries stand under their names, no temporary anywhere; run again, it
// finishes, and the tree is the image's byte for byte.
TEST_F(InterruptTest, AnInterruptedExtractLeavesOnlyWholeEntriesAndARunAgainFinishesIt) {
  const fs::path image = work_.Path("man.zarn");
  ASSERT_EQ(Exit(Pelorin({"create", "-q", image.string(), kExtractSource.string()})), 0);
  const auto reader = OpenImage(image);
  ASSERT_NE(reader, nullptr);
  struct Case {
    const char* what;
    int signal;
    double fraction;
  };
  // The stops at other points of the walk are the store's tests': here one
  // real tree, cut half-way.
  const Case cases[] = {
      {"SIGINT half-way", SIGINT, 0.5},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path destination = work_.Path("out" + std::to_string(++number));
    const CommandRun run =
        RunOnTerminal(Pelorin({"extract", image.string(), destination.string()}), {c.signal, c.fraction});
    ASSERT_TRUE(run.signalled) << Tail(run.output);
    EXPECT_EQ(run.status, 128 + c.signal) << Tail(run.output);
    EXPECT_EQ(TemporariesBelow(destination), std::vector<std::string>{});
    const TreeCheck cut = CheckAgainstImage(*reader, reader->RootId(), destination, true);
    std::printf("%s: signal sent at %llu entries; %llu in place, %llu missing\n", c.what,
                static_cast<unsigned long long>(run.entriesShown), static_cast<unsigned long long>(cut.entries),
                static_cast<unsigned long long>(cut.missing));
    EXPECT_GT(cut.missing, 0u) << "the extract was cut";

    const CommandRun again = RunOnTerminal(Pelorin({"extract", image.string(), destination.string()}), Interrupt());
    EXPECT_EQ(again.status, 0) << Tail(again.output);
    EXPECT_EQ(TemporariesBelow(destination), std::vector<std::string>{});
    const TreeCheck whole = CheckAgainstImage(*reader, reader->RootId(), destination, false);
    EXPECT_EQ(whole.missing, 0u);
    EXPECT_GT(whole.entries, cut.entries);
    fs::remove_all(destination);
  }
}

}  // namespace
}  // namespace pelorin_test
