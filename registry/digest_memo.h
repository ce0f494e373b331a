// The SHA-256 of each data file pushed before, kept in the cache folder
// (FOLDER/digests/<data file name>, one line "size mtime ctime digest"), so a
// push of an image that shares data files hashes only the new ones. Data
// files never change once written; one that did (gc releasing chunks, a copy
// over it) has another ctime, and is hashed again.
#pragma once

#include <cstdint>
#include <string>

#include "registry/status.h"

namespace pelorin::registry {

class DigestMemo {
 public:
  // No folder: every file is hashed.
  explicit DigestMemo(std::string folder) : folder_(std::move(folder)) {}
  // Digest and size of the file at `path`, remembered under its file name.
  Status DigestOf(const std::string& path, std::string* digest, uint64_t* size);
  uint64_t filesHashed() const { return hashed_; }

 private:
  std::string folder_;
  uint64_t hashed_ = 0;
};

}  // namespace pelorin::registry
