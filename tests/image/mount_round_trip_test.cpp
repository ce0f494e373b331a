// Round trip through the mount: an image of a tree, mounted with MountZARN, is
// captured again from the mount with CreateAndAddToZARNFile; every entry of
// the two images is equal: names, metadata, data, named streams and links.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/seam.h"
#include "platform/types.h"
#include "platform/wide.h"
#include "zarnfs/mount_names.h"
#include "zarnfs/reader.h"
#define PELORIN_PLATFORM_TYPES
#include "pelorin.h"
#include "tests/support/values.h"

namespace {

using test_support::Narrow;
using test_support::Pattern;

namespace fs = std::filesystem;
using zarnfs::ImageReader;

WideString LibraryPath(const fs::path& path) {
  std::string text = path.string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  WideString wide;
  EXPECT_TRUE(os::Utf8ToWide(text, &wide)) << text;
  return wide;
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string Data(const ImageReader& reader, uint32_t id, const WideString* stream) {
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

// Compares two images entry by entry from their roots; records of one must
// map one to one onto records of the other.
class ImageComparison {
 public:
  ImageComparison(const ImageReader& a, const ImageReader& b) : a_(a), b_(b) {}

  void CompareTree() { CompareEntry(a_.RootId(), b_.RootId(), "(root)"); }

 private:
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
    EXPECT_EQ(a.attributes, b.attributes);
    EXPECT_EQ(a.linkCount, b.linkCount);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.creationTime, b.creationTime);
    EXPECT_EQ(a.lastWriteTime, b.lastWriteTime);
    EXPECT_EQ(a.changeTime, b.changeTime);
    EXPECT_EQ(a.lastAccessTime, b.lastAccessTime);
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
      ASSERT_EQ(Narrow(x[i].name), Narrow(y[i].name));
      CompareEntry(x[i].recordId, y[i].recordId, path + "/" + Narrow(x[i].name));
    }
  }

  const ImageReader& a_;
  const ImageReader& b_;
  std::map<uint32_t, uint32_t> mapping_;
  std::map<uint32_t, uint32_t> reverse_;
};

class MountRoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse";
    // ctest runs each case in its own process, at the same time as others:
    // the folder and the volume are the process's own.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    work_ = fs::temp_directory_path() /
            ("pelorin-round-trip-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    volume_.Data1 = static_cast<uint32_t>(::getpid());
    fs::remove_all(work_);
    fs::create_directories(work_ / "tree");
    fs::create_directories(work_ / "images");
  }
  void TearDown() override {
    if (mounted_) UnmountZARN(&volume_);
    std::error_code ignored;
    fs::remove_all(work_, ignored);
  }

  fs::path work_;
  GUID volume_{0x5e1f0a11, 0x7e57, 0x4d0e, {0x9a, 0x11, 0x6b, 0x03, 0x72, 0x1c, 0x44, 0x85}};
  bool mounted_ = false;
};

TEST_F(MountRoundTripTest, AnImageCapturedFromItsMountIsEqualEntryByEntry) {
  const fs::path t = work_ / "tree";
  fs::create_directories(t / "docs" / "deeper");
  fs::create_directories(t / "empty");
  WriteBytes(t / "docs" / "readme.txt", "read me\n");
  WriteBytes(t / "docs" / "deeper" / "big.bin", Pattern(5 * 65536 + 99, 1));
  WriteBytes(t / "zero-length", "");
  WriteBytes(t / "read-only.txt", "locked");
  fs::permissions(t / "read-only.txt", fs::perms::owner_read);
  fs::create_symlink("docs/readme.txt", t / "link-to-file");
  fs::create_directory_symlink("docs", t / "link-to-dir");
  fs::create_hard_link(t / "docs" / "readme.txt", t / "hard-link.txt");
  WriteBytes(t / "with-eas", "eas");
  ASSERT_EQ(std::system(("setfattr -n user.colour -v blue '" + (t / "with-eas").string() + "'").c_str()), 0);

  const fs::path first = work_ / "images" / "first.zarn";
  const fs::path second = work_ / "images" / "second.zarn";
  ASSERT_EQ(CreateAndAddToZARNFile(LibraryPath(first), LibraryPath(t), WideString()), 0);
  ASSERT_EQ(MountZARN(LibraryPath(first), &volume_), 0);
  mounted_ = true;
  const fs::path mountPoint = zarnfs::PathsOfVolume(zarnfs::MountRoot(), volume_).mountPoint;
  ASSERT_TRUE(fs::exists(mountPoint / "docs" / "readme.txt")) << mountPoint;
  ASSERT_EQ(CreateAndAddToZARNFile(LibraryPath(second), LibraryPath(mountPoint), WideString()), 0);
  EXPECT_EQ(UnmountZARN(&volume_), 0);
  mounted_ = false;

  std::unique_ptr<ImageReader> a, b;
  ASSERT_EQ(ImageReader::OpenPath(LibraryPath(first), &a), S_OK);
  ASSERT_EQ(ImageReader::OpenPath(LibraryPath(second), &b), S_OK);
  EXPECT_EQ(a->RecordCount(), b->RecordCount());
  ImageComparison(*a, *b).CompareTree();
}

TEST_F(MountRoundTripTest, MountOfAMissingImageFailsAndUnmountOfAnUnknownVolumeFails) {
  EXPECT_LT(MountZARN(LibraryPath(work_ / "images" / "missing.zarn"), &volume_), 0);
  EXPECT_LT(UnmountZARN(&volume_), 0);
}

}  // namespace
