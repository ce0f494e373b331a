/*
 * Builds the tree of CLI11 commands, parses the arguments against it and turns the outcome into an
 * exit status. RunCommandLine makes the app, has DefineCommandLine fill it, answers `help NAME`
 * itself and leaves the rest to the parser. A command's callback does its work inside app.parse
 * and can end early by throwing CLI::RuntimeError with its status. The catch clauses map what was
 * thrown to a status, and usage faults go through UsageError, which takes its names and usage line
 * from the same tree.
 */
#include "tools/command_line.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/cmd_create.h"
#include "tools/cmd_mount.h"
#include "tools/cmd_registry.h"
#include "tools/command_support.h"
#include "tools/store_commands.h"
#include "zarnfs/mount_names.h"
#include "zarnfs/reader.h"

namespace pelorin::tools {
namespace {

constexpr const char kDescription[] = "pelorin: build, read, verify and mount ZARNFS images";

// The paragraphs after the commands in `pelorin --help`; in the man page
// each becomes the section its first words name.
constexpr const char kProgramFooter[] =
    "Exit status: 0 when the command did its work; 1 when it failed, after a line that names what "
    "failed and why (with the code and its text where there is one); 2 when it was called wrongly, "
    "after a line that names the fault and the command's usage line.\n"
    "Environment: ZARNFS_MOUNT_ROOT, where volumes are mounted (see --mount-root); TERM, progress "
    "is shown only on a terminal whose TERM is set and not \"dumb\"; TZ, the zone of the times of "
    "ls -l; REGISTRY_AUTH_FILE, XDG_RUNTIME_DIR, XDG_CONFIG_HOME and DOCKER_CONFIG, where the "
    "auth files of registries are looked for, and last PELORIN_REGISTRY_USER and "
    "PELORIN_REGISTRY_PASSWORD (the README says in which order); XDG_CACHE_HOME, the cache of mounts from a "
    "registry. No colour is used, so NO_COLOR changes nothing.";

// The deepest command the parse reached.
const CLI::App* ChosenCommand(const CLI::App& app) {
  // get_subcommands() without an argument lists only the commands the parse met, so the walk ends
  // at the last one named. For `pelorin ls` it goes from the program to ls; when no command was
  // met it stays at the program.
  const CLI::App* chosen = &app;
  while (!chosen->get_subcommands().empty()) chosen = chosen->get_subcommands().front();
  return chosen;
}

// Wrong arguments: a line that names the command and the fault, then its
// usage; exit status 2.
int UsageError(const CLI::App& command, const std::string& fault) {
  const std::string name = FullName(command);
  std::fprintf(stderr, "%s: %s\nUsage: %s\nTry '%s --help' for more.\n", name.c_str(), fault.c_str(),
               UsageOf(command).c_str(), name.c_str());
  return kExitUsage;
}

// CLI11's words for arguments it did not take, in the program's: an option
// it does not know, a command it does not have, an argument too many.
std::string ExtrasFault(const CLI::App& command, const CLI::App& app, const std::string& fallback) {
  // The chosen command's own leftovers come first, as they fit the name UsageError prints. The
  // recursive list of the whole tree is the second try, and CLI11's own text the last.
  std::vector<std::string> extras = command.remaining();
  if (extras.empty()) extras = app.remaining(true);
  if (extras.empty()) return fallback;
  const std::string& first = extras.front();
  // The size check keeps a lone "-" from being called an option: "-x" gives "unknown option -x",
  // "-" does not.
  if (first.size() > 1 && first[0] == '-') return "unknown option " + first;
  // A leftover word can only be a mistyped command when the parse never got past the program
  // itself.
  if (&command == &app) return first + " is no command";
  return "unexpected argument " + first;
}

void AddVersionCommand(CLI::App& app) {
  app.add_subcommand("version", "Print the version and the image format versions, as --version")
      ->callback([]() { std::fputs(VersionText().c_str(), stdout); });
}

// `pelorin help [COMMAND]`: the help of the program or of one command.
int PrintHelp(const CLI::App& app, const std::string& topic) {
  const CLI::App* command = &app;
  if (!topic.empty()) {
    command = nullptr;
    // With an empty filter this lists every command, parsed or not. Only the program's direct
    // commands are searched.
    for (const CLI::App* sub : app.get_subcommands({})) {
      if (sub->get_name() == topic) command = sub;
    }
  }
  if (command == nullptr) return UsageError(*app.get_subcommand("help"), topic + " is no command");
  // The formatter is called directly because App::help() passes on to a parsed subcommand: for a
  // bare `pelorin help` it would describe `help` instead of the program.
  std::fputs(command->get_formatter()->make_help(command, FullName(*command), CLI::AppFormatMode::Normal).c_str(),
             stdout);
  return kExitSuccess;
}

void AddHelpCommand(CLI::App& app) {
  CLI::App* help = app.add_subcommand("help", "Print the help of a command, or of the program");
  // Its argument is read before the parse (RunCommandLine): the parser would
  // take a command's name as that command.
  auto topic = std::make_shared<std::string>();
  help->add_option("COMMAND", *topic, "Command to describe");
  // The throw carries PrintHelp's status out of the parse to RunCommandLine. The lambda's copy of
  // `topic` keeps alive the string that the option writes to; `app` is held by reference and must
  // outlive the parse.
  help->callback([&app, topic]() { throw CLI::RuntimeError(PrintHelp(app, *topic)); });
}

}  // namespace

std::string FullName(const CLI::App& command) {
  std::string name = command.get_name();
  // Parents are put in front on the way up, so "ls" becomes "pelorin ls".
  for (const CLI::App* parent = command.get_parent(); parent != nullptr; parent = parent->get_parent()) {
    name = parent->get_name() + " " + name;
  }
  return name;
}

std::string UsageOf(const CLI::App& command) {
  // The formatter of --help, with its labels.
  const auto* formatter = dynamic_cast<const CLI::Formatter*>(command.get_formatter().get());
  std::string line = formatter != nullptr ? formatter->make_usage(&command, FullName(command))
                                          : CLI::Formatter().make_usage(&command, FullName(command));
  static constexpr char kLabel[] = "Usage: ";
  // rfind from position 0 matches only at the start; sizeof counts the closing NUL, so 7
  // characters go.
  if (line.rfind(kLabel, 0) == 0) line.erase(0, sizeof kLabel - 1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

std::string VersionText() {
  const zarnfs::FormatVersions versions = zarnfs::StoreFormatVersions();
  // range(3, 3) gives "version 3", range(2, 3) gives "versions 2 to 3".
  auto range = [](uint32_t oldest, uint32_t newest) {
    return oldest == newest ? "version " + std::to_string(oldest)
                            : "versions " + std::to_string(oldest) + " to " + std::to_string(newest);
  };
  return std::string(kProgramName) + " " PELORIN_VERSION "\n" +
         "image files: writes format version " + std::to_string(versions.imageWritten) + ", reads " +
         range(versions.imageOldestRead, versions.imageNewestRead) + "\n" +
         "data files: writes format version " + std::to_string(versions.dataFileWritten) + ", reads " +
         range(versions.dataFileOldestRead, versions.dataFileNewestRead) + "\n";
}

void DefineCommandLine(CLI::App& app) {
  app.description(kDescription);
  app.get_formatter()->label("SUBCOMMAND", "COMMAND");
  app.get_formatter()->label("Positionals", "Arguments");
  // The throw stops the parse as soon as the text is out. Without it `pelorin --version` would go
  // on to the check for a missing command and end with status 2.
  app.add_flag_callback(
      "-V,--version",
      []() {
        std::fputs(VersionText().c_str(), stdout);
        throw CLI::Success();
      },
      "Print the version and the image format versions it writes and reads, and exit");
  app.add_flag_callback(
      "--mount-root",
      []() {
        std::printf("%s\n", zarnfs::MountRoot().c_str());
        throw CLI::Success();
      },
      "Print the folder under which volumes are mounted (one folder per volume GUID), and exit");
  AddCreateCommand(app);
  AddMountCommands(app);
  AddLsCommand(app);
  AddCatCommand(app);
  AddExtractCommand(app);
  AddInfoCommand(app);
  AddVerifyCommand(app);
  AddGcCommand(app);
  AddRegistryCommands(app);
  AddVersionCommand(app);
  AddHelpCommand(app);
  // This must follow all the Add calls, since a command added later would miss the group.
  for (CLI::App* command : app.get_subcommands({})) command->group("Commands");
  // Last: a command made after it would take these notes as its own.
  app.footer(kProgramFooter);
}

int RunCommandLine(int argc, char** argv) {
  CLI::App app{kDescription, kProgramName};
  DefineCommandLine(app);
  // A second argument that starts with '-' is left to the parser, so `pelorin help --help` still
  // works. An empty one counts as no topic and prints the program's help.
  if (argc >= 3 && std::string_view(argv[1]) == "help" && argv[2][0] != '-') {
    if (argc > 3) return UsageError(*app.get_subcommand("help"), std::string("unexpected argument ") + argv[3]);
    return PrintHelp(app, argv[2]);
  }
  // The order of the clauses matters: the CLI11 types named first derive from ParseError, which
  // would otherwise report a finished command or a request for help as wrong usage. CallForHelp
  // stands before Success, which prints nothing.
  try {
    app.parse(argc, argv);
  } catch (const CLI::RuntimeError& e) {
    // A command's own end: it printed what it had to say.
    return e.get_exit_code();
  } catch (const CLI::CallForHelp&) {
    // App::help() passes on to the parsed subcommand, so `pelorin ls --help` describes ls.
    std::fputs(app.help().c_str(), stdout);
    return kExitSuccess;
  } catch (const CLI::Success&) {
    return kExitSuccess;
  } catch (const CLI::ExtrasError& e) {
    const CLI::App& command = *ChosenCommand(app);
    return UsageError(command, ExtrasFault(command, app, e.what()));
  } catch (const CLI::ParseError& e) {
    return UsageError(*ChosenCommand(app), e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kProgramName, e.what());
    return kExitFailure;
  }
  // CLI11 accepts an empty command line here, as no command was declared required, so the check is
  // made by hand.
  if (app.get_subcommands().empty()) return UsageError(app, "a command is required");
  return kExitSuccess;
}

}  // namespace pelorin::tools
