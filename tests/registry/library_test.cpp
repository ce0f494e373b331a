// The registry commands without their library: each fails with one line that
// names the library and why it could not be loaded, and the other commands
// work. The project's libraries are linked into a folder of the test's own,
// which LD_LIBRARY_PATH puts ahead of the build's; the command looks for the
// registry library beside the store's library it was given.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "registry/library.h"
#include "tests/registry/registry_fixture.h"
#include "tests/support/temp_folder.h"

namespace pelorin::registry::test {
namespace {
namespace fs = std::filesystem;

class RegistryLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    libraries_ = root_ / "lib";
    fs::create_directories(libraries_);
    for (const fs::directory_entry& entry : fs::directory_iterator(PELORIN_LIBRARY_DIR)) {
      const std::string name = entry.path().filename().string();
      if (name.find(".so") != std::string::npos && name != kRegistryLibraryName) {
        fs::create_symlink(entry.path(), libraries_ / name);
      }
    }
    fs::create_directories(root_ / "tree");
    std::ofstream(root_ / "tree/a.txt") << "some text\n";
  }
  CommandResult Run(const std::vector<std::string>& args) const {
    return RunPelorin(args, {{"LD_LIBRARY_PATH", libraries_.string()}});
  }
  fs::path Library() const { return libraries_ / kRegistryLibraryName; }

  test_support::TempFolder folder_{"pelorin-registry-library"};
  fs::path root_ = folder_.path();
  fs::path libraries_;
};

TEST_F(RegistryLibraryTest, WithoutItOnlyTheRegistryCommandsFail) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> place;  // puts something (or nothing) at the library's path
    std::string why;                             // in dlerror()'s text
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, "cannot open shared object file"},
      {"not a library",
       [](const fs::path& at) { std::ofstream(at) << std::string(200, 'x') << "\n"; },
       "invalid ELF header"},
      {"a library without the calls",
       [this](const fs::path& at) { fs::create_symlink(libraries_ / "libpelorin-platform.so", at); },
       std::string("undefined symbol: ") + kRegistryEntryName},
  };

  const fs::path image = root_ / "image/t.zarn";
  fs::create_directories(image.parent_path());
  CommandResult made = Run({"create", "-q", image.string(), (root_ / "tree").string()});
  ASSERT_EQ(made.exitCode, 0) << made.out;

  // A registry on this machine that nothing listens on: the commands never
  // get as far as asking it.
  const std::string reference = "127.0.0.1:1/pelorin/doc:one";
  const std::vector<std::vector<std::string>> registryCommands = {
      {"push", image.string(), reference, "--cache-dir", (root_ / "cache").string()},
      {"pull", reference, (root_ / "pulled").string()},
      {"mount", reference, "--cache-dir", (root_ / "cache").string()},
  };
  const std::string line = std::string("pelorin: the registry commands cannot load ") + kRegistryLibraryName + ": ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(Library());
    c.place(Library());
    for (const std::vector<std::string>& args : registryCommands) {
      SCOPED_TRACE(args.front());
      const CommandResult run = Run(args);
      EXPECT_EQ(run.exitCode, 1) << run.out;
      EXPECT_EQ(run.out.rfind(line, 0), 0u) << run.out;
      EXPECT_NE(run.out.find(Library().string()), std::string::npos) << run.out;
      EXPECT_NE(run.out.find(c.why), std::string::npos) << run.out;
      EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    }
    const CommandResult help = Run({"--help"});
    EXPECT_EQ(help.exitCode, 0) << help.out;
    EXPECT_NE(help.out.find("push"), std::string::npos) << help.out;
    const CommandResult listed = Run({"ls", image.string()});
    EXPECT_EQ(listed.exitCode, 0) << listed.out;
    EXPECT_NE(listed.out.find("a.txt"), std::string::npos) << listed.out;
  }

  // The library itself in that folder is the one loaded: the command gets as
  // far as the registry, which is not there.
  fs::remove(Library());
  fs::create_symlink(fs::path(PELORIN_LIBRARY_DIR) / kRegistryLibraryName, Library());
  const CommandResult pulled = Run({"pull", reference, (root_ / "pulled").string()});
  EXPECT_EQ(pulled.exitCode, 1) << pulled.out;
  EXPECT_EQ(pulled.out.find("cannot load"), std::string::npos) << pulled.out;
  EXPECT_NE(pulled.out.find("127.0.0.1:1"), std::string::npos) << pulled.out;
}

}  // namespace
}  // namespace pelorin::registry::test
