/*
 * Runs a program in a forked child and captures its streams in two unlinked temporary files, which
 * the parent reads once the child has ended. Because these are files and not pipes, the child can
 * write any amount while the parent waits, without either blocking. Pelorin and OnTerminal build
 * an argument list for RunProgram, and OnTerminal then rewrites the line ends in what it gets
 * back.
 */
#include "tests/tools/pelorin_runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <sstream>

namespace tools_test {
namespace {

std::string ReadAll(int fd) {
  std::string text;
  // The child wrote through a copy of this descriptor, which shares its offset, so reading would
  // otherwise start at the end.
  lseek(fd, 0, SEEK_SET);
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  return text;
}

// An unnamed temporary file for one stream of the child.
int TemporaryFile() {
  char name[] = "/tmp/pelorin-run-XXXXXX";
  const int fd = mkstemp(name);
  // The file lives on until its last descriptor closes.
  if (fd >= 0) unlink(name);
  return fd;
}

}  // namespace

Ran RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
        const std::string& directory) {
  Ran ran;
  const int out = TemporaryFile();
  const int err = TemporaryFile();
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would run
    // and flush a second time.
    if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  // A child ended by a signal leaves the status at -1.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) ran.status = WEXITSTATUS(status);
  ran.out = ReadAll(out);
  ran.err = ReadAll(err);
  close(out);
  close(err);
  return ran;
}

Ran Pelorin(const std::vector<std::string>& args, const std::map<std::string, std::string>& environment,
            const std::string& directory) {
  std::vector<std::string> argv{PELORIN_CLI};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, environment, directory);
}

std::string ShellQuoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Closes the quote, adds an escaped one and opens it again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

Ran OnTerminal(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
               const std::string& directory) {
  std::string command;
  for (const std::string& arg : argv) command += (command.empty() ? "" : " ") + ShellQuoted(arg);
  Ran ran = RunProgram({"script", "-qec", command, "/dev/null"}, environment, directory);
  std::string shown;
  for (size_t i = 0; i < ran.out.size(); ++i) {
    // A carriage return with no newline after it stays.
    if (ran.out[i] == '\r' && i + 1 < ran.out.size() && ran.out[i + 1] == '\n') continue;
    shown.push_back(ran.out[i]);
  }
  ran.out = shown;
  return ran;
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace tools_test
