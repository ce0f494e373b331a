// The few local-file steps the registry commands need (Linux): a file
// written under a temporary name, made durable and renamed into place; a
// download kept under a name of its own until it is whole, so that a pull
// cut off resumes it; private folders; a data file read as the store reads
// it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "registry/status.h"
#include "zarnfs/reader.h"

namespace pelorin::registry {

// Beside the name a temporary is given: the store's own form, so gc removes
// one a failed run left ("NAME.zarn-tmp-PID-TAG").
inline constexpr char kTemporaryInfix[] = ".zarn-tmp-";
// What a download is kept under until it is whole and checked.
inline constexpr char kPartialSuffix[] = ".zarn-partial";
// Modes: files of an image folder as the user's umask allows, and files and
// folders of the cache for the user alone.
inline constexpr mode_t kSharedFileMode = 0644;
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateFolderMode = 0700;

class NewFile {
 public:
  NewFile() = default;
  ~NewFile();  // removes the temporary unless it was committed
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Creates `target`'s temporary beside it.
  Status Create(const std::string& target, mode_t mode = kSharedFileMode);
  Status Write(const void* data, size_t size);
  // Syncs, renames over the target and syncs the directory.
  Status Commit();

 private:
  std::string target_;
  std::string temporary_;
  int fd_ = -1;
};

// TARGET.zarn-partial, held with an exclusive lock while open: the bytes of a
// download so far. Left in place when the download stops before its end, so
// that the next one goes on from there; renamed over the target once whole.
class PartialFile {
 public:
  PartialFile() = default;
  ~PartialFile();
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // Opens (or creates) the partial file of `target`; kBusy when another
  // process holds it.
  Status Open(const std::string& target, mode_t mode = kSharedFileMode);
  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }
  // Reads the bytes held so far, in order, into `sink`.
  Status ReadHeld(const std::function<void(const char*, size_t)>& sink) const;
  Status Truncate();
  Status Append(const void* data, size_t size);
  // Syncs what was appended (so that a resume finds it).
  Status Sync();
  // Syncs, renames over the target and syncs the directory.
  Status Commit();
  // Removes it: its bytes are not the blob's.
  void Discard();

 private:
  std::string target_;
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// The bytes of a data file in a local folder, for the store's checks.
class LocalDataFile : public zarnfs::DataFileBytes {
 public:
  ~LocalDataFile() override;
  Status Open(const std::string& path);
  HRESULT Size(uint64_t* size) const override;
  HRESULT ReadAt(uint64_t offset, void* buffer, size_t size) const override;
  // Whether [offset, offset + size) reads as zeros only.
  bool ReadsAsZeros(uint64_t offset, size_t size) const;

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

bool IsRegularFile(const std::string& path, uint64_t* size = nullptr);
Status MakeDirectories(const std::string& path, mode_t mode = 0755);
// `path` and the folders up to it made when missing; the last one must be a
// folder of this user's (not a link), and is made mode 0700 if it is wider.
Status MakePrivateFolder(const std::string& path);
// The store's path form ('\' between names) as a Linux path.
std::string NativePath(const std::string& storePath);
std::string DirectoryOf(const std::string& path);

}  // namespace pelorin::registry
