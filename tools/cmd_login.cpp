/*
 * Checks and stores, or removes, the credentials of one registry. Both commands first reduce what
 * the user typed to a bare host, then open the registry library and call logIn or logOut through
 * its table of calls. Login gathers the user name and password before that, from options, standard
 * input or the terminal. Errors found on the way go through FailWith, which prints one line and
 * throws the exit code 1. Results travel the same way: the callbacks throw whatever the run
 * functions return, 0 included.
 */
#include "tools/cmd_login.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "registry/reference.h"
#include "tools/cmd_registry.h"
#include "tools/registry_library.h"

namespace pelorin::tools {
namespace {

struct LoginOptions {
  std::string registry;
  std::string user;
  bool passwordStdin = false;
  bool plainHttp = false;
  bool insecure = false;
  std::string caFile;
};

// Leaves by exception, so the callers' locals are destroyed on the way out, and [[noreturn]] lets
// callers carry on after a failed check without an else.
[[noreturn]] void FailWith(const std::string& command, const registry::Status& status) {
  std::fprintf(stderr, "pelorin: %s: %s (0x%08X)\n", command.c_str(), status.message.c_str(),
               static_cast<unsigned>(status.code));
  throw CLI::RuntimeError(1);
}

// "https://host:port/" as the host; what no reference could name fails.
std::string HostOrFail(const std::string& command, std::string text) {
  for (const char* scheme : {"https://", "http://"}) {
    const std::string prefix = scheme;
    if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
  }
  while (!text.empty() && text.back() == '/') text.pop_back();
  registry::Reference reference;
  // The parser wants a whole reference, so "/x" stands in as the repository. Comparing the host
  // with the text refuses anything longer: "host/repo" is parsed as "host/repo/x", whose host is
  // "host", and fails.
  if (!registry::ParseReference(text + "/x", &reference).ok() || reference.host != text) {
    FailWith(command, registry::Failure(registry::kBadReference,
                                        "not a registry (HOST[:PORT]): " + registry::Shown(text)));
  }
  return text;
}

// A line typed on the terminal, not shown when `secret`.
bool Prompt(const char* question, bool secret, std::string* answer) {
  // Opens the terminal itself, not standard input, so a question can still be asked when input is
  // piped. Without a terminal the result is false and `answer` is left as it was.
  const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) return false;
  (void)!write(tty, question, std::char_traits<char>::length(question));
  termios saved{};
  // Also records that `saved` holds real settings; without that, restoring would write zeros to
  // the terminal.
  const bool hide = secret && tcgetattr(tty, &saved) == 0;
  if (hide) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH throws away what was typed but not yet read, so earlier keystrokes don't become
    // part of the password.
    tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  answer->clear();
  char c;
  while (read(tty, &c, 1) == 1 && c != '\n') answer->push_back(c);
  if (hide) {
    // Must happen before the close, or the user's shell is left without echo. The newline stands
    // in for the Enter that was not shown.
    tcsetattr(tty, TCSAFLUSH, &saved);
    (void)!write(tty, "\n", 1);
  }
  close(tty);
  return true;
}

int RunLogin(const LoginOptions& options) {
  const std::string command = "login " + options.registry;
  const std::string host = HostOrFail(command, options.registry);
  registry::Credentials credentials;
  credentials.user = options.user;
  if (options.passwordStdin) {
    credentials.password.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    // `echo` and files end in a newline that is not part of the password: "secret\r\n" becomes
    // "secret". Line breaks further in are kept.
    while (!credentials.password.empty() &&
           (credentials.password.back() == '\n' || credentials.password.back() == '\r')) {
      credentials.password.pop_back();
    }
  }
  // With -u the question is skipped. It can be asked together with --password-stdin, since Prompt
  // reads the terminal and not the input that held the password.
  if (credentials.user.empty() && !Prompt("Username: ", false, &credentials.user)) {
    FailWith(command, registry::Failure(registry::kInvalidArgument, "no user name: give one with -u"));
  }
  if (!options.passwordStdin && !Prompt("Password: ", true, &credentials.password)) {
    FailWith(command, registry::Failure(registry::kInvalidArgument,
                                        "no terminal to ask for the password: give it on standard input with --password-stdin"));
  }
  // An empty answer still counts as a successful Prompt, so empty values are caught here, before
  // the library is opened.
  if (credentials.user.empty() || credentials.password.empty()) {
    FailWith(command, registry::Failure(registry::kInvalidArgument, "a user name and a password are both needed"));
  }
  registry::ClientOptions client;
  client.plainHttp = options.plainHttp;
  client.transport.insecure = options.insecure;
  client.transport.caFile = options.caFile;
  const RegistryLibrary library = RegistryLibrary::OpenOrFail();
  std::string file;
  const registry::Status status = library.calls().logIn(host, client, credentials, &file);
  if (!status.ok()) FailWith(command, status);
  std::printf("Login succeeded: %s (credentials kept in %s)\n", host.c_str(), file.c_str());
  return 0;
}

int RunLogout(const std::string& given) {
  const std::string command = "logout " + given;
  const std::string host = HostOrFail(command, given);
  const RegistryLibrary library = RegistryLibrary::OpenOrFail();
  std::string file;
  bool removed = false;
  const registry::Status status = library.calls().logOut(host, &file, &removed);
  if (!status.ok()) FailWith(command, status);
  // The call can succeed without finding anything to remove; that is reported as a failure, with
  // exit code 1.
  if (!removed) {
    FailWith(command, registry::Failure(registry::kNotFound, "not logged in: " + file + " holds no credentials for " + host));
  }
  std::printf("Removed the credentials for %s from %s\n", host.c_str(), file.c_str());
  return 0;
}

}  // namespace

void AddLoginCommands(CLI::App& app) {
  auto login = std::make_shared<LoginOptions>();
  CLI::App* loginCommand = app.add_subcommand(
      "login", "Check a user name and password with a registry and keep them where podman and skopeo look");
  loginCommand->add_option("REGISTRY", login->registry, "HOST[:PORT]")->required();
  loginCommand->add_option("-u,--username", login->user, "User name (asked on the terminal when not given)");
  loginCommand->add_flag("--password-stdin", login->passwordStdin, "Read the password from standard input");
  AddTransportOptions(loginCommand, &login->plainHttp, &login->insecure, &login->caFile);
  // The exception carries the exit code out of CLI11's parse. The lambda's copy of the pointer
  // keeps the option fields alive until then.
  loginCommand->callback([login]() { throw CLI::RuntimeError(RunLogin(*login)); });

  auto logout = std::make_shared<std::string>();
  CLI::App* logoutCommand = app.add_subcommand("logout", "Remove what pelorin login kept for a registry");
  logoutCommand->add_option("REGISTRY", *logout, "HOST[:PORT]")->required();
  logoutCommand->callback([logout]() { throw CLI::RuntimeError(RunLogout(*logout)); });
}

}  // namespace pelorin::tools
