// Linux stand-ins: path editing.
#include "platform/linux/linux_calls.h"

namespace os::lnx {

HRESULT PathCchRemoveFileSpec(PWSTR path, size_t pathSize) {
  (void)path;
  (void)pathSize;
  return E_NOTIMPL;
}

}  // namespace os::lnx
