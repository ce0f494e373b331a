// `pelorin push IMAGE REF` and `pelorin pull REF DIR`: images through an OCI
// registry (REF = HOST[:PORT]/REPOSITORY[:TAG]), and `login`/`logout`. Each
// takes --plain-http, --insecure (no certificate check) and --ca-file PEM.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace pelorin::tools {

void AddRegistryCommands(CLI::App& app);
// The flags every command that talks to a registry has.
void AddTransportOptions(CLI::App* command, bool* plainHttp, bool* insecure, std::string* caFile);

}  // namespace pelorin::tools
