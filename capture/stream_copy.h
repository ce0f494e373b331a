// Copying one open source stream into one open image stream.
#pragma once

#include "capture/store_calls.h"
#include "platform/types.h"

namespace pelorin {

// Reads `source` from its current position to its end, in chunks of 64 KiB,
// and appends every chunk to `stream`. The copy ends at the first read that
// delivers nothing, whatever size was declared for the stream. Neither side is
// opened or closed here. Returns the result of the last write (S_OK when
// nothing was written), or the reported code of the failing read or write;
// chunks written before a failure stay in the image stream.
HRESULT CopyFileToWriter(ZarnStreamHandle stream, HANDLE source);

}  // namespace pelorin
