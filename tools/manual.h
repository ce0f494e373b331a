// The man page pelorin(1) and the bash completion of `pelorin`, written from
// the command line's own tree (tools/command_line.h) at build time.
#pragma once

#include <CLI/CLI.hpp>

#include <ostream>

namespace pelorin::tools {

// The page in man(7) form: NAME, SYNOPSIS, DESCRIPTION, OPTIONS, a section
// per command (its usage, description, arguments, options and notes, as its
// --help has them), and the sections the program's notes name.
void WriteManPage(const CLI::App& app, std::ostream& out);

// A bash completion script for `complete -F`: commands, options, image
// files, folders and the GUIDs of live mounts (from the mount root the
// program itself names).
void WriteBashCompletion(const CLI::App& app, std::ostream& out);

}  // namespace pelorin::tools
