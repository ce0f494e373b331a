// Names as ls prints them: quoted for the shell on a terminal, escaped
// wherever they hold control characters, raw on request.
#pragma once

#include <string>
#include <string_view>

namespace pelorin::tools {

enum class NameStyle {
  // On a terminal: a name the shell would take apart is quoted as ls
  // quotes it ('a b', "it's", 'a'$'\n''b'), so it can be pasted back.
  kShellEscape,
  // Into a pipe or file: raw bytes, but a name holding a control character
  // (or bytes that are no text) is escaped as on a terminal, so that every
  // line is one name.
  kEscapeControls,
  // --literal into a pipe or file: raw bytes.
  kLiteral,
  // --literal on a terminal: raw, but control characters as '?', so that no
  // name can drive the terminal.
  kLiteralOnTerminal,
};

// The style for output to stdout: a terminal or not, --literal or not.
NameStyle NameStyleFor(bool terminal, bool literal);

// `name` (bytes, UTF-8 where they are text) in `style`. `*quoted` (may be
// null) says whether the result differs from the raw name, for ls's
// alignment of names that are not quoted among ones that are.
std::string QuoteName(std::string_view name, NameStyle style, bool* quoted = nullptr);

}  // namespace pelorin::tools
