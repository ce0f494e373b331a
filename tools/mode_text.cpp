/*
 * Turns an st_mode into text, either the ten characters of a long listing or one word for its
 * type; both functions choose the type by the S_IFMT bits.
 */
#include "tools/mode_text.h"

#include <sys/stat.h>

namespace pelorin::tools {

std::string ModeText(uint32_t mode) {
  std::string text(10, '-');
  switch (mode & S_IFMT) {
    case S_IFDIR: text[0] = 'd'; break;
    case S_IFLNK: text[0] = 'l'; break;
    case S_IFIFO: text[0] = 'p'; break;
    case S_IFSOCK: text[0] = 's'; break;
    case S_IFCHR: text[0] = 'c'; break;
    case S_IFBLK: text[0] = 'b'; break;
    default: break;
  }
  static constexpr char kLetters[] = "rwx";
  for (int bit = 0; bit < 9; ++bit) {
    // 0400 is the owner's read bit; each shift moves one place right, so bit 4 tests 0020, the
    // group's w at text[5].
    if ((mode & (0400u >> bit)) != 0) text[1 + bit] = kLetters[bit % 3];
  }
  // The set-id and sticky bits take the execute places: lower case over an
  // execute bit, upper case where there is none.
  const auto special = [&](uint32_t flag, size_t at, char letter) {
    if ((mode & flag) == 0) return;
    // Needs the rwx letters already in place: 01754 has '-' at 9 and ends in 'T', 01755 in 't'.
    text[at] = text[at] == 'x' ? letter : static_cast<char>(letter - 'a' + 'A');
  };
  special(S_ISUID, 3, 's');
  special(S_ISGID, 6, 's');
  special(S_ISVTX, 9, 't');
  return text;
}

const char* TypeName(uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return "directory";
    case S_IFLNK: return "symlink";
    case S_IFIFO: return "fifo";
    case S_IFSOCK: return "socket";
    case S_IFCHR: return "char-device";
    case S_IFBLK: return "block-device";
    default: return "file";
  }
}

}  // namespace pelorin::tools
