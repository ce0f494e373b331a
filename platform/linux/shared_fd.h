// A descriptor several owners keep open: a directory that a walk and the
// handles opened in it share, so that no one of them has to duplicate it.
#pragma once

#include <memory>

#include "platform/unique_fd.h"

namespace os::lnx {

using SharedFd = std::shared_ptr<const UniqueFd>;

}  // namespace os::lnx
