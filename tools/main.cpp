// The `pelorin` command. Each command lives in its own file and adds itself
// to the command line (tools/command_line.cpp) with one line.
#include "tools/command_line.h"

int main(int argc, char** argv) { return pelorin::tools::RunCommandLine(argc, argv); }
