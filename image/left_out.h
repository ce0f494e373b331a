// What a build leaves out of the tree it walks: the image it extends and the
// data folder beside the image, which would otherwise go into the new image
// (the image's old self, and data files being written). They are known by
// what they are, volume and file index, not by how a path names them: a
// hard link to the image elsewhere in the tree, or a tree that reaches them
// by another path (a source of "\", a link on the way), leaves them out too.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/types.h"
#include "platform/wide.h"

namespace pelorin {

struct FileIdentity {
  DWORD volume = 0;
  uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Which file `path` names (a link or other reparse point itself, not what it
// leads to), and its size; false when it cannot be opened or asked.
bool IdentityOf(const WideString& path, FileIdentity* identity, uint64_t* size);

struct LeftOut {
  std::optional<FileIdentity> image;  // when the image exists: it is being extended
  uint64_t imageSize = 0;
  std::optional<FileIdentity> dataFolder;
};

// What a build of the image `fileName` in `directory` leaves out, as it is
// now: the image file, if there is one, and the data folder, which the
// store has made by the time the walk starts.
LeftOut LeftOutOf(const WideString& directory, const WideString& fileName);

// Whether `name`, the name of a directory, can be the data folder: the walk
// asks a directory's identity only then.
bool MayBeDataFolder(const WCHAR* name);

}  // namespace pelorin
