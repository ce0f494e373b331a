// The `pelorin` command. Each command lives in its own file and adds itself
// here with one line.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "tools/cmd_create.h"
#include "tools/cmd_mount.h"
#include "tools/cmd_registry.h"
#include "tools/store_commands.h"

int main(int argc, char** argv) {
  CLI::App app{"pelorin: build, read, verify and mount ZARNFS images"};
  app.require_subcommand(1);
  pelorin::tools::AddCreateCommand(app);
  pelorin::tools::AddMountCommands(app);
  pelorin::tools::AddLsCommand(app);
  pelorin::tools::AddCatCommand(app);
  pelorin::tools::AddExtractCommand(app);
  pelorin::tools::AddInfoCommand(app);
  pelorin::tools::AddVerifyCommand(app);
  pelorin::tools::AddGcCommand(app);
  pelorin::tools::AddRegistryCommands(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::RuntimeError& e) {
    // A command's own end: it printed what it had to say.
    return e.get_exit_code();
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    // Wrong arguments: one line that names the command, and exit code 1 as
    // for every failure.
    std::string command = "pelorin";
    for (const CLI::App* sub : app.get_subcommands()) command += " " + sub->get_name();
    if (command == "pelorin" && argc > 1 && argv[1][0] != '-') {
      std::fprintf(stderr, "pelorin: %s is no command (see pelorin --help)\n", argv[1]);
    } else {
      std::fprintf(stderr, "%s: %s (see %s --help)\n", command.c_str(), e.what(), command.c_str());
    }
    return 1;
  }
  return 0;
}
