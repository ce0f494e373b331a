// The commands that read images and tidy a directory of them:
//   pelorin ls IMAGE [PATH] [-l] [-R] [-n] [--utc] [--windows] [--literal] [--json]
//   pelorin cat IMAGE PATH[:STREAM]
//   pelorin info IMAGE [--json]
//   pelorin verify IMAGE [--json]
//   pelorin gc DIR [--json]
//   pelorin extract IMAGE DEST [PATH...] [--overwrite]
// Each adds itself to `app`; when chosen it ends with exit code 0, or prints
// the failure ("pelorin: what: 0x80070002 The system cannot find the file
// specified.") and ends with 1.
#pragma once

#include <CLI/CLI.hpp>

namespace pelorin::tools {

void AddLsCommand(CLI::App& app);
void AddCatCommand(CLI::App& app);
void AddInfoCommand(CLI::App& app);
void AddVerifyCommand(CLI::App& app);
void AddGcCommand(CLI::App& app);
void AddExtractCommand(CLI::App& app);

}  // namespace pelorin::tools
