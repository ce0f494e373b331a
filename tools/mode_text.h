// The mode string of ls -l ("drwxr-xr-x", "-rwsr-x--T") of an st_mode.
#pragma once

#include <cstdint>
#include <string>

namespace pelorin::tools {

std::string ModeText(uint32_t mode);

// The file type of an st_mode in one word, as --json names it: "file",
// "directory", "symlink", "fifo", "socket", "char-device", "block-device".
const char* TypeName(uint32_t mode);

}  // namespace pelorin::tools
