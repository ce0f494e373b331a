// The `pelorin` command. Each command lives in its own file and adds itself
// here with one line.
#include <CLI/CLI.hpp>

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
  pelorin::tools::AddInfoCommand(app);
  pelorin::tools::AddVerifyCommand(app);
  pelorin::tools::AddGcCommand(app);
  pelorin::tools::AddRegistryCommands(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help exits 0; every failure exits 1.
    return app.exit(e) == 0 ? 0 : 1;
  }
  return 0;
}
