// The SHA-256 of each data file pushed before, kept in the cache folder
// (FOLDER/digests/<data file name>, one line "size mtime ctime digest"), so a
// push of an image that shares data files hashes only the new ones. Data
// files never change once written; one that did (gc releasing chunks, a copy
// over it) has another ctime, and is hashed again. The folder is private to
// the user (0700, files 0600).
#pragma once

#include <cstdint>
#include <string>

#include "registry/status.h"

namespace pelorin::registry {

class DigestMemo {
 public:
  // No folder: nothing is remembered.
  explicit DigestMemo(std::string folder) : folder_(std::move(folder)) {}
  // The digest and size remembered for the file at `path` as it is now.
  bool Recall(const std::string& path, std::string* digest, uint64_t* size) const;
  // Hashes the file and remembers its digest when it did not change meanwhile.
  Status Hash(const std::string& path, std::string* digest, uint64_t* size);
  uint64_t filesHashed() const { return hashed_; }

 private:
  std::string folder_;
  uint64_t hashed_ = 0;
};

}  // namespace pelorin::registry
