// The few local-file steps the registry commands need (Linux): a file
// written under a temporary name, made durable and renamed into place.
#pragma once

#include <cstdint>
#include <string>

#include "registry/status.h"

namespace pelorin::registry {

class NewFile {
 public:
  NewFile() = default;
  ~NewFile();  // removes the temporary unless it was committed
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Creates `target`'s temporary beside it, named as the store names its
  // own ("NAME.zarn-tmp-PID-TAG"), so that gc removes one a failed run left.
  Status Create(const std::string& target);
  Status Write(const void* data, size_t size);
  // Syncs, renames over the target and syncs the directory.
  Status Commit();

 private:
  std::string target_;
  std::string temporary_;
  int fd_ = -1;
};

bool IsRegularFile(const std::string& path, uint64_t* size = nullptr);
Status MakeDirectories(const std::string& path);
// The store's path form ('\' between names) as a Linux path.
std::string NativePath(const std::string& storePath);

}  // namespace pelorin::registry
