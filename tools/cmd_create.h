// `pelorin create IMAGE SOURCE [--image-root PATH] [--fresh] [--quiet] [--verbose]`
#pragma once

#include <CLI/CLI.hpp>

namespace pelorin::tools {

// Adds the subcommand to `app`; when it is chosen it builds (or extends) the
// image through CreateAndAddToZARNFile and ends the process with 0 on
// success, 1 on failure.
void AddCreateCommand(CLI::App& app);

}  // namespace pelorin::tools
