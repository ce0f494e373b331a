// Extract on images written through the store's own operations: hostile
// names and links never put anything outside the destination, existing
// entries are kept or replaced as asked, deep trees come out whole.
#include "zarnfs/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/zarnfs_mount/test_images.h"

namespace zarnfs {
namespace {

namespace fs = std::filesystem;
using testing::SymlinkReparse;
using testing::TestEntry;
using testing::UnixDescriptor;
using testing::WriteImage;

constexpr uint32_t kDirectory = 0x10;
constexpr uint32_t kArchive = 0x20;
constexpr uint32_t kReparsePoint = 0x400;
constexpr HRESULT kInvalidNameResult = static_cast<HRESULT>(0x8007007Bu);
constexpr HRESULT kFileExistsResult = static_cast<HRESULT>(0x80070050u);
constexpr HRESULT kInvalidReparseResult = static_cast<HRESULT>(0x80071128u);
constexpr int64_t kTime = 133000000000000000ll;  // 2022-06-18 04:26:40 UTC

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

TestEntry Directory(std::u16string path) {
  TestEntry entry;
  entry.path = std::move(path);
  entry.attributes = kDirectory;
  entry.lastWriteTime = entry.lastAccessTime = kTime;
  return entry;
}

TestEntry File(std::u16string path, const std::string& data) {
  TestEntry entry;
  entry.path = std::move(path);
  entry.attributes = kArchive;
  entry.data = Bytes(data);
  entry.lastWriteTime = entry.lastAccessTime = kTime;
  return entry;
}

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

  fs::path outside() const { return work_ / "outside"; }
  fs::path destination() const { return work_ / "dest"; }

  // Writes `entries` as an image (the root first) and opens it.
  std::unique_ptr<ImageReader> Image(const std::vector<TestEntry>& entries) {
    const std::string name = "image" + std::to_string(++images_);
    std::vector<TestEntry> all = {Directory(u"")};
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
    auto reader = Image({Directory(u"d"), File(u"d\\" + c.name, "hostile")});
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
    auto reader = Image({Link(u"escape", out, true), File(u"escape\\planted", "x")});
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
  auto reader = Image({Directory(u"d"), File(u"d\\inside", "in d"), File(u"f", "f's data")});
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
  auto reader = Image({File(u"f", "new bytes")});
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
  TestEntry file = File(u"d\\f", "data");
  file.ea = testing::FullEaChain({{std::string(252, 'n'), Bytes("v")}});
  auto reader = Image({Directory(u"d"), file, File(u"d\\g", "more")});
  ASSERT_NE(reader, nullptr);
  EXPECT_LT(Extract(*reader), 0);
  EXPECT_EQ(report_.failedEntry, "d/f");
  ExpectOutsideUntouched();
}

// Deeper than the directories kept open: every level is written, and each
// directory gets its own mode and time after its entries.
TEST_F(ExtractTest, ADeepTreeComesOutWholeWithEveryDirectorysMetadata) {
  constexpr int kDepth = 300;
  std::vector<TestEntry> entries;
  std::u16string path;
  for (int level = 0; level < kDepth; ++level) {
    path += (path.empty() ? u"" : u"\\") + Utf16("l" + std::to_string(level));
    TestEntry directory = Directory(path);
    directory.lastWriteTime = kTime + level * 10000000ll;
    directory.descriptor = UnixDescriptor(::geteuid(), ::getegid(), level % 2 == 0 ? 0750 : 0705, true);
    entries.push_back(directory);
  }
  entries.push_back(File(path + u"\\leaf", "at the bottom"));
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
  auto reader = Image({Directory(u"Docs"), Directory(u"Docs\\Deep"), File(u"Docs\\Deep\\a", "a"),
                       File(u"Docs\\b", "b"), Directory(u"other"), File(u"other\\c", "c"), File(u"top", "t")});
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(Extract(*reader, false, {u"docs/deep", u"top"}), 0);
  EXPECT_EQ(TreeOf(destination()), (std::vector<std::string>{"Docs", "Docs/Deep", "Docs/Deep/a", "top"}));
  EXPECT_EQ(Extract(*reader, true, {u"missing"}), static_cast<HRESULT>(0x80070002u));
  EXPECT_EQ(report_.failedEntry, "missing");
}

}  // namespace
}  // namespace zarnfs
