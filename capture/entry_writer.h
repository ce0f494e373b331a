// Writing one entry of the source tree into an open image.
#pragma once

#include "capture/store_calls.h"
#include "platform/types.h"
#include "platform/wide.h"

namespace pelorin {

// Copies the entry `sourceRoot\relativePath` (opened as itself, a reparse
// point never followed) into `image` at `imageRoot\relativePath`, with its
// attribute bits, times, security descriptor, reparse data, extended
// attributes, unnamed data and named data streams, and, for an entry the
// platform reads Linux metadata of (a plain Linux file), that metadata,
// handed to the image once the entry's data is in. An empty `relativePath`
// names the root entry, written at `imageRoot` (empty: the image's root).
//
// Returns S_OK and sets `attributes` to the entry's attribute bits, or the
// reported code of the first failing step with `attributes` untouched; an
// entry that fails part-way stays in the image as far as it got; Linux
// metadata the image cannot keep fails the entry with a report that names
// the attribute ("ZarnSetLinuxMetadata failed for attribute NAME"). A failure to
// read the extended attributes leaves as a ResultException, standard library
// allocation and length errors as their exceptions, after everything held has
// been released.
HRESULT WriteEntry(ZarnImageHandle image, const WideString& sourceRoot,
                   const WideString& imageRoot, const WideString& relativePath,
                   DWORD& attributes);

}  // namespace pelorin
