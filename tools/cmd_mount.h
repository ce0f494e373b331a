// `pelorin mount IMAGE [--volume GUID]` and `pelorin unmount GUID`
#pragma once

#include <CLI/CLI.hpp>

namespace pelorin::tools {

// Adds both subcommands to `app`. `mount` mounts IMAGE read-only through the
// store's ZarnMountImage and prints "GUID PATH" (a new GUID when none is
// given); `unmount` takes the GUID with or without braces, in either case.
// Each ends the process with 0 on success, 1 on failure.
void AddMountCommands(CLI::App& app);

}  // namespace pelorin::tools
