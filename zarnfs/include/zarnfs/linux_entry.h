// How an image entry looks on Linux, for programs that show entries as the
// mount would (the command's `ls -l`): the same view the mount serves and
// extract writes, so the three never disagree.
#pragma once

#include <cstdint>
#include <string>

#include "zarnfs/reader.h"

namespace zarnfs {

#if !defined(_WIN32)

struct LinuxEntry {
  uint32_t mode = 0;  // st_mode: the file type and the 07777 bits
  // Owner and group when the entry's descriptor names a Unix user and group;
  // otherwise the mount shows the mounting user's.
  bool hasOwner = false;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t major = 0;  // of a character or block device
  uint32_t minor = 0;
  bool isLink = false;
  std::string linkTarget;  // of a symbolic link, in Linux form
  uint64_t size = 0;       // what st_size shows: a file's data, a link's target length
  uint32_t linkCount = 0;  // st_nlink
  int64_t mtimeSeconds = 0;  // st_mtim, since 1970-01-01 UTC
  uint32_t mtimeNanoseconds = 0;
};

// The view of record `recordId`; failures are those of reading its record,
// descriptor, reparse data and EAs.
ZARNFS_API HRESULT DescribeLinuxEntry(const ImageReader& reader, uint32_t recordId, LinuxEntry* entry);

#endif

}  // namespace zarnfs
