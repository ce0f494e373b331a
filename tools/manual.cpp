/*
 * Walks the program's CLI::App tree and writes it out in two forms: roff for the man page and a
 * bash script for completion. Both writers get their commands, options and positionals from the
 * same small helpers, so a change to the command line reaches both; only the table in KindOf,
 * which says how a value is completed, is kept by hand. Text goes straight to the stream, and a
 * failed write is not reported here: the caller has to check the stream afterwards.
 */
#include "tools/manual.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tools/command_line.h"

namespace pelorin::tools {
namespace {

// Text for roff: a backslash is written as \e, every '-' as \- (so options
// can be searched for and copied), and a line that would start a request
// ('.' or ') is guarded with \&.
std::string Roff(const std::string& text) {
  std::string out;
  bool lineStart = true;
  for (const char c : text) {
    // The guard has no width, so it does no harm where the text follows a macro on the same line.
    // Example: ".so --x" becomes "\&.so \-\-x".
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out.push_back(c);
    }
    lineStart = c == '\n';
  }
  return out;
}

std::vector<std::string> Paragraphs(const std::string& text) {
  std::vector<std::string> paragraphs;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Each line is a paragraph of its own and blank lines are dropped, so no paragraph holds a
    // newline that could cut a macro's line short.
    if (!line.empty()) paragraphs.push_back(line);
  }
  return paragraphs;
}

// A paragraph "Heading: text" as its heading and its text; no heading when
// the words before the first ": " are more than a few.
bool SplitHeading(const std::string& paragraph, std::string* heading, std::string* rest) {
  const size_t colon = paragraph.find(": ");
  // The position of the colon is also the heading's length, so 24 characters still pass. On false
  // the two outputs are left as they were.
  if (colon == std::string::npos || colon > 24) return false;
  *heading = paragraph.substr(0, colon);
  *rest = paragraph.substr(colon + 2);
  return true;
}

std::string Upper(std::string text) {
  // toupper is undefined for negative values other than EOF, hence the unsigned char.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// A flag takes no value.
bool IsFlag(const CLI::Option& option) { return option.get_expected_max() == 0; }

// "-l, --long" or "--image-root TEXT".
std::string OptionLabel(const CLI::Option& option) {
  std::string label;
  // CLI11 keeps names without their dashes. Only the first name finds the label empty: "l" gives
  // "-l", then "long" adds ", --long".
  for (const std::string& name : option.get_snames()) label += (label.empty() ? "-" : ", -") + name;
  for (const std::string& name : option.get_lnames()) label += (label.empty() ? "--" : ", --") + name;
  if (!IsFlag(option)) label += " " + option.get_type_name();
  return label;
}

std::vector<const CLI::Option*> Positionals(const CLI::App& command) {
  // An option declared with both a positional name and dashed names is in this list and in that of
  // Options.
  return command.get_options([](const CLI::Option* option) { return option->get_positional(); });
}

std::vector<const CLI::Option*> Options(const CLI::App& command) {
  return command.get_options([](const CLI::Option* option) { return option->nonpositional(); });
}

// The empty filter selects all subcommands. Called without an argument, get_subcommands gives
// those found by parsing, and no command line has been parsed when the documents are written.
std::vector<const CLI::App*> Commands(const CLI::App& app) { return app.get_subcommands({}); }

void WriteItem(const std::string& label, const std::string& description, std::ostream& out) {
  // .TP takes the next line as the tag and what follows as the indented body, so the label must
  // stay alone on its line.
  out << ".TP\n.B " << Roff(label) << "\n" << Roff(description) << "\n";
}

void WriteNotes(const std::string& footer, std::ostream& out) {
  for (const std::string& paragraph : Paragraphs(footer)) {
    std::string heading, rest;
    out << ".PP\n";
    // SplitHeading drops the ": ", so the colon is put back on the bold heading.
    if (SplitHeading(paragraph, &heading, &rest)) {
      out << ".B " << Roff(heading + ":") << "\n" << Roff(rest) << "\n";
    } else {
      out << Roff(paragraph) << "\n";
    }
  }
}

}  // namespace

void WriteManPage(const CLI::App& app, std::ostream& out) {
  // Only the first line, since a newline would end the .TH request early. Without a newline find
  // gives npos and substr keeps the whole text.
  const std::string version = VersionText().substr(0, VersionText().find('\n'));
  out << ".\\\" Made from the command line of " << kProgramName << " when it was built.\n";
  out << ".TH PELORIN 1 \"\" \"" << Roff(version) << "\" \"User Commands\"\n";
  // "pelorin: build, read, ..." gives the NAME line's "build, read, ...".
  const std::string& description = app.get_description();
  const size_t colon = description.find(": ");
  const std::string summary = colon == std::string::npos ? description : description.substr(colon + 2);
  // Tools that index man pages look for this "name \- summary" form.
  out << ".SH NAME\n" << kProgramName << " \\- " << Roff(summary) << "\n";
  out << ".SH SYNOPSIS\n";
  for (const CLI::App* command : Commands(app)) {
    // .br keeps each usage on its own line; without it roff would fill them into one paragraph.
    out << ".B " << Roff(UsageOf(*command)) << "\n.br\n";
  }
  out << ".B " << Roff(UsageOf(app)) << "\n";
  // The full stop is added here, and again for each command, so descriptions are written without
  // one.
  out << ".SH DESCRIPTION\n" << Roff(app.get_description()) << ".\n";
  out << "Each command below has its own options; `" << kProgramName
      << " help COMMAND' and `" << kProgramName << " COMMAND \\-\\-help' print them too.\n";
  out << ".SH OPTIONS\n";
  for (const CLI::Option* option : Options(app)) WriteItem(OptionLabel(*option), option->get_description(), out);
  out << ".SH COMMANDS\n";
  for (const CLI::App* command : Commands(app)) {
    out << ".SS " << Roff(command->get_name()) << "\n";
    out << ".B " << Roff(UsageOf(*command)) << "\n.PP\n" << Roff(command->get_description()) << ".\n";
    for (const CLI::Option* positional : Positionals(*command)) {
      // A positional is labelled by its bare name; OptionLabel would look for dashed names.
      WriteItem(positional->get_name(), positional->get_description(), out);
    }
    for (const CLI::Option* option : Options(*command)) {
      WriteItem(OptionLabel(*option), option->get_description(), out);
    }
    WriteNotes(command->get_footer(), out);
  }
  // The program's notes name their sections: "Exit status: ..." becomes
  // EXIT STATUS.
  for (const std::string& paragraph : Paragraphs(app.get_footer())) {
    std::string heading, rest;
    if (SplitHeading(paragraph, &heading, &rest)) {
      out << ".SH " << Roff(Upper(heading)) << "\n" << Roff(rest) << "\n";
    } else {
      // Without a heading the paragraph stays in the section written before it.
      out << ".PP\n" << Roff(paragraph) << "\n";
    }
  }
  out << ".SH SEE ALSO\n.BR ls (1),\n.BR mount (8),\n.BR fusermount3 (1)\n";
}

namespace {

// What a value of an argument is, for completion: by the argument's name.
enum class ValueKind { kNone, kFile, kDirectory, kVolume, kCommand };

// The match is exact: positionals by their upper-case name, options with their dashes. A new or
// renamed argument gets kNone, and so no completion, until it has a row here.
ValueKind KindOf(const std::string& name) {
  static const std::map<std::string, ValueKind> kKinds = {
      {"IMAGE", ValueKind::kFile},       {"--ca-file", ValueKind::kFile},
      {"SOURCE", ValueKind::kDirectory}, {"DEST", ValueKind::kDirectory},
      {"DIR", ValueKind::kDirectory},    {"--cache-dir", ValueKind::kDirectory},
      {"GUID", ValueKind::kVolume},      {"COMMAND", ValueKind::kCommand},
  };
  const auto it = kKinds.find(name);
  return it == kKinds.end() ? ValueKind::kNone : it->second;
}

// These words are the case labels of _pelorin_values in the script, so a change must be made in
// both. "none" has no label there and falls to the default, which offers nothing.
const char* KindWord(ValueKind kind) {
  switch (kind) {
    case ValueKind::kFile: return "file";
    case ValueKind::kDirectory: return "directory";
    case ValueKind::kVolume: return "volume";
    case ValueKind::kCommand: return "command";
    case ValueKind::kNone: break;
  }
  return "none";
}

// The script puts the result in single quotes and bash splits it at blanks, so a word must hold
// neither a quote nor a blank.
std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

std::vector<std::string> OptionWords(const CLI::App& command, bool takingValue) {
  std::vector<std::string> words;
  for (const CLI::Option* option : Options(command)) {
    // Keeps flags when takingValue is false and the other options when it is true, so the two
    // calls for a command share no word.
    if (!IsFlag(*option) != takingValue) continue;
    for (const std::string& name : option->get_snames()) words.push_back("-" + name);
    for (const std::string& name : option->get_lnames()) words.push_back("--" + name);
  }
  return words;
}

// One case of the script: what the command takes.
void WriteCommandCase(const CLI::App& command, std::ostream& out) {
  // The case runs inside _pelorin and sets the variables that the code after it reads: flags,
  // valued, positionals and repeats.
  out << "    " << command.get_name() << ")\n";
  out << "      flags='" << Joined(OptionWords(command, false)) << "'\n";
  out << "      valued='" << Joined(OptionWords(command, true)) << "'\n";
  std::vector<std::string> kinds;
  bool repeats = false;
  for (const CLI::Option* positional : Positionals(command)) {
    kinds.push_back(KindWord(KindOf(positional->get_name())));
    // The last positional decides, because the script gives surplus words the last kind. With
    // kinds "file directory" and repeats=1, the fourth argument (at=3) is set back to at=1, a
    // directory.
    repeats = positional->get_items_expected_max() > 1;
  }
  out << "      positionals='" << Joined(kinds) << "'\n";
  out << "      repeats=" << (repeats ? 1 : 0) << "\n";
  // A word right after an option that takes a value is that value, so this is settled first and
  // returns before the word is tried as an option or argument.
  out << "      case $prev in\n";
  for (const CLI::Option* option : Options(command)) {
    if (IsFlag(*option)) continue;
    // Only the first long name is looked up; an option with short names alone completes as "none".
    const ValueKind kind = KindOf(option->get_lnames().empty() ? "" : "--" + option->get_lnames().front());
    // Joins the names into one shell pattern, such as -o|--output.
    std::string names;
    for (const std::string& name : option->get_snames()) names += (names.empty() ? "-" : "|-") + name;
    for (const std::string& name : option->get_lnames()) names += (names.empty() ? "--" : "|--") + name;
    out << "        " << names << ") _pelorin_values " << KindWord(kind) << "; return ;;\n";
  }
  out << "      esac\n      ;;\n";
}

}  // namespace

void WriteBashCompletion(const CLI::App& app, std::ostream& out) {
  std::vector<std::string> commands;
  for (const CLI::App* command : Commands(app)) commands.push_back(command->get_name());
  // The text passes through C++ and then bash, so a backslash meant for bash is doubled here. In
  // _pelorin_volumes the root's own backslashes are escaped first; done later, that step would
  // also double those of \040, \011 and \012. read -r keeps the table's escapes as they are, so
  // that both sides compare alike. The first loop of _pelorin leaves i at the command, where the
  // last loop picks it up.
  out << "# bash completion of " << kProgramName << ", made from its command line when it was built.\n"
      << "\n"
      << "# Completes the word under the cursor as a value of kind $1.\n"
      << "_pelorin_values() {\n"
      << "  local cur=${COMP_WORDS[COMP_CWORD]}\n"
      << "  case $1 in\n"
      << "    file)\n"
      << "      if declare -F _filedir >/dev/null; then _filedir; else compopt -o filenames 2>/dev/null; "
         "COMPREPLY=($(compgen -f -- \"$cur\")); fi ;;\n"
      << "    directory)\n"
      << "      if declare -F _filedir >/dev/null; then _filedir -d; else compopt -o filenames 2>/dev/null; "
         "COMPREPLY=($(compgen -d -- \"$cur\")); fi ;;\n"
      << "    volume) COMPREPLY=($(compgen -W \"$(_pelorin_volumes)\" -- \"$cur\")) ;;\n"
      << "    command) COMPREPLY=($(compgen -W '" << Joined(commands) << "' -- \"$cur\")) ;;\n"
      << "    *) COMPREPLY=() ;;\n"
      << "  esac\n"
      << "}\n"
      << "\n"
      << "# The GUIDs of the volumes mounted now: mount points in the mount table\n"
      << "# right below the mount root that the program names.\n"
      << "_pelorin_volumes() {\n"
      << "  local root\n"
      << "  root=$(\"${COMP_WORDS[0]}\" --mount-root 2>/dev/null) || return 0\n"
      << "  # The mount table writes space, tab, newline and backslash as octal escapes.\n"
      << "  root=${root//\\\\/\\\\134}; root=${root// /\\\\040}; root=${root//$'\\t'/\\\\011}; "
         "root=${root//$'\\n'/\\\\012}\n"
      << "  local _ point\n"
      << "  while read -r _ _ _ _ point _; do\n"
      << "    case $point in\n"
      << "      \"$root\"/\\{*\\}) echo \"${point##*/}\" ;;\n"
      << "    esac\n"
      << "  done </proc/self/mountinfo\n"
      << "}\n"
      << "\n"
      << "_pelorin() {\n"
      << "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      << "  local command='' i at=0 word\n"
      << "  local flags valued positionals repeats\n"
      << "  COMPREPLY=()\n"
      << "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      << "    case ${COMP_WORDS[i]} in\n"
      << "      -*) ;;\n"
      << "      *) command=${COMP_WORDS[i]}; break ;;\n"
      << "    esac\n"
      << "  done\n"
      << "  if [[ -z $command ]]; then\n"
      << "    if [[ $cur == -* ]]; then\n"
      << "      COMPREPLY=($(compgen -W '" << Joined(OptionWords(app, false)) << "' -- \"$cur\"))\n"
      << "    else\n"
      << "      COMPREPLY=($(compgen -W '" << Joined(commands) << "' -- \"$cur\"))\n"
      << "    fi\n"
      << "    return\n"
      << "  fi\n"
      << "  case $command in\n";
  // These cases must come before the *) below, as bash takes the first pattern that matches.
  for (const CLI::App* command : Commands(app)) WriteCommandCase(*command, out);
  // The blanks around $valued and $word make whole words match, so --root is not found inside
  // --image-root. Example: after the command come a valued option, its value and one argument. The
  // option skips its value with i++, the argument raises at to 1, and the word under the cursor
  // gets the second kind.
  out << "    *) return ;;\n"
      << "  esac\n"
      << "  if [[ $cur == -* ]]; then\n"
      << "    COMPREPLY=($(compgen -W \"$flags $valued\" -- \"$cur\"))\n"
      << "    return\n"
      << "  fi\n"
      << "  # Which argument the word is: words after the command that are neither\n"
      << "  # options nor their values.\n"
      << "  for ((i = i + 1; i < COMP_CWORD; i++)); do\n"
      << "    word=${COMP_WORDS[i]}\n"
      << "    if [[ \" $valued \" == *\" $word \"* ]]; then ((i++)); continue; fi\n"
      << "    [[ $word == -* ]] || ((at++))\n"
      << "  done\n"
      << "  local kinds=($positionals)\n"
      << "  if ((at >= ${#kinds[@]})); then\n"
      << "    ((repeats && ${#kinds[@]} > 0)) || return 0\n"
      << "    at=$((${#kinds[@]} - 1))\n"
      << "  fi\n"
      << "  _pelorin_values \"${kinds[at]}\"\n"
      << "}\n"
      << "complete -F _pelorin " << kProgramName << "\n";
}

}  // namespace pelorin::tools
