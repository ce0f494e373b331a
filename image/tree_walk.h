// Copying a whole source tree into an open image.
#pragma once

#include <vector>

#include "capture/store_calls.h"
#include "image/left_out.h"
#include "platform/wide.h"

namespace pelorin {

// Writes sourceRoot and everything beneath it, depth first in pre-order, at
// imageRoot in the image, then the recorded hard links in key order. Stops at
// the first failure, which it reports, and returns its code; nothing written
// is taken back. 0 when the whole tree and all links were written. The
// entries that are the image or its data folder (`leftOut`) are passed over
// with all beneath them.
HRESULT WriteTree(ZarnImageHandle image, const WideString& sourceRoot,
                  const WideString& imageRoot, const LeftOut& leftOut = {});

// imageRoot\relativePath, or whichever of the two is not empty.
WideString ImagePathOf(const WideString& imageRoot, const WideString& relativePath);

}  // namespace pelorin
