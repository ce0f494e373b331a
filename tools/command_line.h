// The command line of `pelorin`: every command in one tree, from which
// --help, `pelorin help`, usage errors, the man page and the bash completion
// are all made, so they never disagree.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace pelorin::tools {

inline constexpr const char kProgramName[] = "pelorin";

// Adds the program's own options and every command to `app`, which was made
// with the name kProgramName.
void DefineCommandLine(CLI::App& app);

// "pelorin ls" of a command, "pelorin" of the program.
std::string FullName(const CLI::App& command);
// "pelorin ls [OPTIONS] IMAGE [PATH]": the usage line of --help without its
// "Usage:".
std::string UsageOf(const CLI::App& command);

// What --version prints: the program's version and the format versions of
// the store it runs with.
std::string VersionText();

// Parses the arguments and runs the command chosen; returns the exit status
// (0 done, 1 failed, 2 called wrongly).
int RunCommandLine(int argc, char** argv);

}  // namespace pelorin::tools
