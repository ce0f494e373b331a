// Two images compared entry by entry from their roots, through the reader:
// names, attributes, sizes, times, descriptors, reparse data, EAs, data,
// named streams, and records of one mapping one to one onto records of the
// other (hard links stay links, distinct files stay distinct).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/wide.h"
#include "zarnfs/reader.h"

namespace pelorin_test {

class ImageComparison {
 public:
  // The times an image may differ in: a tree written back on Linux cannot
  // be given its birth and change times, and reading it for the second
  // capture may change its access times.
  enum class Times { kAll, kLastWrite };

  ImageComparison(const zarnfs::ImageReader& a, const zarnfs::ImageReader& b, Times times = Times::kAll)
      : a_(a), b_(b), times_(times) {}

  // The second image is of a copy of the tree elsewhere: a relative link
  // that leads out of the tree finds another target there (or none), so a
  // link's directory bit, which says what its target is, may differ.
  void TreeMoved() { treeMoved_ = true; }

  void CompareTree() { CompareEntry(a_.RootId(), b_.RootId(), "(root)"); }
  size_t compared() const { return mapping_.size(); }

  static std::string Data(const zarnfs::ImageReader& reader, uint32_t id, const WideString* stream) {
    std::string bytes;
    std::vector<char> chunk(1 << 16);
    for (uint64_t offset = 0;;) {
      size_t got = 0;
      const HRESULT hr = stream ? reader.ReadStream(id, *stream, offset, chunk.data(), chunk.size(), &got)
                                : reader.ReadData(id, offset, chunk.data(), chunk.size(), &got);
      if (FAILED(hr) || got == 0) break;
      bytes.append(chunk.data(), got);
      offset += got;
    }
    return bytes;
  }

 private:
  static constexpr uint32_t kSymlinkTag = 0xA000000C;
  static constexpr uint32_t kDirectoryBit = 0x10;

  static std::string Narrow(const WideString& text) { return os::NarrowForDisplay(text); }

  void CompareEntry(uint32_t idA, uint32_t idB, const std::string& path) {
    SCOPED_TRACE(path);
    auto [seen, fresh] = mapping_.try_emplace(idA, idB);
    EXPECT_EQ(seen->second, idB) << "the names of one file are not one record";
    auto [seenB, freshB] = reverse_.try_emplace(idB, idA);
    EXPECT_EQ(seenB->second, idA) << "two files became one record";
    if (!fresh) return;

    zarnfs::EntryInfo a, b;
    ASSERT_EQ(a_.GetEntry(idA, &a), S_OK);
    ASSERT_EQ(b_.GetEntry(idB, &b), S_OK);
    const uint32_t targetKind = treeMoved_ && a.reparseTag == kSymlinkTag ? kDirectoryBit : 0;
    EXPECT_EQ(a.attributes & ~targetKind, b.attributes & ~targetKind);
    EXPECT_EQ(a.linkCount, b.linkCount);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.lastWriteTime, b.lastWriteTime);
    if (times_ == Times::kAll) {
      EXPECT_EQ(a.creationTime, b.creationTime);
      EXPECT_EQ(a.changeTime, b.changeTime);
      EXPECT_EQ(a.lastAccessTime, b.lastAccessTime);
    }
    EXPECT_EQ(a.reparseTag, b.reparseTag);
    EXPECT_EQ(a.streamCount, b.streamCount);
    EXPECT_EQ(a.childCount, b.childCount);
    CompareBuffers(idA, idB);
    EXPECT_EQ(Data(a_, idA, nullptr), Data(b_, idB, nullptr)) << "data";
    CompareStreams(idA, idB);
    if (a.isDirectory && b.isDirectory) CompareChildren(idA, idB, path);
  }

  void CompareBuffers(uint32_t idA, uint32_t idB) {
    std::vector<uint8_t> x, y;
    ASSERT_EQ(a_.GetSecurityDescriptor(idA, &x), S_OK);
    ASSERT_EQ(b_.GetSecurityDescriptor(idB, &y), S_OK);
    EXPECT_EQ(x, y) << "security descriptor";
    ASSERT_EQ(a_.GetReparseData(idA, &x), S_OK);
    ASSERT_EQ(b_.GetReparseData(idB, &y), S_OK);
    EXPECT_EQ(x, y) << "reparse data";
    ASSERT_EQ(a_.GetExtendedAttributes(idA, &x), S_OK);
    ASSERT_EQ(b_.GetExtendedAttributes(idB, &y), S_OK);
    EXPECT_EQ(x, y) << "extended attributes";
  }

  void CompareStreams(uint32_t idA, uint32_t idB) {
    std::vector<zarnfs::NamedStreamInfo> x, y;
    ASSERT_EQ(a_.ListStreams(idA, &x), S_OK);
    ASSERT_EQ(b_.ListStreams(idB, &y), S_OK);
    ASSERT_EQ(x.size(), y.size());
    for (size_t i = 0; i < x.size(); ++i) {
      EXPECT_EQ(Narrow(x[i].name), Narrow(y[i].name));
      EXPECT_EQ(x[i].size, y[i].size);
      EXPECT_EQ(Data(a_, idA, &x[i].name), Data(b_, idB, &y[i].name)) << Narrow(x[i].name);
    }
  }

  void CompareChildren(uint32_t idA, uint32_t idB, const std::string& path) {
    std::vector<zarnfs::DirectoryEntry> x, y;
    ASSERT_EQ(a_.ListDirectory(idA, &x), S_OK);
    ASSERT_EQ(b_.ListDirectory(idB, &y), S_OK);
    ASSERT_EQ(x.size(), y.size());
    for (size_t i = 0; i < x.size(); ++i) {
      ASSERT_EQ(x[i].name, y[i].name) << Narrow(x[i].name) << " / " << Narrow(y[i].name);
      CompareEntry(x[i].recordId, y[i].recordId, path + "/" + Narrow(x[i].name));
    }
  }

  const zarnfs::ImageReader& a_;
  const zarnfs::ImageReader& b_;
  Times times_;
  bool treeMoved_ = false;
  std::map<uint32_t, uint32_t> mapping_;
  std::map<uint32_t, uint32_t> reverse_;
};

}  // namespace pelorin_test
