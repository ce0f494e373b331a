// Running `pelorin` (and the tools it is compared with) as a user does: its
// exit status, stdout and stderr apart, or what a terminal shows.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tools_test {

struct Ran {
  int status = -1;  // the exit status; -1 when it did not exit
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] looked up in PATH) in `directory` ("" for the
// current one) with `environment` added to this process's.
Ran RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment = {},
        const std::string& directory = "");
// Runs the build's `pelorin` with `args`.
Ran Pelorin(const std::vector<std::string>& args, const std::map<std::string, std::string>& environment = {},
            const std::string& directory = "");
// What a terminal shows of `argv` run on one (through script(1)): stdout and
// stderr together, with "\r\n" made "\n".
Ran OnTerminal(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment = {},
               const std::string& directory = "");

// The first line of `text`, without its newline.
std::string FirstLine(const std::string& text);
std::vector<std::string> Lines(const std::string& text);
// `text` quoted for sh.
std::string ShellQuoted(const std::string& text);

}  // namespace tools_test
