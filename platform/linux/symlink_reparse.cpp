#include "platform/linux/symlink_reparse.h"

#include "platform/layout/reparse.h"
#include "platform/wide.h"

namespace os::lnx {

DWORD BuildSymlinkReparseBuffer(std::string_view target, std::vector<uint8_t>* out) {
  WideString name;
  if (!Utf8ToWide(target, &name)) return ERROR_NO_UNICODE_TRANSLATION;
  for (WCHAR& c : name) {
    if (c == u'/') c = u'\\';
  }
  const uint32_t flags = !target.empty() && target[0] == '/' ? 0 : layout::kSymlinkFlagRelative;
  if (!layout::BuildSymlinkReparse(name, name, flags, out)) return ERROR_INVALID_REPARSE_DATA;
  return 0;
}

}  // namespace os::lnx
