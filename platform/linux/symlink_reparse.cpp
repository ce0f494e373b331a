#include "platform/linux/symlink_reparse.h"

#include "platform/layout/reparse.h"
#include "platform/linux_names.h"

namespace os::lnx {

DWORD BuildSymlinkReparseBuffer(std::string_view target, std::vector<uint8_t>* out) {
  // Each name as the tree's own names are captured, so that the target
  // names the entry the image holds.
  const WideString name = WindowsPathFromLinux(target);
  const uint32_t flags = !target.empty() && target[0] == '/' ? 0 : layout::kSymlinkFlagRelative;
  if (!layout::BuildSymlinkReparse(name, name, flags, out)) return ERROR_INVALID_REPARSE_DATA;
  return 0;
}

}  // namespace os::lnx
