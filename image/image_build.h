// Creating the image that a build writes into.
#pragma once

#include "platform/wide.h"
#include "zarnfs/zarnfs.h"

namespace pelorin {

// Enables the security and backup privileges in the process token, for good.
// Reports a failing status and returns the code made from it.
HRESULT AcquireBuildPrivileges();

// Enables the privileges again and starts a new image `newName` in
// `directory`, based on the image `*existingName` when that is not null. On
// success `*image` is open and the caller closes it.
HRESULT CreateImageWithPrivileges(const WideString& directory, const WideString* existingName,
                                  const WideString& newName, ZarnImageHandle* image);

}  // namespace pelorin
