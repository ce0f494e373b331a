// Listing the data streams of one open source entry.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/types.h"
#include "platform/wide.h"

namespace pelorin {

struct StreamInfo {
  // The full name as the file system reports it: ":name:type".
  WideString Name;
  // The stream's size in bytes (not its allocation size).
  int64_t Size;
};

// Appends to `streams` one StreamInfo per stream of `file`, in the order the
// file system reports them, leaving out the unnamed data stream "::$DATA";
// streams of every other type are listed. Returns S_OK, or the reported
// failure code of the query, in which case `streams` is left as given.
HRESULT GetAlternateDataStreams(HANDLE file, std::vector<StreamInfo>& streams);

}  // namespace pelorin
