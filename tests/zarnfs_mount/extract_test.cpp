// Extract on images written through the store's own operations: hostile
// names and links never put anything outside the destination, existing
// entries are kept or replaced as asked, deep trees come out whole.
#include "zarnfs/extract.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/layout/linux_metadata.h"
#include "tests/zarnfs_mount/test_images.h"
#include "zarnfs/format/format.h"

namespace zarnfs {
namespace {

namespace fs = std::filesystem;
using testing::SymlinkReparse;
using testing::TestDirectory;
using testing::TestEntry;
using testing::TestFile;
using testing::UnixDescriptor;
using testing::WriteImage;

constexpr uint32_t kDirectory = 0x10;
constexpr uint32_t kArchive = 0x20;
constexpr uint32_t kReparsePoint = 0x400;
constexpr HRESULT kInvalidNameResult = static_cast<HRESULT>(0x8007007Bu);
constexpr HRESULT kFileExistsResult = static_cast<HRESULT>(0x80070050u);
constexpr HRESULT kInvalidReparseResult = static_cast<HRESULT>(0x80071128u);
constexpr HRESULT kFileCorruptResult = static_cast<HRESULT>(0x80070570u);
constexpr HRESULT kCancelledResult = static_cast<HRESULT>(0x800704C7u);
constexpr int64_t kTime = zarnfs::testing::kEntryTime;

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }


TestEntry Link(std::u16string path, const std::u16string& target, bool directory) {
  TestEntry entry;
  entry.path = std::move(path);
  entry.attributes = kReparsePoint | (directory ? kDirectory : 0);
  entry.reparse = SymlinkReparse(target, target.empty() || target[0] != u'/');
  entry.lastWriteTime = entry.lastAccessTime = kTime;
  return entry;
}

TestEntry HardLink(std::u16string path, std::u16string to) {
  TestEntry entry;
  entry.path = std::move(path);
  entry.linkTo = std::move(to);
  return entry;
}

std::u16string Utf16(const std::string& text) {
  std::u16string out;
  os::Utf8ToWide(text, &out);
  return out;
}

// `size` bytes of no pattern: no chunk of them is another's, no block zero.
std::string Noise(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() | 1);
  return bytes;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Every entry below `root`, as relative paths, sorted.
std::vector<std::string> TreeOf(const fs::path& root) {
  std::vector<std::string> names;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    names.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    work_ = fs::temp_directory_path() /
            ("pelorin-extract-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_ / "images");
    fs::create_directories(outside());
    std::ofstream(outside() / "precious") << "untouched";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(work_, ignored);
  }

  // The names below `root` that extract makes its entries under before
  // renaming them into place.
  static std::vector<std::string> TemporariesIn(const fs::path& root) {
    std::vector<std::string> found;
    for (const std::string& name : TreeOf(root)) {
      if (fs::path(name).filename().string().rfind(".pelorin-tmp-", 0) == 0) found.push_back(name);
    }
    return found;
  }

  fs::path outside() const { return work_ / "outside"; }
  fs::path destination() const { return work_ / "dest"; }

  // Writes `entries` as an image (the root first) and opens it.
  std::unique_ptr<ImageReader> Image(const std::vector<TestEntry>& entries) {
    const std::string name = "image" + std::to_string(++images_);
    std::vector<TestEntry> all = {TestDirectory(u"")};
    all.insert(all.end(), entries.begin(), entries.end());
    EXPECT_EQ(WriteImage((work_ / "images").string(), name, all), 0);
    std::unique_ptr<ImageReader> reader;
    EXPECT_EQ(ImageReader::Open(Utf16((work_ / "images").string()), Utf16(name), &reader), 0);
    return reader;
  }

  HRESULT Extract(const ImageReader& reader, bool overwrite = false, std::vector<std::u16string> paths = {}) {
    ExtractOptions options;
    options.overwrite = overwrite;
    options.paths = std::move(paths);
    return ExtractImage(reader, destination().string(), options, &report_);
  }

  // Nothing outside the destination changed: the folder beside it holds
  // only what it held, and the work folder only its three folders.
  void ExpectOutsideUntouched() {
    EXPECT_EQ(TreeOf(outside()), std::vector<std::string>{"precious"});
    std::ifstream in(outside() / "precious");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "untouched");
    std::vector<std::string> top;
    for (const auto& entry : fs::directory_iterator(work_)) top.push_back(entry.path().filename().string());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"dest", "images", "outside"}));
  }

  fs::path work_;
  int images_ = 0;
  ExtractReport report_;
};

// Names whose Linux form would step out of their directory or has no form
// at all fail the extract, naming the entry; nothing is written outside.
TEST_F(ExtractTest, NamesWithNoSafeLinuxFormAreRefusedNamingTheEntry) {
  struct Case {
    const char* what;
    std::u16string name;
    std::string shown;
  };
  const Case cases[] = {
      {"a lone '.' kept as U+F02E", u"\uF02E", "\xEF\x80\xAE"},
      {"'..' from a dot and U+F02E", u".\uF02E", ".\xEF\x80\xAE"},
      {"a lone surrogate that carries no byte", u"a\xD800", "a\xEF\xBF\xBD"},
      {"a trailing dot NTFS holds", u"name.", "name."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reader = Image({TestDirectory(u"d"), TestFile(u"d\\" + c.name, "hostile")});
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(Extract(*reader), kInvalidNameResult);
    EXPECT_EQ(report_.failedEntry, "d/" + c.shown);
    EXPECT_EQ(TreeOf(destination()), std::vector<std::string>{"d"});
    ExpectOutsideUntouched();
    fs::remove_all(destination());
  }
}

// A link is written as a link and never entered: entries the image holds
// beneath a link, or a link already in the destination, cannot lead out.
TEST_F(ExtractTest, LinksNeverLeadOutOfTheDestination) {
  const std::u16string out = Utf16(outside().string());
  {
    SCOPED_TRACE("a directory link with entries beneath it");
    auto reader = Image({Link(u"escape", out, true), TestFile(u"escape\\planted", "x")});
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(Extract(*reader), kInvalidReparseResult);
    EXPECT_EQ(report_.failedEntry, "escape");
    ExpectOutsideUntouched();
    fs::remove_all(destination());
  }
  {
    SCOPED_TRACE("a hard link whose first name is a link to a file outside");
    auto reader = Image({Link(u"a", out + u"/precious", false), HardLink(u"b", u"a")});
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(Extract(*reader), 0);
    struct stat a{}, b{};
    ASSERT_EQ(::lstat((destination() / "a").c_str(), &a), 0);
    ASSERT_EQ(::lstat((destination() / "b").c_str(), &b), 0);
    EXPECT_TRUE(S_ISLNK(b.st_mode)) << "the link itself is linked";
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(fs::read_symlink(destination() / "b"), outside() / "precious");
    ExpectOutsideUntouched();
    fs::remove_all(destination());
  }
  // Links planted in the destination before: the image's directory "d" and
  // file "f" replace them with --overwrite, and are refused without.
  auto reader = Image({TestDirectory(u"d"), TestFile(u"d\\inside", "in d"), TestFile(u"f", "f's data")});
  ASSERT_NE(reader, nullptr);
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "with --overwrite" : "without --overwrite");
    fs::create_directories(destination());
    fs::create_directory_symlink(outside(), destination() / "d");
    fs::create_symlink(outside() / "precious", destination() / "f");
    const HRESULT hr = Extract(*reader, overwrite);
    if (!overwrite) {
      EXPECT_EQ(hr, kFileExistsResult);
      EXPECT_EQ(report_.failedEntry, "d");
    } else {
      EXPECT_EQ(hr, 0);
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(destination() / "d")));
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(destination() / "f")));
      EXPECT_TRUE(fs::exists(destination() / "d" / "inside"));
    }
    ExpectOutsideUntouched();
    fs::remove_all(destination());
  }
}

// An existing file is an error unless --overwrite, which replaces it (never
// writing through it: a hard link to it elsewhere keeps its bytes).
TEST_F(ExtractTest, AnExistingFileIsKeptUnlessOverwriteReplacesIt) {
  auto reader = Image({TestFile(u"f", "new bytes")});
  ASSERT_NE(reader, nullptr);
  fs::create_directories(destination());
  std::ofstream(destination() / "f") << "old";
  fs::create_hard_link(destination() / "f", outside() / "other name");
  EXPECT_EQ(Extract(*reader), kFileExistsResult);
  EXPECT_EQ(report_.failedEntry, "f");
  EXPECT_EQ(Extract(*reader, true), 0);
  std::ifstream replaced(destination() / "f"), kept(outside() / "other name");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(replaced)), {}), "new bytes");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "old");
  fs::remove(outside() / "other name");
  ExpectOutsideUntouched();
}

// A failure while a file's data or metadata is written (on a writer's
// thread) fails the extract naming that file: here an EA whose name is too
// long for a Linux attribute once "user." is put before it.
TEST_F(ExtractTest, AFailureWritingAFileNamesIt) {
  TestEntry file = TestFile(u"d\\f", "data");
  file.ea = testing::FullEaChain({{std::string(252, 'n'), Bytes("v")}});
  auto reader = Image({TestDirectory(u"d"), file, TestFile(u"d\\g", "more")});
  ASSERT_NE(reader, nullptr);
  EXPECT_LT(Extract(*reader), 0);
  EXPECT_EQ(report_.failedEntry, "d/f");
  ExpectOutsideUntouched();
}

// A Linux attribute that cannot be set fails the extract naming the entry
// and the attribute: a file's (set on a writer's thread), a symbolic link's
// (set by name; Linux keeps no user.* on a link) and a directory's (set once
// everything in it is in place). The EAs' names are too long for a Linux
// attribute once "user." is put before them.
TEST_F(ExtractTest, AFailureWritingAnAttributeNamesTheEntryAndTheAttribute) {
  const std::string tooLong(252, 'n');
  TestEntry file = TestFile(u"d\\f", "data");
  file.ea = testing::FullEaChain({{tooLong, Bytes("v")}});
  TestEntry link = Link(u"d\\l", u"f", false);
  const layout::LinuxMetadataHeader linkHeader{0120777, ::geteuid(), ::getegid(), 0, 0, 0};
  link.linuxMetadata = layout::BuildLinuxMetadata(linkHeader, {{"user.note", Bytes("on a link")}});
  TestEntry directory = TestDirectory(u"d");
  directory.ea = testing::FullEaChain({{tooLong, Bytes("v")}});
  struct Case {
    const char* what;
    std::vector<TestEntry> entries;
    std::string failedEntry;
    std::string failedAttribute;
  };
  const Case cases[] = {
      {"a file's", {TestDirectory(u"d"), file, TestFile(u"d\\g", "more")}, "d/f", "user." + tooLong},
      {"a symbolic link's", {TestDirectory(u"d"), TestFile(u"d\\f", "x"), link}, "d/l", "user.note"},
      {"a directory's", {directory, TestFile(u"d\\f", "x")}, "d", "user." + tooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reader = Image(c.entries);
    ASSERT_NE(reader, nullptr);
    EXPECT_LT(Extract(*reader), 0);
    EXPECT_EQ(report_.failedEntry, c.failedEntry);
    EXPECT_EQ(report_.failedAttribute, c.failedAttribute);
    EXPECT_EQ(TemporariesIn(destination()), std::vector<std::string>{});
    ExpectOutsideUntouched();
    fs::remove_all(destination());
  }
}

// Deeper than the directories kept open: every level is written, and each
// directory gets its own mode and time after its entries.
TEST_F(ExtractTest, ADeepTreeComesOutWholeWithEveryDirectorysMetadata) {
  constexpr int kDepth = 300;
  std::vector<TestEntry> entries;
  std::u16string path;
  for (int level = 0; level < kDepth; ++level) {
    path += (path.empty() ? u"" : u"\\") + Utf16("l" + std::to_string(level));
    TestEntry directory = TestDirectory(path);
    directory.lastWriteTime = kTime + level * 10000000ll;
    directory.descriptor = UnixDescriptor(::geteuid(), ::getegid(), level % 2 == 0 ? 0750 : 0705, true);
    entries.push_back(directory);
  }
  entries.push_back(TestFile(path + u"\\leaf", "at the bottom"));
  auto reader = Image(entries);
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(Extract(*reader), 0) << report_.failedEntry;
  EXPECT_EQ(report_.entries, static_cast<uint64_t>(kDepth + 2));
  fs::path at = destination();
  for (int level = 0; level < kDepth; ++level) {
    at /= "l" + std::to_string(level);
    struct stat st{};
    ASSERT_EQ(::lstat(at.c_str(), &st), 0) << level;
    EXPECT_EQ(st.st_mode & 07777, level % 2 == 0 ? 0750u : 0705u) << level;
    EXPECT_EQ(st.st_mtim.tv_sec, (kTime - 116444736000000000ll) / 10000000 + level) << level;
  }
  EXPECT_TRUE(fs::is_regular_file(at / "leaf"));
  ExpectOutsideUntouched();
}

// Named subtrees go to their own paths with the directories on the way, and
// nothing else; the stored case of each name is used.
TEST_F(ExtractTest, NamedSubtreesComeOutWithTheDirectoriesOnTheirWay) {
  auto reader = Image({TestDirectory(u"Docs"), TestDirectory(u"Docs\\Deep"), TestFile(u"Docs\\Deep\\a", "a"),
                       TestFile(u"Docs\\b", "b"), TestDirectory(u"other"), TestFile(u"other\\c", "c"), TestFile(u"top", "t")});
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(Extract(*reader, false, {u"docs/deep", u"top"}), 0);
  EXPECT_EQ(TreeOf(destination()), (std::vector<std::string>{"Docs", "Docs/Deep", "Docs/Deep/a", "top"}));
  EXPECT_EQ(Extract(*reader, true, {u"missing"}), static_cast<HRESULT>(0x80070002u));
  EXPECT_EQ(report_.failedEntry, "missing");
}

// A chunk that fails its hash fails the extract naming its file, and
// leaves neither that file (2 of its 6 MiB) under its name nor a temporary
// anywhere; the files written beside it are whole.
// Text that compresses well, so that its frames are stored compressed.
std::string Text(size_t size, uint32_t seed) {
  std::string text;
  for (size_t i = 0; text.size() < size; ++i) text += "line " + std::to_string((i * seed) % 977) + " of the file\n";
  text.resize(size);
  return text;
}

TEST_F(ExtractTest, AChunkThatFailsItsHashLeavesNoPartOfItsFile) {
  // The big file stored as it is, and compressed.
  for (const bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "stored");
    fs::remove_all(work_ / "images");
    fs::remove_all(destination());
    fs::create_directories(work_ / "images");
    // Noise has a bit of every byte set: every byte random does not shrink.
    auto bytesOf = [&](size_t size, uint32_t seed) {
      if (compressed) return Text(size, seed);
      std::mt19937 random(seed);
      std::string bytes(size, '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      return bytes;
    };
    std::vector<TestEntry> entries = {TestDirectory(u"d"), TestFile(u"d\\big", bytesOf(6 << 20, 1))};
    for (int i = 0; i < 30; ++i) entries.push_back(TestFile(u"d\\small" + Utf16(std::to_string(i)), Noise(70000, 10 + i)));
    auto reader = Image(entries);
    ASSERT_NE(reader, nullptr);
    std::vector<fs::path> dataFiles;
    for (const auto& e : fs::directory_iterator(work_ / "images" / "zarnfs.data")) {
      if (e.path().extension() == ".zpk") dataFiles.push_back(e.path());
    }
    ASSERT_EQ(dataFiles.size(), 1u);
    // The data file's index lists the big file's frames first: one byte of
    // its third frame changes.
    {
      std::fstream dataFile(dataFiles[0], std::ios::in | std::ios::out | std::ios::binary);
      zarnfs::DataFileFooter footer{};
      dataFile.seekg(-static_cast<std::streamoff>(sizeof footer), std::ios::end);
      dataFile.read(reinterpret_cast<char*>(&footer), sizeof footer);
      std::vector<zarnfs::DataFileIndexEntry> index(footer.count);
      dataFile.seekg(static_cast<std::streamoff>(footer.indexOffset));
      dataFile.read(reinterpret_cast<char*>(index.data()),
                    static_cast<std::streamsize>(index.size() * sizeof(zarnfs::DataFileIndexEntry)));
      ASSERT_GE(index.size(), 3u);
      EXPECT_EQ(index[2].codec != 0, compressed);
      dataFile.seekp(static_cast<std::streamoff>(index[2].offset + index[2].storedLength / 2));
      dataFile.put('\x55');
    }
    EXPECT_EQ(Extract(*reader), kFileCorruptResult);
    EXPECT_EQ(report_.failedEntry, "d/big");
    EXPECT_FALSE(fs::exists(fs::symlink_status(destination() / "d" / "big")));
    EXPECT_EQ(TemporariesIn(destination()), std::vector<std::string>{});
    for (int i = 0; i < 30; ++i) {
      const fs::path small = destination() / "d" / ("small" + std::to_string(i));
      if (fs::exists(small)) {
        EXPECT_EQ(ReadText(small), Noise(70000, 10 + i)) << small;
      }
    }
    ExpectOutsideUntouched();
  }
}

// An extract told to stop (by its progress callback, at several points of
// the walk) returns ERROR_CANCELLED and leaves only whole entries under
// their names and no temporary; run again, it finishes the job, and the tree
// is the image's, hard links included.
TEST_F(ExtractTest, AStoppedExtractLeavesOnlyWholeEntriesAndARunAgainFinishesIt) {
  std::vector<TestEntry> entries;
  std::vector<std::pair<std::string, std::string>> files;  // path, data
  for (int d = 0; d < 4; ++d) {
    const std::string directory = "dir" + std::to_string(d);
    TestEntry entry = TestDirectory(Utf16(directory));
    entry.descriptor = UnixDescriptor(::geteuid(), ::getegid(), 0555, true);
    entries.push_back(entry);
    for (int f = 0; f < 12; ++f) {
      const std::string path = directory + "/f" + std::to_string(f);
      files.emplace_back(path, Noise(size_t(f % 4 == 0 ? 3 << 20 : 1000 + 5000 * f), d * 100 + f));
      TestEntry file = TestFile(Utf16(directory + "\\f" + std::to_string(f)), files.back().second);
      file.lastWriteTime = kTime + (d * 100 + f) * 10000000ll;
      entries.push_back(file);
    }
    entries.push_back(Link(Utf16(directory + "\\link"), u"f1", false));
    entries.push_back(HardLink(Utf16(directory + "\\second-name"), Utf16(directory + "\\f2")));
  }
  auto reader = Image(entries);
  ASSERT_NE(reader, nullptr);
  struct Stop {
    uint64_t atEntry;
  };
  for (const uint64_t atEntry : {1ull, 5ull, 20ull, 45ull}) {
    SCOPED_TRACE("stopped at entry " + std::to_string(atEntry));
    ExtractOptions options;
    Stop stop{atEntry};
    options.progress = [](uint64_t entries, uint64_t, void* context) {
      return entries >= static_cast<Stop*>(context)->atEntry ? 1 : 0;
    };
    options.progressContext = &stop;
    EXPECT_EQ(ExtractImage(*reader, destination().string(), options, &report_), kCancelledResult);
    EXPECT_EQ(TemporariesIn(destination()), std::vector<std::string>{});
    for (const auto& [path, data] : files) {
      const fs::path placed = destination() / path;
      if (fs::exists(placed)) {
        EXPECT_EQ(ReadText(placed), data) << path << " is in place, so whole";
      }
    }
    ASSERT_EQ(Extract(*reader), 0) << report_.failedEntry;
    for (const auto& [path, data] : files) EXPECT_EQ(ReadText(destination() / path), data) << path;
    for (int d = 0; d < 4; ++d) {
      const fs::path directory = destination() / ("dir" + std::to_string(d));
      EXPECT_TRUE(fs::equivalent(directory / "second-name", directory / "f2"));
      EXPECT_EQ(fs::read_symlink(directory / "link"), "f1");
      struct stat st{};
      ASSERT_EQ(::lstat(directory.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0555u) << "a directory's mode comes last";
    }
    EXPECT_EQ(TemporariesIn(destination()), std::vector<std::string>{});
    for (const auto& e : fs::recursive_directory_iterator(destination())) {
      if (e.is_directory()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add);
    }
    fs::remove_all(destination());
  }
  fs::create_directories(destination());
  ExpectOutsideUntouched();
}

// Run again over a finished extract, without --overwrite: what an earlier
// run put in place is kept, what is missing is made, and anything that is
// not the image's entry stays an error naming it.
TEST_F(ExtractTest, ARunAgainKeepsWhatIsInPlaceAndRefusesWhatIsNot) {
  auto reader = Image({TestDirectory(u"d"), TestFile(u"d\\a", "a's data"), TestFile(u"d\\b", "b's data"),
                       Link(u"d\\l", u"a", false), HardLink(u"d\\c", u"d\\b")});
  ASSERT_NE(reader, nullptr);
  struct Case {
    const char* what;
    std::function<void(const fs::path& d)> change;
    HRESULT result;
    std::string failedEntry;
    uint64_t kept;
  };
  const Case cases[] = {
      {"nothing changed", [](const fs::path&) {}, S_OK, "", 4},
      {"a file removed", [](const fs::path& d) { fs::remove(d / "a"); }, S_OK, "", 3},
      {"a second name removed", [](const fs::path& d) { fs::remove(d / "c"); }, S_OK, "", 3},
      {"a second name made a copy",
       [](const fs::path& d) {
         fs::remove(d / "c");
         fs::copy_file(d / "b", d / "c");
         struct stat st{};
         ::stat((d / "b").c_str(), &st);
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, (d / "c").c_str(), times, 0);
       },
       S_OK, "", 3},
      {"a file's time changed", [](const fs::path& d) { fs::last_write_time(d / "a", fs::file_time_type::clock::now()); },
       kFileExistsResult, "d/a", 0},
      {"a file's data changed", [](const fs::path& d) { std::ofstream(d / "b") << "b's DATA"; }, kFileExistsResult,
       "d/b", 1},
      {"a link's target changed",
       [](const fs::path& d) {
         fs::remove(d / "l");
         fs::create_symlink("b", d / "l");
       },
       kFileExistsResult, "d/l", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Extract(*reader), 0);
    c.change(destination() / "d");
    EXPECT_EQ(Extract(*reader), c.result);
    EXPECT_EQ(report_.failedEntry, c.failedEntry);
    EXPECT_EQ(report_.kept, c.kept);
    if (SUCCEEDED(c.result)) {
      EXPECT_EQ(ReadText(destination() / "d" / "a"), "a's data");
      EXPECT_TRUE(fs::equivalent(destination() / "d" / "b", destination() / "d" / "c"));
      EXPECT_EQ(fs::read_symlink(destination() / "d" / "l"), "a");
    }
    EXPECT_EQ(TemporariesIn(destination()), std::vector<std::string>{});
    fs::remove_all(destination());
  }
  fs::create_directories(destination());
  ExpectOutsideUntouched();
}

}  // namespace
}  // namespace zarnfs
