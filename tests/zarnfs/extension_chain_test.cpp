// Extensions that change nothing and long chains of extensions: an
// extension whose result holds exactly its base commits nothing (no base
// link, no data file), any single change is committed, and a chain longer
// than the writer keeps is laid out fresh while every file still reads and
// gc keeps what the image names.
#include <set>

#include "platform/layout/linux_metadata.h"
#include "store_fixture.h"
#include "zarnfs/write/image_writer.h"

namespace zarnfs_test {
namespace {

using zarnfs::ImageReader;
using zarnfs::kLineageBound;

// What one build of the small tree differs in from the tree itself.
enum class Change {
  kNone,
  kData,
  kZerosForData,
  kAttributes,
  kLastAccessTime,
  kLastWriteTime,
  kSecurity,
  kEa,
  kReparse,
  kLinuxMetadata,
  kNoLinuxMetadata,
  kStreamData,
  kStreamAdded,
  kNameCase,
  kFileAdded,
  kLinkAdded,
  kDirectoryTime,
  kFileBecomesDirectory,
  kStreamOnBaseFile,
  // Builds that change nothing while they make fewer calls.
  kNoCalls,
  kOneFileAgain,
  kSameStreamOnBaseFile,
};

bool Unchanged(Change change) {
  return change == Change::kNone || change == Change::kNoCalls || change == Change::kOneFileAgain ||
         change == Change::kSameStreamOnBaseFile;
}

std::vector<uint8_t> Linux(uint32_t mode, uint32_t uid) {
  return layout::BuildLinuxMetadata(layout::LinuxMetadataHeader{mode, uid, 100, 0, 0, 0},
                                    {{"security.capability", {1, 0, 0, 2, 7}}});
}

class ExtensionChain : public StoreTest {
 protected:
  // A small tree with a bit of everything an entry holds: descriptors, EA
  // and reparse bytes, Linux metadata, a named stream, a zero run, names
  // that differ only in case and a hard link; `change` alters one thing.
  void BuildSmall(const char* base, const char* name, Change change) {
    ZarnImageHandle image = nullptr;
    ASSERT_EQ(Hex(Create(base, name, &image)), Hex(S_OK));
    if (change == Change::kNoCalls || change == Change::kOneFileAgain) {
      if (change == Change::kOneFileAgain) {
        ASSERT_EQ(Hex(Put(image, "d\\index.html", RandomBytes(300, 2))), Hex(S_OK));
      }
      ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
      ZarnCloseImage(image);
      return;
    }
    ZarnFileMetadata dir = Meta(kDirectory);
    if (change == Change::kDirectoryTime) dir.CreationTime += 10;
    ZarnStreamHandle stream = nullptr;
    ASSERT_EQ(Hex(ZarnCreateFile(image, W("d").c_str(), &dir, &stream)), Hex(S_OK));
    ZarnCloseStream(stream);

    std::vector<uint8_t> data = RandomBytes(70000, 1);
    std::fill(data.begin(), data.begin() + 65536, 0);  // a zero run, then data
    // Changed data that the folder holds already: no chunk is stored for it.
    if (change == Change::kData) data = RandomBytes(300, 2);
    if (change == Change::kZerosForData) std::fill(data.begin() + 65536, data.end(), 0);
    ZarnFileMetadata file = Meta(change == Change::kAttributes ? kArchive | 0x1 : kArchive);
    if (change == Change::kLastAccessTime) file.LastAccessTime += 1;
    if (change == Change::kLastWriteTime) file.LastWriteTime -= 1;
    std::vector<uint8_t> sd = SecurityDescriptor(change == Change::kSecurity ? 19 : 18);
    file.SecurityDescriptor = sd.data();
    file.SecurityDescriptorSize = static_cast<uint32_t>(sd.size());
    std::vector<uint8_t> ea = EaBuffer("USER.NOTE", change == Change::kEa ? "other" : "value");
    file.EaBuffer = ea.data();
    file.EaBufferSize = static_cast<uint32_t>(ea.size());
    ASSERT_EQ(Hex(Put(image, "d\\Index.html", data, file)), Hex(S_OK));
    if (change != Change::kNoLinuxMetadata) {
      const std::vector<uint8_t> linux = Linux(0100644, change == Change::kLinuxMetadata ? 1001 : 1000);
      ASSERT_EQ(Hex(ZarnSetLinuxMetadata(image, W("d\\Index.html").c_str(), linux.data(),
                                         static_cast<uint32_t>(linux.size()))),
                Hex(S_OK));
    }
    ASSERT_EQ(Hex(PutStream(image, "d\\Index.html:note",
                            change == Change::kStreamData ? RandomBytes(300, 2) : RandomBytes(30, 3))),
              Hex(S_OK));
    if (change == Change::kStreamAdded) {
      ASSERT_EQ(Hex(PutStream(image, "d\\Index.html:more", {1})), Hex(S_OK));
    }

    ASSERT_EQ(Hex(Put(image, "d\\index.html", RandomBytes(300, 2))), Hex(S_OK));
    ASSERT_EQ(Hex(ZarnCreateHardLink(image, W("e\\link").c_str(), W("d\\Index.html").c_str())), Hex(S_OK));
    if (change == Change::kLinkAdded) {
      ASSERT_EQ(Hex(ZarnCreateHardLink(image, W("e\\second").c_str(), W("d\\index.html").c_str())), Hex(S_OK));
    }

    ZarnFileMetadata link = Meta(0x400);  // FILE_ATTRIBUTE_REPARSE_POINT
    std::vector<uint8_t> reparse = ReparseBuffer(change == Change::kReparse ? 12 : 10);
    link.ReparseData = reparse.data();
    link.ReparseDataSize = static_cast<uint32_t>(reparse.size());
    ASSERT_EQ(Hex(Put(image, "symlink", {}, link)), Hex(S_OK));
    if (change == Change::kFileBecomesDirectory) {
      ASSERT_EQ(Hex(PutDir(image, "plain")), Hex(S_OK));
    } else if (change == Change::kStreamOnBaseFile) {
      ASSERT_EQ(Hex(PutStream(image, "plain:extra", {5})), Hex(S_OK));  // not made again; its data is there
    } else if (change == Change::kSameStreamOnBaseFile) {
      ASSERT_EQ(Hex(PutStream(image, "plain:s", {5})), Hex(S_OK));
    } else {
      ASSERT_EQ(Hex(Put(image, change == Change::kNameCase ? "PLAIN" : "plain", {'x'})), Hex(S_OK));
      ASSERT_EQ(Hex(PutStream(image, change == Change::kNameCase ? "PLAIN:s" : "plain:s", {5})), Hex(S_OK));
    }
    if (change == Change::kFileAdded) {
      ASSERT_EQ(Hex(Put(image, "d\\new", {'n'})), Hex(S_OK));
    }
    ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
    ZarnCloseImage(image);
  }

  std::vector<WideString> BaseImages(const char* name) {
    auto reader = Open(name);
    zarnfs::ImageSummary summary;
    if (!reader || FAILED(reader->Summarize(&summary))) {
      ADD_FAILURE() << "summary of " << name;
      return {};
    }
    return summary.baseImages;
  }

  // Every data file of the folder, by name, and nothing else there.
  std::set<std::string> DataFolderFiles() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_ / "zarnfs.data")) {
      if (entry.is_regular_file()) names.insert(entry.path().filename().string());
    }
    return names;
  }
};

TEST_F(ExtensionChain, AnExtensionCommitsOnlyWhenSomethingChanged) {
  struct Case {
    const char* what;
    Change change;
  };
  const Case cases[] = {
      {"nothing", Change::kNone},
      {"data", Change::kData},
      {"data become zeros", Change::kZerosForData},
      {"attributes", Change::kAttributes},
      {"last access time", Change::kLastAccessTime},
      {"last write time", Change::kLastWriteTime},
      {"descriptor", Change::kSecurity},
      {"EA", Change::kEa},
      {"reparse bytes", Change::kReparse},
      {"Linux metadata", Change::kLinuxMetadata},
      {"Linux metadata gone", Change::kNoLinuxMetadata},
      {"named stream data", Change::kStreamData},
      {"named stream added", Change::kStreamAdded},
      {"letter case of a name", Change::kNameCase},
      {"file added", Change::kFileAdded},
      {"hard link added", Change::kLinkAdded},
      {"directory time", Change::kDirectoryTime},
      {"file made a directory", Change::kFileBecomesDirectory},
      {"stream added to a file of the base", Change::kStreamOnBaseFile},
      {"no calls", Change::kNoCalls},
      {"one file again", Change::kOneFileAgain},
      {"a stream of the base again", Change::kSameStreamOnBaseFile},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "img" + std::to_string(i++);
    BuildSmall(nullptr, name.c_str(), Change::kNone);
    if (HasFatalFailure()) return;
    const auto before = ReadWholeFile(dir_ / name);
    const std::set<std::string> dataFiles = DataFolderFiles();
    BuildSmall(name.c_str(), name.c_str(), c.change);
    if (HasFatalFailure()) return;
    const auto after = ReadWholeFile(dir_ / name);
    if (Unchanged(c.change)) {
      EXPECT_EQ(after, before) << "an unchanged tree rewrote the image";
      EXPECT_EQ(DataFolderFiles(), dataFiles) << "an unchanged tree left a data file";
      EXPECT_TRUE(BaseImages(name.c_str()).empty());
      continue;
    }
    EXPECT_NE(after, before) << "the change was not committed";
    EXPECT_EQ(BaseImages(name.c_str()), std::vector<WideString>{W(name)});
    auto reader = Open(name.c_str());
    ASSERT_TRUE(reader);
    EXPECT_EQ(Hex(reader->Verify()), Hex(S_OK));
  }
}

// Sixty builds of one tree over its own image leave the first build's
// image and data file alone; one under another name is that image again.
TEST_F(ExtensionChain, RepeatingAnUnchangedTreeKeepsOneImageAndOneDataFile) {
  BuildSmall(nullptr, "img", Change::kNone);
  if (HasFatalFailure()) return;
  const auto first = ReadWholeFile(dir_ / "img");
  const std::set<std::string> dataFiles = DataFolderFiles();
  ASSERT_EQ(dataFiles.size(), 1u);
  for (int i = 0; i < 60; ++i) {
    BuildSmall("img", "img", Change::kNone);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(ReadWholeFile(dir_ / "img"), first);
  EXPECT_EQ(DataFolderFiles(), dataFiles);
  // Each build let its lease go, as a build that commits does.
  EXPECT_FALSE(fs::exists(dir_ / "zarnfs.data" / "leases"));
  EXPECT_TRUE(BaseImages("img").empty());
  std::set<std::string> top;
  for (const auto& entry : fs::directory_iterator(dir_)) top.insert(entry.path().filename().string());
  EXPECT_EQ(top, (std::set<std::string>{"img", "zarnfs.data"})) << "a temporary was left";

  BuildSmall("img", "copy", Change::kNone);
  if (HasFatalFailure()) return;
  EXPECT_EQ(ReadWholeFile(dir_ / "copy"), first) << "the copy names a base or was laid out again";
  EXPECT_EQ(DataFolderFiles(), dataFiles);
  auto copy = Open("copy");
  ASSERT_TRUE(copy);
  EXPECT_EQ(ReadData(*copy, "e\\link", "note"), RandomBytes(30, 3));
  EXPECT_EQ(Hex(copy->Verify()), Hex(S_OK));
}

// Each extension adds one file; the chain never passes the bound, an
// unchanged build at the bound still commits nothing, every file reads
// after all of them and after gc, which keeps every data file the image
// names.
TEST_F(ExtensionChain, ThreeHundredExtensionsStayWithinTheBoundAndReadEveryFile) {
  constexpr int kExtensions = 300;
  auto content = [](int i) { return RandomBytes(1 + i % 50, 1000 + i); };
  auto add = [&](const char* base, int i) {
    ZarnImageHandle image = nullptr;
    ASSERT_EQ(Hex(Create(base, "img", &image)), Hex(S_OK));
    ASSERT_EQ(Hex(Put(image, "f\\" + std::to_string(i), content(i))), Hex(S_OK));
    ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
    ZarnCloseImage(image);
  };
  add(nullptr, 0);
  size_t flattened = 0;
  size_t longest = 0;
  for (int i = 1; i <= kExtensions; ++i) {
    add("img", i);
    if (HasFatalFailure()) return;
    const size_t links = BaseImages("img").size();
    ASSERT_LE(links, kLineageBound) << "after extension " << i;
    longest = std::max(longest, links);
    if (links == 0) ++flattened;
    if (links == kLineageBound) {
      // An extension that adds nothing is no reason to lay the image out again.
      const auto before = ReadWholeFile(dir_ / "img");
      ZarnImageHandle image = nullptr;
      ASSERT_EQ(Hex(Create("img", "img", &image)), Hex(S_OK));
      ASSERT_EQ(Hex(Put(image, "f\\" + std::to_string(i), content(i))), Hex(S_OK));
      ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
      ZarnCloseImage(image);
      EXPECT_EQ(ReadWholeFile(dir_ / "img"), before);
    }
  }
  EXPECT_EQ(longest, kLineageBound);
  EXPECT_EQ(flattened, kExtensions / (kLineageBound + 1));

  auto check = [&] {
    auto reader = Open("img");
    ASSERT_TRUE(reader);
    std::vector<zarnfs::DirectoryEntry> entries;
    uint32_t f = 0;
    ASSERT_EQ(Hex(reader->Lookup(W("f"), &f)), Hex(S_OK));
    ASSERT_EQ(Hex(reader->ListDirectory(f, &entries)), Hex(S_OK));
    EXPECT_EQ(entries.size(), static_cast<size_t>(kExtensions + 1));
    for (int i = 0; i <= kExtensions; ++i) {
      ASSERT_EQ(ReadData(*reader, "f\\" + std::to_string(i)), content(i)) << i;
    }
    EXPECT_EQ(Hex(reader->Verify()), Hex(S_OK));
    const std::set<std::string> present = DataFolderFiles();
    for (const zarnfs::DataFileId& id : reader->DataFiles()) {
      const std::string path = os::NarrowForDisplay(zarnfs::DataFilePath(Dir(), id));
      const std::string name = path.substr(path.find_last_of("\\/") + 1);
      EXPECT_EQ(present.count(name), 1u) << name << ": a data file the image names is gone";
    }
  };
  check();
  if (HasFatalFailure()) return;
  zarnfs::GarbageReport report;
  ASSERT_EQ(Hex(zarnfs::CollectGarbage(Dir(), &report)), Hex(S_OK));
  EXPECT_EQ(report.imagesKept, 1u);
  check();
}

}  // namespace
}  // namespace zarnfs_test
