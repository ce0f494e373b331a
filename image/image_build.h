// Creating the image that a build writes into.
#pragma once

#include "capture/store_calls.h"
#include "platform/wide.h"

namespace pelorin {

// Enables the security and backup privileges in the process token, for good.
// Reports nothing: each call site reports a failing status itself, so the log
// tells one acquisition from the other.
NTSTATUS AcquireBuildPrivileges();

// Enables the privileges again and starts a new image `newName` in
// `directory`, based on the image `*existingName` when that is not null;
// reports its own failures. On success `*image` is open and the caller closes
// it.
HRESULT CreateImageWithPrivileges(const WideString& directory, const WideString* existingName,
                                  const WideString& newName, ZarnImageHandle* image);

}  // namespace pelorin
