// `pelorin push IMAGE REF` and `pelorin pull REF DIR`: images through an OCI
// registry (REF = HOST[:PORT]/REPOSITORY[:TAG]). Both take --insecure (plain
// HTTP to a registry elsewhere than this machine) and --ca-file PEM.
#pragma once

#include <CLI/CLI.hpp>

namespace pelorin::tools {

void AddRegistryCommands(CLI::App& app);

}  // namespace pelorin::tools
