#include "tools/name_quoting.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tools/utf8.h"

namespace pelorin::tools {
namespace {

// One character of a name: a UTF-8 sequence, or one byte that is none.
struct Unit {
  std::string_view bytes;
  bool printable = false;
};

Unit UnitAt(std::string_view name, size_t at) {
  uint32_t codePoint = 0;
  const size_t length = Utf8SequenceAt(name, at, &codePoint);
  if (length == 0) return {name.substr(at, 1), false};
  const bool control = codePoint < 0x20 || codePoint == 0x7F || (codePoint >= 0x80 && codePoint <= 0x9F);
  return {name.substr(at, length), !control};
}

// Characters the shell takes apart or expands anywhere in a word.
constexpr const char* kShellSpecial = " !\"$&()*;<=>?[\\^`|'";
// Characters that are also safe inside "...": with them alone (and a single
// quote), a name is shown in double quotes rather than with '\''.
bool SafeInDoubleQuotes(const Unit& unit) {
  if (unit.bytes.size() > 1) return unit.printable;
  const char c = unit.bytes[0];
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr(" '%+,-./:]_@", c) != nullptr;
}

bool NeedsQuoting(std::string_view name) {
  if (name.empty()) return true;
  // '#' and '~' start a comment or a home directory only at the front; a
  // lone '{' or '}' is a group.
  if (name[0] == '#' || name[0] == '~') return true;
  if (name == "{" || name == "}") return true;
  for (size_t at = 0; at < name.size();) {
    const Unit unit = UnitAt(name, at);
    at += unit.bytes.size();
    if (!unit.printable) return true;
    if (unit.bytes.size() == 1 && std::strchr(kShellSpecial, unit.bytes[0]) != nullptr) return true;
  }
  return false;
}

// The escape of a byte of a character that is not printable, as $'...'
// holds it.
void AppendEscape(std::string_view bytes, std::string* out) {
  static constexpr struct {
    char byte;
    char letter;
  } kLetters[] = {{'\a', 'a'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}, {'\v', 'v'}};
  for (const char c : bytes) {
    bool lettered = false;
    for (const auto& letter : kLetters) {
      if (c != letter.byte) continue;
      out->push_back('\\');
      out->push_back(letter.letter);
      lettered = true;
    }
    if (lettered) continue;
    char octal[8];
    std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(c));
    *out += octal;
  }
}

// 'name' with each ' as '\'' and each run of characters that are not
// printable as '$'...'' around their escapes.
std::string SingleQuoted(std::string_view name) {
  std::string out = "'";
  bool escaping = false;
  for (size_t at = 0; at < name.size();) {
    const Unit unit = UnitAt(name, at);
    at += unit.bytes.size();
    if (!unit.printable) {
      if (!escaping) out += "'$'";
      escaping = true;
      AppendEscape(unit.bytes, &out);
      continue;
    }
    if (unit.bytes == "'") {
      out += "'\\''";
      escaping = false;
      continue;
    }
    if (escaping) out += "''";
    escaping = false;
    out += unit.bytes;
  }
  return out + "'";
}

std::string ShellEscaped(std::string_view name) {
  if (!NeedsQuoting(name)) return std::string(name);
  bool hasSingleQuote = false;
  bool allSafe = true;
  for (size_t at = 0; at < name.size();) {
    const Unit unit = UnitAt(name, at);
    at += unit.bytes.size();
    hasSingleQuote = hasSingleQuote || unit.bytes == "'";
    allSafe = allSafe && SafeInDoubleQuotes(unit);
  }
  if (hasSingleQuote && allSafe) return "\"" + std::string(name) + "\"";
  return SingleQuoted(name);
}

bool HoldsControls(std::string_view name) {
  for (size_t at = 0; at < name.size();) {
    const Unit unit = UnitAt(name, at);
    at += unit.bytes.size();
    if (!unit.printable) return true;
  }
  return false;
}

std::string ControlsHidden(std::string_view name) {
  std::string out;
  for (size_t at = 0; at < name.size();) {
    const Unit unit = UnitAt(name, at);
    at += unit.bytes.size();
    if (unit.printable) {
      out += unit.bytes;
    } else {
      out.push_back('?');
    }
  }
  return out;
}

}  // namespace

NameStyle NameStyleFor(bool terminal, bool literal) {
  if (literal) return terminal ? NameStyle::kLiteralOnTerminal : NameStyle::kLiteral;
  return terminal ? NameStyle::kShellEscape : NameStyle::kEscapeControls;
}

std::string QuoteName(std::string_view name, NameStyle style, bool* quoted) {
  std::string out;
  switch (style) {
    case NameStyle::kShellEscape:
      out = ShellEscaped(name);
      break;
    case NameStyle::kEscapeControls:
      out = HoldsControls(name) ? SingleQuoted(name) : std::string(name);
      break;
    case NameStyle::kLiteral:
      out = std::string(name);
      break;
    case NameStyle::kLiteralOnTerminal:
      out = ControlsHidden(name);
      break;
  }
  if (quoted != nullptr) *quoted = out != name;
  return out;
}

}  // namespace pelorin::tools
