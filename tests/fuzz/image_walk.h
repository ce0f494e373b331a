// Reads everything an opened image offers, the way a mount would: every
// record, buffer, stream and a bounded sample of every data stream, with an
// explicit stack. Whatever the image holds, this must not crash.
#pragma once

#include <vector>

#include "zarnfs/reader.h"

namespace zarnfs_fuzz {

inline void ReadSample(const zarnfs::ImageReader& reader, uint32_t id, const WideString* stream,
                       uint64_t size) {
  static uint8_t buffer[1 << 16];
  const uint64_t offsets[] = {0, size / 2, size > 10 ? size - 10 : 0, size, size + 1, ~0ull - 5};
  for (uint64_t offset : offsets) {
    size_t got = 0;
    if (stream == nullptr) {
      reader.ReadData(id, offset, buffer, sizeof buffer, &got);
    } else {
      reader.ReadStream(id, *stream, offset, buffer, sizeof buffer, &got);
    }
  }
}

inline void WalkImage(const zarnfs::ImageReader& reader) {
  std::vector<uint32_t> stack{reader.RootId()};
  size_t visited = 0;
  while (!stack.empty() && visited < 100000) {
    const uint32_t id = stack.back();
    stack.pop_back();
    ++visited;
    zarnfs::EntryInfo info;
    if (FAILED(reader.GetEntry(id, &info))) continue;
    std::vector<uint8_t> bytes;
    reader.GetSecurityDescriptor(id, &bytes);
    reader.GetReparseData(id, &bytes);
    reader.GetExtendedAttributes(id, &bytes);
    reader.GetLinuxMetadata(id, &bytes);
    std::vector<zarnfs::NamedStreamInfo> streams;
    reader.ListStreams(id, &streams);
    for (const auto& s : streams) ReadSample(reader, id, &s.name, s.size);
    if (!info.isDirectory) {
      ReadSample(reader, id, nullptr, info.size);
      continue;
    }
    std::vector<zarnfs::DirectoryEntry> entries;
    reader.ListDirectory(id, &entries);
    for (const auto& e : entries) {
      uint32_t found = 0;
      reader.LookupChild(id, e.name, &found);
      stack.push_back(e.recordId);
    }
  }
  uint32_t id = 0;
  reader.Lookup(WIDE("a\\b/c"), &id);
  reader.Verify();
  zarnfs::ImageSummary summary;
  reader.Summarize(&summary);
}

}  // namespace zarnfs_fuzz
