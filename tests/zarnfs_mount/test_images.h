// Building blocks for mount tests: security descriptors made the way the
// platform layer makes them from a Linux file, reparse buffers, EA chains and
// images written through the store's own operations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/wide.h"

namespace zarnfs::testing {

// The descriptor the platform layer makes for a Linux file of that owner,
// group and mode (layout::BuildUnixSecurityDescriptor, without ACLs).
std::vector<uint8_t> UnixDescriptor(uint32_t uid, uint32_t gid, uint32_t mode, bool directory);

// Symbolic link (flags 1 = relative) and mount point reparse buffers; '/' in
// the target becomes '\'.
std::vector<uint8_t> SymlinkReparse(const std::u16string& target, bool relative);
std::vector<uint8_t> MountPointReparse(const std::u16string& target);

struct Ea {
  std::string name;
  std::vector<uint8_t> value;
  uint8_t flags = 0;
};
// FILE_FULL_EA_INFORMATION chain, last offset 0.
std::vector<uint8_t> FullEaChain(const std::vector<Ea>& eas);

// One entry of a test image.
struct TestEntry {
  std::u16string path;  // '\'-joined; empty for the root
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  int64_t creationTime = 0, lastWriteTime = 0, changeTime = 0, lastAccessTime = 0;
  std::vector<uint8_t> descriptor, reparse, ea;
  std::vector<std::pair<std::u16string, std::vector<uint8_t>>> streams;
  std::u16string linkTo;  // non-empty: a hard link to this path, made after all entries
  std::vector<uint8_t> linuxMetadata;  // given with ZarnSetLinuxMetadata when not empty
};

// A directory and an archive file holding `data`, both written and last read
// at kEntryTime (2022-06-18 04:26:40 UTC).
inline constexpr int64_t kEntryTime = 133000000000000000ll;
TestEntry TestDirectory(std::u16string path);
TestEntry TestFile(std::u16string path, const std::string& data);

// Writes and commits `entries` as image `name` in `directory` (Linux path).
// Returns the first failing operation's HRESULT.
HRESULT WriteImage(const std::string& directory, const std::string& name,
                   const std::vector<TestEntry>& entries);

}  // namespace zarnfs::testing
