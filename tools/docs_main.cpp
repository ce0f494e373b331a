// pelorin-docs: writes the man page or the bash completion of `pelorin` from
// its command line, at build time (not installed).
//   pelorin-docs man|bash-completion OUTPUT
#include <cstdio>
#include <cstring>
#include <fstream>

#include "tools/command_line.h"
#include "tools/manual.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pelorin-docs man|bash-completion OUTPUT\n");
    return 2;
  }
  CLI::App app{"", pelorin::tools::kProgramName};
  pelorin::tools::DefineCommandLine(app);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  if (std::strcmp(argv[1], "man") == 0) {
    pelorin::tools::WriteManPage(app, out);
  } else if (std::strcmp(argv[1], "bash-completion") == 0) {
    pelorin::tools::WriteBashCompletion(app, out);
  } else {
    std::fprintf(stderr, "pelorin-docs: %s is neither man nor bash-completion\n", argv[1]);
    return 2;
  }
  out.close();
  if (!out) {
    std::fprintf(stderr, "pelorin-docs: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
