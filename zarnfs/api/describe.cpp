// Message texts of the codes the store and the platform return, from the
// table of codes.
#include <cstdio>

#include "platform/codes.h"
#include "platform/wide.h"
#include "zarnfs/reader.h"

namespace zarnfs {

WideString DescribeResult(HRESULT hr) {
  if (const char* text = codes::ResultText(hr)) return os::WidenForDisplay(text);
  char text[48];
  std::snprintf(text, sizeof text, "Unknown error 0x%08X", static_cast<unsigned>(hr));
  return os::WidenForDisplay(text);
}

}  // namespace zarnfs
