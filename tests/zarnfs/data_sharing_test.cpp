// Images of one directory share their data: extending, identical content,
// zero runs, deterministic output and garbage collection.
#include "store_fixture.h"

namespace zarnfs_test {
namespace {

using zarnfs::EntryInfo;

// Tests that build images beside each other in the fixture's folder and compare the data folder
// before and after. File contents are named by a size and a seed: the same pair gives the same
// bytes again, so a test can both expect a content and store it a second time without keeping a
// copy.
class DataSharing : public StoreTest {
 protected:
  // The base most tests extend or damage: one 2 MiB file with a hard link, which dominates the
  // stored size, a 100 byte file with a named stream, and two directories with one child each.
  // Tests repeat these sizes and seeds when they check contents, so a change here must be carried
  // into them.
  void BuildBase(const char* name) {
    ZarnImageHandle image = nullptr;
    ASSERT_EQ(Hex(Create(nullptr, name, &image)), Hex(S_OK));
    ASSERT_EQ(Hex(Put(image, "keep\\a.bin", RandomBytes(2u << 20, 1))), Hex(S_OK));
    ASSERT_EQ(Hex(Put(image, "keep\\b.bin", RandomBytes(100, 2))), Hex(S_OK));
    ASSERT_EQ(Hex(Put(image, "dir\\child", RandomBytes(10, 3))), Hex(S_OK));
    ASSERT_EQ(Hex(Put(image, "old\\child", RandomBytes(10, 4))), Hex(S_OK));
    ASSERT_EQ(Hex(PutStream(image, "keep\\b.bin:s", RandomBytes(20, 5))), Hex(S_OK));
    ASSERT_EQ(Hex(ZarnCreateHardLink(image, W("keep\\link").c_str(), W("keep\\a.bin").c_str())), Hex(S_OK));
    ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
    ZarnCloseImage(image);
  }

  // Takes each data file whole, keyed by its name, so that two calls can be compared for files
  // added, gone or rewritten. The data folder must exist already, since the iterator throws when
  // it cannot open it.
  std::map<std::string, std::vector<uint8_t>> DataFiles() const {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& e : fs::directory_iterator(dir_ / "zarnfs.data")) {
      files[e.path().filename().string()] = ReadWholeFile(e.path());
    }
    return files;
  }
};

// Puts each kind of replacement over a base in one build: file over file, directory over directory
// and file over directory. It then checks the data folder, the new image and the base in turn.
TEST_F(DataSharing, ExtendingKeepsTheBaseAndItsDataFiles) {
  BuildBase("base");
  const auto before = DataFiles();
  ZarnImageHandle image = nullptr;
  ASSERT_EQ(Hex(Create("base", "next", &image)), Hex(S_OK));
  ASSERT_EQ(Hex(Put(image, "new.txt", {1, 2, 3})), Hex(S_OK));
  ASSERT_EQ(Hex(Put(image, "keep\\b.bin", RandomBytes(50, 9))), Hex(S_OK)) << "replaces the base's file";
  // Replacing is allowed only against what the base brought. The line before has already given
  // this path in the present build, so a second file there is refused with the Win32 code 0x50,
  // file exists.
  EXPECT_EQ(Hex(Put(image, "keep\\b.bin", {1})), Hex(static_cast<HRESULT>(0x80070050u)));
  ASSERT_EQ(Hex(PutDir(image, "dir")), Hex(S_OK)) << "directory over directory";
  ASSERT_EQ(Hex(Put(image, "old", {4})), Hex(S_OK)) << "file over directory";
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  ZarnCloseImage(image);

  const auto after = DataFiles();
  for (const auto& [name, bytes] : before) {
    ASSERT_TRUE(after.count(name)) << name;
    EXPECT_EQ(after.at(name), bytes) << "a base data file was rewritten: " << name;
  }
  // The extension puts what it adds into one data file of its own instead of appending to the
  // base's.
  EXPECT_EQ(after.size(), before.size() + 1);
  // The base has a single data file, so its size plus 4096 bounds the whole folder. The new
  // contents come to 54 bytes, which leaves the rest for metadata; storing the 2 MiB file again
  // would go far past the bound.
  EXPECT_LT(DataFolderBytes(), ReadWholeFile(dir_ / "zarnfs.data" / before.begin()->first).size() + 4096);

  auto next = Open("next");
  ASSERT_TRUE(next);
  EXPECT_EQ(Hex(next->Verify()), Hex(S_OK));
  EXPECT_EQ(ReadData(*next, "keep\\a.bin"), RandomBytes(2u << 20, 1));
  EXPECT_EQ(ReadData(*next, "keep\\link"), RandomBytes(2u << 20, 1));
  EXPECT_EQ(ReadData(*next, "keep\\b.bin"), RandomBytes(50, 9));
  uint32_t id = 0;
  ASSERT_EQ(Hex(next->Lookup(W("keep\\b.bin"), &id)), Hex(S_OK));
  std::vector<zarnfs::NamedStreamInfo> streams;
  next->ListStreams(id, &streams);
  EXPECT_TRUE(streams.empty()) << "a replaced entry does not keep the base's streams";
  EXPECT_EQ(ReadData(*next, "dir\\child"), RandomBytes(10, 3));
  EXPECT_EQ(ReadData(*next, "old"), std::vector<uint8_t>{4});
  // Code 3, path not found, and not code 2, file not found: "old" is a file now, so the lookup
  // already fails at the parent and not at the last name.
  EXPECT_EQ(Hex(next->Lookup(W("old\\child"), &id)), Hex(static_cast<HRESULT>(0x80070003u)));
  uint32_t a = 0, b = 0;
  next->Lookup(W("keep\\a.bin"), &a);
  next->Lookup(W("keep\\link"), &b);
  EXPECT_EQ(a, b) << "links survive extension";
  zarnfs::ImageSummary summary;
  ASSERT_EQ(Hex(next->Summarize(&summary)), Hex(S_OK));
  ASSERT_EQ(summary.baseImages.size(), 1u);
  EXPECT_EQ(summary.baseImages[0], W("base"));
  // new.txt has 3 bytes, the new keep\b.bin 50 and the file "old" 1. The refused second keep\b.bin
  // must not be counted, and "dir" brings no content.
  EXPECT_EQ(summary.uniqueBytes, 3u + 50u + 1u);
  EXPECT_GE(summary.sharedBytes, 2u << 20);

  // The base is opened again after the commit: the files that "next" replaced must still be there
  // with their old bytes.
  auto base = Open("base");
  ASSERT_TRUE(base);
  EXPECT_EQ(ReadData(*base, "keep\\b.bin"), RandomBytes(100, 2));
  EXPECT_EQ(ReadData(*base, "old\\child"), RandomBytes(10, 4));
}

// The writer remembers the directory it reached last; a base directory
// replaced by a file must not be reached through that memory afterwards.
TEST_F(DataSharing, AFileOverABaseDirectoryEndsEveryPathThroughIt) {
  BuildBase("base");
  ZarnImageHandle image = nullptr;
  ASSERT_EQ(Hex(Create("base", "next", &image)), Hex(S_OK));
  // This makes the writer reach "old" as a directory just before the next line turns it into a
  // file, which is the state the test needs. In another order the remembered directory would not
  // be put to the test.
  ASSERT_EQ(Hex(Put(image, "old\\added", {1})), Hex(S_OK)) << "the base's directory takes new entries";
  ASSERT_EQ(Hex(Put(image, "OLD", {2})), Hex(S_OK)) << "file over directory";
  const HRESULT notADirectory = static_cast<HRESULT>(0x8007010Bu);
  // The three refused calls cover a file, a directory and a hard link, and spell the name as "old"
  // and "Old" although the file was given as "OLD", so the refusal must not depend on case.
  EXPECT_EQ(Hex(Put(image, "old\\again", {3})), Hex(notADirectory));
  EXPECT_EQ(Hex(PutDir(image, "Old\\sub")), Hex(notADirectory));
  EXPECT_EQ(Hex(ZarnCreateHardLink(image, W("old\\link").c_str(), W("keep\\a.bin").c_str())),
            Hex(notADirectory));
  // Refused calls must leave the build usable: another base directory still takes entries, and the
  // commit goes through.
  ASSERT_EQ(Hex(Put(image, "dir\\second", {4})), Hex(S_OK));
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  ZarnCloseImage(image);

  auto next = Open("next");
  ASSERT_TRUE(next);
  EXPECT_EQ(ReadData(*next, "old"), std::vector<uint8_t>{2});
  EXPECT_EQ(ReadData(*next, "dir\\child"), RandomBytes(10, 3));
  EXPECT_EQ(ReadData(*next, "dir\\second"), std::vector<uint8_t>{4});
  uint32_t id = 0;
  ASSERT_EQ(Hex(next->Lookup(W(""), &id)), Hex(S_OK));
  std::vector<zarnfs::DirectoryEntry> entries;
  next->ListDirectory(id, &entries);
  std::vector<WideString> names;
  for (const auto& e : entries) names.push_back(e.name);
  // The order ignores case: by plain character codes "OLD" would come before "dir". A single entry
  // for the name also shows that the base's "old" did not stay beside the file.
  EXPECT_EQ(names, (std::vector<WideString>{W("dir"), W("keep"), W("OLD")}))
      << "the name given last is kept, and nothing else was added";
}

// The same tree added again over its own image: every entry, links and
// case-only names included, replaces the base's with what it held, so
// nothing is stored and the image stays as it was, with no base named.
TEST_F(DataSharing, AddingTheSameEntriesAgainGivesTheSameImage) {
  // Adds the tree to "img", from nothing when `existing` is null and otherwise over that image.
  // Index.html and index.html are two entries with different contents, so a replacement that
  // matched names without case could swap them or lose one.
  auto addTree = [&](const char* existing) {
    ZarnImageHandle image = nullptr;
    ASSERT_EQ(Hex(Create(existing, "img", &image)), Hex(S_OK));
    ASSERT_EQ(Hex(Put(image, "d\\Index.html", RandomBytes(3000, 1))), Hex(S_OK));
    ASSERT_EQ(Hex(Put(image, "d\\index.html", RandomBytes(3000, 2))), Hex(S_OK));
    ASSERT_EQ(Hex(PutStream(image, "d\\index.html:s", RandomBytes(30, 3))), Hex(S_OK));
    ASSERT_EQ(Hex(ZarnCreateHardLink(image, W("e\\link").c_str(), W("d\\index.html").c_str())), Hex(S_OK));
    ASSERT_EQ(Hex(ZarnCreateHardLink(image, W("d\\LINK").c_str(), W("d\\Index.html").c_str())), Hex(S_OK));
    ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
    ZarnCloseImage(image);
  };
  addTree(nullptr);
  const auto first = ReadWholeFile(dir_ / "img");
  const uint64_t dataBytes = DataFolderBytes();
  addTree("img");
  auto again = Open("img");
  ASSERT_TRUE(again);
  EXPECT_EQ(ReadData(*again, "e\\link"), RandomBytes(3000, 2));
  EXPECT_EQ(ReadData(*again, "d\\LINK"), RandomBytes(3000, 1));
  uint32_t a = 0, b = 0;
  again->Lookup(W("d\\index.html"), &a);
  again->Lookup(W("e\\link"), &b);
  EXPECT_EQ(a, b);
  EntryInfo info;
  again->GetEntry(a, &info);
  // The two names are d\index.html and e\link. d\LINK belongs to d\Index.html, and the links of
  // the first build must not be counted on top.
  EXPECT_EQ(info.linkCount, 2u);
  zarnfs::ImageSummary summary;
  ASSERT_EQ(Hex(again->Summarize(&summary)), Hex(S_OK));
  // 3000 + 3000 + 30 bytes: the two files and the stream. The hard links add nothing.
  EXPECT_EQ(summary.storedBytes, 6030u);
  EXPECT_EQ(DataFolderBytes(), dataBytes) << "nothing stored for an unchanged tree";
  EXPECT_EQ(ReadWholeFile(dir_ / "img"), first) << "the image is its base's bytes";
  EXPECT_TRUE(summary.baseImages.empty());
}

// Three readers of one name, opened before the build, during it and after the commit. The first
// two must see the old image, the last one the new.
TEST_F(DataSharing, NewImageMayReplaceItsBase) {
  BuildBase("img");
  auto before = Open("img");
  ASSERT_TRUE(before);
  ZarnImageHandle image = nullptr;
  ASSERT_EQ(Hex(Create("img", "img", &image)), Hex(S_OK));
  ASSERT_EQ(Hex(Put(image, "added", {9})), Hex(S_OK));
  auto during = Open("img");
  ASSERT_TRUE(during) << "the base stays readable until the commit";
  uint32_t id = 0;
  // The file has been put but not committed, so a reader opened now does not find it.
  EXPECT_EQ(Hex(during->Lookup(W("added"), &id)), Hex(static_cast<HRESULT>(0x80070002u)));
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  ZarnCloseImage(image);
  auto after = Open("img");
  ASSERT_TRUE(after);
  EXPECT_EQ(ReadData(*after, "added"), std::vector<uint8_t>{9});
  EXPECT_EQ(ReadData(*after, "keep\\a.bin"), RandomBytes(2u << 20, 1));
  EXPECT_EQ(ReadData(*before, "keep\\a.bin"), RandomBytes(2u << 20, 1)) << "an open reader keeps working";
}

// Sharing must work within one image and also between two images where neither is the base of the
// other.
TEST_F(DataSharing, IdenticalContentIsStoredOnce) {
  const auto content = RandomBytes(5u << 20, 11);
  ZarnImageHandle image = nullptr;
  ASSERT_EQ(Hex(Create(nullptr, "one", &image)), Hex(S_OK));
  ASSERT_EQ(Hex(Put(image, "a", content)), Hex(S_OK));
  ASSERT_EQ(Hex(Put(image, "copy\\b", content)), Hex(S_OK));
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  ZarnCloseImage(image);
  const uint64_t afterOne = DataFolderBytes();
  // Two files of 5 MiB were written, 10 MiB in all, yet the folder may hold only one copy and 64
  // KiB besides. Random bytes do not compress, so only sharing can meet this bound.
  EXPECT_LT(afterOne, content.size() + 64 * 1024);
  ASSERT_EQ(Hex(Create(nullptr, "two", &image)), Hex(S_OK));
  ASSERT_EQ(Hex(Put(image, "other name", content)), Hex(S_OK));
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  ZarnCloseImage(image);
  // The second image adds only its own metadata blocks.
  EXPECT_LT(DataFolderBytes() - afterOne, 4096u) << "an unrelated image shares the same content";
  auto two = Open("two");
  ASSERT_TRUE(two);
  EXPECT_EQ(ReadData(*two, "other name"), content);
}

// Covers a file of zeros only, too large for a 32-bit size, and one where a single other byte
// follows a long run of zeros.
TEST_F(DataSharing, ZeroRunsTakeNoSpace) {
  ZarnImageHandle image = nullptr;
  ASSERT_EQ(Hex(Create(nullptr, "img", &image)), Hex(S_OK));
  ZarnFileMetadata m = Meta(kArchive);
  m.FileSize = 4ll << 30;
  ZarnStreamHandle s = nullptr;
  ASSERT_EQ(Hex(ZarnCreateFile(image, W("zeros").c_str(), &m, &s)), Hex(S_OK));
  std::vector<uint8_t> zeros(65536, 0);
  // 4 GiB in pieces of 65536 bytes makes 65536 writes, which together fill the size declared in
  // the metadata.
  for (uint64_t i = 0; i < (4ull << 30) / zeros.size(); ++i) {
    ASSERT_EQ(ZarnWriteStream(s, zeros.data(), 65536), S_OK);
  }
  ZarnCloseStream(s);
  ASSERT_EQ(Hex(Put(image, "tail", [] {
    auto v = std::vector<uint8_t>(200000, 0);
    v.push_back(1);
    return v;
  }())), Hex(S_OK));
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  ZarnCloseImage(image);
  // "tail" alone has 200001 bytes, so the bound fails if just its zeros are stored, even with
  // nothing kept for the 4 GiB file.
  EXPECT_LT(fs::file_size(dir_ / "img") + DataFolderBytes(), 200000u);
  auto reader = Open("img");
  ASSERT_TRUE(reader);
  uint32_t id = 0;
  reader->Lookup(W("zeros"), &id);
  EntryInfo info;
  reader->GetEntry(id, &info);
  EXPECT_EQ(info.size, 4ull << 30);
  // The start, an unaligned place inside, and 10 bytes before the end, where a read of 64 must
  // return min(64, 10) = 10 bytes. Both later offsets lie far from the beginning of the run.
  for (uint64_t offset : {0ull, 123456789ull, (4ull << 30) - 10}) {
    // Filled with 0xEE so that bytes the read reports but never writes are not counted as zeros.
    std::vector<uint8_t> buffer(64, 0xEE);
    size_t got = 0;
    ASSERT_EQ(reader->ReadData(id, offset, buffer.data(), buffer.size(), &got), S_OK);
    EXPECT_EQ(got, std::min<uint64_t>(64, (4ull << 30) - offset));
    EXPECT_EQ(std::count(buffer.begin(), buffer.begin() + got, 0), static_cast<long>(got));
  }
  auto tail = ReadData(*reader, "tail");
  ASSERT_EQ(tail.size(), 200001u);
  EXPECT_EQ(tail.back(), 1);
}

// The bytes of an image may depend on neither its folder, nor its name, nor on whether its data
// was already stored.
TEST_F(DataSharing, SameTreeGivesSameBytes) {
  auto build = [&](const fs::path& where, const char* name) {
    ZarnImageHandle image = nullptr;
    ASSERT_EQ(ZarnCreateImage(WideOf(where).c_str(), nullptr, W(name).c_str(), &image), S_OK);
    const auto sd = SecurityDescriptor(7);
    ZarnFileMetadata m = Meta(kArchive);
    // The metadata holds just a pointer to the descriptor, so `sd` has to live until the last Put
    // that uses `m`.
    m.SecurityDescriptor = const_cast<uint8_t*>(sd.data());
    m.SecurityDescriptorSize = static_cast<uint32_t>(sd.size());
    // Sizes run from 0, an empty file, to 29 * 40000 = 1160000 bytes. The remainder by 4 picks the
    // directory: 5 goes to d1 and 7 to d3, which is why the stream and the link below name d1\f5
    // and d3\f7.
    for (int i = 0; i < 30; ++i) {
      ASSERT_EQ(Put(image, "d" + std::to_string(i % 4) + "\\f" + std::to_string(i),
                    RandomBytes(static_cast<size_t>(i) * 40000, static_cast<uint32_t>(i)), m),
                S_OK);
    }
    ASSERT_EQ(PutStream(image, "d1\\f5:x", RandomBytes(10, 1)), S_OK);
    ASSERT_EQ(ZarnCreateHardLink(image, W("d0\\l").c_str(), W("d3\\f7").c_str()), S_OK);
    ASSERT_EQ(ZarnCommitImage(image), S_OK);
    ZarnCloseImage(image);
  };
  fs::create_directories(dir_ / "x");
  fs::create_directories(dir_ / "y");
  build(dir_ / "x", "img");
  build(dir_ / "y", "img");
  // Built where "img" has already stored the same contents, so this build can take them instead of
  // writing them, and must still come out byte for byte the same.
  build(dir_ / "x", "again");
  const auto first = ReadWholeFile(dir_ / "x" / "img");
  EXPECT_EQ(first, ReadWholeFile(dir_ / "y" / "img"));
  EXPECT_EQ(first, ReadWholeFile(dir_ / "x" / "again"));
  std::vector<std::string> x, y;
  for (const auto& e : fs::directory_iterator(dir_ / "x" / "zarnfs.data")) x.push_back(e.path().filename().string());
  for (const auto& e : fs::directory_iterator(dir_ / "y" / "zarnfs.data")) y.push_back(e.path().filename().string());
  EXPECT_EQ(x, y);
  // One file in "x" after two builds: "again" added none. With a single name in each folder, the
  // order in which the iterator lists them does not matter either.
  ASSERT_EQ(x.size(), 1u);
  EXPECT_EQ(ReadWholeFile(dir_ / "x" / "zarnfs.data" / x[0]), ReadWholeFile(dir_ / "y" / "zarnfs.data" / y[0]));
}

// Runs gc with every data file in use, then with one whose image is gone, then after an image was
// built over itself, and checks each time that the remaining images lost nothing.
TEST_F(DataSharing, GcRemovesOnlyUnreferencedData) {
  BuildBase("img");
  ASSERT_EQ(DataFileCount(), 1u);
  ZarnImageHandle image = nullptr;
  ASSERT_EQ(Hex(Create(nullptr, "other", &image)), Hex(S_OK));
  ASSERT_EQ(Hex(Put(image, "x", RandomBytes(3u << 20, 40))), Hex(S_OK));
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  ZarnCloseImage(image);
  zarnfs::GarbageReport report;
  ASSERT_EQ(Hex(zarnfs::CollectGarbage(Dir(), &report)), Hex(S_OK));
  EXPECT_EQ(report.imagesKept, 2u);
  EXPECT_EQ(report.dataFilesRemoved, 0u);
  EXPECT_EQ(DataFileCount(), 2u);

  // Removing an image deletes only its own file; its data file stays until gc finds that no image
  // uses it.
  fs::remove(dir_ / "other");
  ASSERT_EQ(Hex(zarnfs::CollectGarbage(Dir(), &report)), Hex(S_OK));
  EXPECT_EQ(report.dataFilesRemoved, 1u);
  EXPECT_GE(report.bytesFreed, 3u << 20);
  EXPECT_EQ(DataFileCount(), 1u);

  // Replace the big file of "img": its old chunks are no longer used.
  ASSERT_EQ(Hex(Create("img", "img", &image)), Hex(S_OK));
  ASSERT_EQ(Hex(Put(image, "keep\\a.bin", {1})), Hex(S_OK));
  ASSERT_EQ(Hex(ZarnCreateHardLink(image, W("keep\\link2").c_str(), W("keep\\a.bin").c_str())), Hex(S_OK));
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  ZarnCloseImage(image);
  ASSERT_EQ(Hex(zarnfs::CollectGarbage(Dir(), &report)), Hex(S_OK));
  auto reader = Open("img");
  ASSERT_TRUE(reader);
  EXPECT_EQ(Hex(reader->Verify()), Hex(S_OK));
  // The last build did not put this file, so its 100 bytes still come from the base's data and
  // must have survived gc.
  EXPECT_EQ(ReadData(*reader, "keep\\b.bin"), RandomBytes(100, 2));
  // The old content is stored anew when it comes again, not taken from released space.
  ASSERT_EQ(Hex(Create(nullptr, "again", &image)), Hex(S_OK));
  // The size and seed of BuildBase's keep\a.bin, so this is the content "img" held there before it
  // was replaced.
  ASSERT_EQ(Hex(Put(image, "a", RandomBytes(2u << 20, 1))), Hex(S_OK));
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  ZarnCloseImage(image);
  auto again = Open("again");
  ASSERT_TRUE(again);
  EXPECT_EQ(Hex(again->Verify()), Hex(S_OK));
  EXPECT_EQ(ReadData(*again, "a"), RandomBytes(2u << 20, 1));
}

TEST_F(DataSharing, GcRemovesTemporariesOfEndedBuildsOnly) {
  BuildBase("img");
  // A process id far above any the system hands out, and this process's own.
  const fs::path dead = dir_ / "zarnfs.data" / "new.zarn-tmp-4000000000-00aa";
  const fs::path deadImage = dir_ / "img.zarn-tmp-4000000000-00bb";
  const fs::path mine = dir_ / "zarnfs.data" /
                        ("new.zarn-tmp-" + std::to_string(CurrentPid()) + "-00cc");
  // Three bytes are no valid image or data file, so gc has to judge these by their names alone.
  for (const auto& p : {dead, deadImage, mine}) WriteWholeFile(p, {1, 2, 3});
  zarnfs::GarbageReport report;
  ASSERT_EQ(Hex(zarnfs::CollectGarbage(Dir(), &report)), Hex(S_OK));
  // One from the data folder and one from the folder of the images: gc looks in both.
  EXPECT_EQ(report.temporariesRemoved, 2u);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(deadImage));
  EXPECT_TRUE(fs::exists(mine)) << "a running build's file is not touched";
  // The temporary beside "img" must not be taken for an image, or gc would count it or stop at it
  // as damaged.
  EXPECT_EQ(report.imagesKept, 1u);
}

// An image that cannot be read cannot tell which data it uses, so gc must give up with the code
// for a corrupt file and delete nothing.
TEST_F(DataSharing, GcRefusesWhenAnImageIsDamaged) {
  BuildBase("img");
  auto bytes = ReadWholeFile(dir_ / "img");
  // One flipped bit is enough; the length of the file stays the same.
  bytes[400] ^= 1;
  WriteWholeFile(dir_ / "img", bytes);
  zarnfs::GarbageReport report;
  EXPECT_EQ(Hex(zarnfs::CollectGarbage(Dir(), &report)), Hex(static_cast<HRESULT>(0x80070570u)));
  EXPECT_EQ(DataFileCount(), 1u);
}

TEST_F(DataSharing, VerifyFindsDamagedData) {
  BuildBase("img");
  fs::path dataFile;
  for (const auto& e : fs::directory_iterator(dir_ / "zarnfs.data")) dataFile = e.path();
  auto bytes = ReadWholeFile(dataFile);
  // The damage is in the data file and not in the image, so opening still succeeds below and it is
  // Verify, which checks the data, that must report it.
  bytes[1000] ^= 0x10;
  WriteWholeFile(dataFile, bytes);
  ASSERT_EQ(ReadWholeFile(dataFile), bytes);
  auto reader = Open("img");
  ASSERT_TRUE(reader);
  EXPECT_EQ(Hex(reader->Verify()), Hex(static_cast<HRESULT>(0x80070570u)));
  reader.reset();
}

// A missing data file is not damage: the code says the file is not found and
// the log names the file.
TEST_F(DataSharing, AMissingDataFileIsNotFoundAndNamed) {
  BuildBase("img");
  fs::path dataFile;
  for (const auto& e : fs::directory_iterator(dir_ / "zarnfs.data")) dataFile = e.path();
  fs::remove(dataFile);
  std::unique_ptr<zarnfs::ImageReader> missing;
  ::testing::internal::CaptureStderr();
  // Opened through the class itself because the test needs the result code. The capture spans only
  // this call, so what the log holds comes from the failed open.
  const HRESULT hr = zarnfs::ImageReader::Open(Dir(), W("img"), &missing);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Code 2, file not found, as opposed to the 0x80070570 that the damage tests expect.
  EXPECT_EQ(Hex(hr), Hex(static_cast<HRESULT>(0x80070002u)));
  EXPECT_NE(log.find(dataFile.filename().string()), std::string::npos) << log;
}

}  // namespace
}  // namespace zarnfs_test
