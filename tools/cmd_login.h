// `pelorin login REGISTRY` and `pelorin logout REGISTRY`: credentials
// checked against the registry and kept in the auth file podman and skopeo
// use (or removed from it).
#pragma once

#include <CLI/CLI.hpp>

namespace pelorin::tools {

void AddLoginCommands(CLI::App& app);

}  // namespace pelorin::tools
