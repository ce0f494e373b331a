// Images written by the version-1 writer (tests/zarnfs/data/v1) still read
// as they were written, and extend into version 2 images.
#include "zarnfs/format/format.h"
#include "store_fixture.h"
#include "version1_images.h"

namespace zarnfs_test {
namespace {

using zarnfs::EntryInfo;
using zarnfs::ImageReader;

// The fixture lays the stored version-1 files out in the test directory, so the tests open them
// through the ordinary Open and Create helpers and may rewrite them: the next test's SetUp writes
// the bytes again. ExpectRich is shared by both tests, which makes reading before and after an
// extension answer to the same expectations.
class VersionOneImages : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // This has to come before the loop, so that a file whose path lies in zarnfs.data finds its
    // directory there.
    fs::create_directories(dir_ / "zarnfs.data");
    for (const Version1File& file : Version1Files()) WriteWholeFile(dir_ / file.path, file.bytes);
  }

  // A helper that returns a value cannot use ASSERT, so a failed lookup is only recorded and the
  // read goes on with id 0; the path in the message tells which call failed first.
  EntryInfo Entry(const ImageReader& reader, const std::string& path) {
    uint32_t id = 0;
    EntryInfo info;
    EXPECT_EQ(Hex(reader.Lookup(W(path), &id)), Hex(S_OK)) << path;
    EXPECT_EQ(Hex(reader.GetEntry(id, &info)), Hex(S_OK)) << path;
    return info;
  }
  // The getter comes in as a member pointer, so security descriptors, extended attributes and
  // reparse data share one lookup and one pair of checks.
  std::vector<uint8_t> Buffer(const ImageReader& reader, const std::string& path,
                              HRESULT (ImageReader::*get)(uint32_t, std::vector<uint8_t>*) const) {
    uint32_t id = 0;
    std::vector<uint8_t> bytes;
    EXPECT_EQ(Hex(reader.Lookup(W(path), &id)), Hex(S_OK)) << path;
    EXPECT_EQ(Hex((reader.*get)(id, &bytes)), Hex(S_OK)) << path;
    return bytes;
  }
  static std::vector<uint8_t> Text(const std::string& text) { return {text.begin(), text.end()}; }

  // What the three images hold (see the writer that made them in the
  // commit that added them).
  void ExpectRich(const ImageReader& rich) {
    EXPECT_EQ(ReadData(rich, "d\\a"), RandomBytes(70000, 1));
    EXPECT_EQ(Buffer(rich, "d\\a", &ImageReader::GetSecurityDescriptor), SecurityDescriptor(3));
    EXPECT_EQ(Buffer(rich, "d\\a", &ImageReader::GetExtendedAttributes), EaBuffer("USER.NOTE", "value"));
    EXPECT_EQ(ReadData(rich, "d\\b"), RandomBytes(10, 2));
    EXPECT_EQ(ReadData(rich, "e\\l", "s"), RandomBytes(10, 3));
    // The data was read above as e\l; the other case here checks that lookup ignores case.
    EXPECT_EQ(Entry(rich, "E\\L").linkCount, 2u);
    // 3 MiB of zeros but for byte 5, so a reader that took the whole file for empty space would be
    // caught.
    std::vector<uint8_t> zeros(3u << 20, 0);
    zeros[5] = 1;
    EXPECT_EQ(ReadData(rich, "e\\c"), zeros);
    EXPECT_EQ(Buffer(rich, "e\\link", &ImageReader::GetReparseData), ReparseBuffer(12));
    EXPECT_EQ(Entry(rich, "e\\link").attributes, kArchive | 0x400u);
    EXPECT_EQ(Entry(rich, "d\\a").lastWriteTime, 132000000000000001ll);
    EXPECT_TRUE(Entry(rich, "d").isDirectory);
  }
};

TEST_F(VersionOneImages, ReadAsWritten) {
  auto img = Open("img");
  ASSERT_TRUE(img);
  std::vector<zarnfs::DirectoryEntry> root;
  ASSERT_EQ(img->ListDirectory(img->RootId(), &root), S_OK);
  ASSERT_EQ(root.size(), 2u);
  EXPECT_TRUE(root[0].name == W("again.txt") && root[1].name == W("docs"));
  EXPECT_EQ(ReadData(*img, "docs\\hello.txt"), Text("hello\n"));
  EXPECT_EQ(ReadData(*img, "again.txt", "note"), Text("abc\n"));
  EXPECT_EQ(Entry(*img, "docs\\hello.txt").linkCount, 2u);
  EXPECT_EQ(Entry(*img, "docs\\hello.txt").lastWriteTime, 133000000000000000ll);
  EXPECT_EQ(Hex(img->Verify()), Hex(S_OK));

  auto next = Open("next");
  ASSERT_TRUE(next);
  EXPECT_EQ(ReadData(*next, "added"), Text("x"));
  zarnfs::ImageSummary summary;
  ASSERT_EQ(next->Summarize(&summary), S_OK);
  // The numbers fit the data read above: "hello\n" and "abc\n" make the 10 shared bytes, and "x"
  // brings the stored bytes to 11.
  EXPECT_EQ(summary.entries, 5u);
  EXPECT_EQ(summary.records, 4u);
  EXPECT_EQ(summary.storedBytes, 11u);
  EXPECT_EQ(summary.sharedBytes, 10u);
  ASSERT_EQ(summary.baseImages.size(), 1u);
  EXPECT_TRUE(summary.baseImages[0] == W("img"));

  auto rich = Open("rich");
  ASSERT_TRUE(rich);
  ExpectRich(*rich);
  EXPECT_EQ(Hex(rich->Verify()), Hex(S_OK));
}

TEST_F(VersionOneImages, ExtendIntoTheCurrentVersion) {
  ZarnImageHandle image = nullptr;
  // Base and new image have the same name, so the commit puts the extended image where the
  // version-1 one was.
  ASSERT_EQ(Hex(Create("rich", "rich", &image)), Hex(S_OK));
  ASSERT_EQ(Hex(Put(image, "d\\new", RandomBytes(5, 9))), Hex(S_OK));
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  ZarnCloseImage(image);
  const auto bytes = ReadWholeFile(dir_ / "rich");
  ASSERT_GE(bytes.size(), 12u);
  // One byte is compared, which is enough only while kFormatVersion stays below 256.
  EXPECT_EQ(bytes[8], zarnfs::kFormatVersion) << "written as the current version";
  auto rich = Open("rich");
  ASSERT_TRUE(rich);
  ExpectRich(*rich);
  EXPECT_EQ(ReadData(*rich, "d\\new"), RandomBytes(5, 9));
  EXPECT_EQ(Hex(rich->Verify()), Hex(S_OK));
}

}  // namespace
}  // namespace zarnfs_test
