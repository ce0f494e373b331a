// Builds images of real Linux trees through libpelorin's exports and reads
// them back through the store's reader: names, kinds, sizes, data byte for
// byte, the platform's view of every entry field by field, links, EAs, deep
// trees, long paths, a sparse file over 4 GiB and extended images.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux_names.h"
#include "platform/seam.h"
#include "platform/testing/seam_override.h"
#include "platform/types.h"
#include "platform/wide.h"
#include "zarnfs/reader.h"
#define PELORIN_PLATFORM_TYPES
#include "pelorin.h"
#include "tests/support/values.h"

namespace {

using test_support::Narrow;
using test_support::Pattern;

namespace fs = std::filesystem;

// "/a/b" in the library's form "\a\b", each name as the platform captures
// Linux names.
WideString LibraryPath(const fs::path& path) { return os::WindowsPathFromLinux(path.string()); }

// "a/b" as a path inside the image, "a\b".
WideString ImagePath(const fs::path& relative) {
  // An empty result names the image's root, so both spellings of "the top of the tree" map to it
  // instead of to an entry called ".".
  return relative.empty() || relative == "." ? WideString() : LibraryPath(relative);
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// The command goes through the shell, so callers put paths in single quotes. A failed ASSERT
// returns from this helper only, and the calling test runs on with the failure recorded.
void RunCommand(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// The Linux name an image name was captured from.
std::string LinuxName(const WideString& name) {
  std::string out;
  // EXPECT is used because ASSERT macros need a function that returns void. A name that cannot be
  // converted fails the test, yet the comparison still goes on.
  EXPECT_TRUE(os::LinuxNameFromWindows(name, &out)) << Narrow(name);
  return out;
}

// The platform's answers for a source entry, the oracle the image must match.
struct SourceView {
  // Stays false when either the open or the query fails, so callers must check it before they
  // trust `basic`.
  bool opened = false;
  FILE_BASIC_INFO basic{};
};

SourceView ViewOf(const fs::path& path) {
  SourceView view;
  const WideString name = LibraryPath(path);
  // Backup semantics let the call open directories, and the reparse-point flag opens a symbolic
  // link itself. Without the second flag a link would report its target's attributes and times,
  // and a dangling link would not open at all.
  HANDLE file = os::CreateFileW(name.c_str(), GENERIC_READ | READ_CONTROL,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return view;
  view.opened = os::GetFileInformationByHandleEx(file, FileBasicInfo, &view.basic,
                                                 sizeof(view.basic)) != FALSE;
  os::CloseHandle(file);
  return view;
}

class Image {
 public:
  // A constructor cannot use ASSERT, so a failed open is recorded here and leaves reader_ null.
  // Tests check ok() before they go on, because reader(), Find and SameData dereference the
  // pointer unconditionally.
  explicit Image(const fs::path& path) {
    EXPECT_EQ(zarnfs::ImageReader::OpenPath(LibraryPath(path), &reader_), S_OK) << path;
  }
  bool ok() const { return reader_ != nullptr; }
  const zarnfs::ImageReader& reader() const { return *reader_; }

  // Resolves the path to a record id, then loads that record. An empty path finds the root. False
  // covers a failure of either step, and `info` must not be used then.
  bool Find(const WideString& path, zarnfs::EntryInfo* info) const {
    uint32_t id = 0;
    if (FAILED(reader_->Lookup(path, &id))) return false;
    return SUCCEEDED(reader_->GetEntry(id, info));
  }

  // Compares the data of `id` with the file at `source`, chunk by chunk.
  ::testing::AssertionResult SameData(uint32_t id, const fs::path& source) const {
    std::ifstream in(source, std::ios::binary);
    std::vector<char> expected(1 << 20);
    std::vector<char> actual(1 << 20);
    uint64_t offset = 0;
    // Walks the file in pieces of up to 1 MiB. A pass that reads nothing ends the loop, so a file
    // of exactly 1 MiB takes two passes: want is 1048576, then 0.
    for (;;) {
      in.read(expected.data(), std::streamsize(expected.size()));
      const size_t want = size_t(in.gcount());
      size_t got = 0;
      size_t total = 0;
      // ReadData may deliver less than was asked for, so the pieces are added up until the chunk
      // is full. A failure or a read of zero bytes leaves the loop, which would otherwise spin
      // forever, and the shortfall then shows as total != want.
      while (total < want) {
        if (FAILED(reader_->ReadData(id, offset + total, actual.data() + total, want - total,
                                     &got)) ||
            got == 0) {
          break;
        }
        total += got;
      }
      // The length is compared first, so stale bytes left in `actual` by an earlier chunk cannot
      // pass for data. The reported offset is the start of the chunk, and the difference lies at
      // most 1 MiB after it.
      if (total != want || std::memcmp(expected.data(), actual.data(), want) != 0) {
        return ::testing::AssertionFailure() << source << " differs near offset " << offset;
      }
      if (want == 0) break;
      offset += want;
    }
    // One byte is asked for at the end of the source, where the read must succeed and deliver
    // nothing. `got` starts at 1 so that a call which never sets it counts as a failure.
    size_t got = 1;
    char extra = 0;
    if (FAILED(reader_->ReadData(id, offset, &extra, 1, &got)) || got != 0) {
      return ::testing::AssertionFailure() << source << ": image has data past " << offset;
    }
    return ::testing::AssertionSuccess();
  }

 private:
  std::unique_ptr<zarnfs::ImageReader> reader_;
};

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name and process id keep tests that run at the same time apart. A folder left by an
    // earlier process with the same id is removed before the new one is made.
    work_ = fs::temp_directory_path() / ("pelorin-e2e-" + std::string(info->name()) + "-" +
                                         std::to_string(::getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_ / "tree");
    fs::create_directories(work_ / "images");
  }
  void TearDown() override {
    // The error_code overload does not throw on a file system error, so a failed cleanup does not
    // turn into a test failure.
    std::error_code ignored;
    fs::remove_all(work_, ignored);
  }

  fs::path tree() const { return work_ / "tree"; }
  // The image lies beside the tree, not in it, so the image and its zarnfs.data folder are not
  // part of what an ordinary test captures.
  fs::path image() const { return work_ / "images" / "test.zarn"; }

  // Further calls in the same test name the same image file, so they extend the image that the
  // first call made.
  HRESULT Build(const fs::path& source, const WideString& imageRoot = WideString()) {
    return CreateAndAddToZARNFile(LibraryPath(image()), LibraryPath(source), imageRoot);
  }

  // Every entry of `source` is in the image under `imageRoot` with its kind,
  // size, data, times and attributes; every directory holds exactly the
  // source's names (the top one at least them, when other trees share it).
  void ExpectImageHoldsTree(const Image& image, const fs::path& source,
                            const WideString& imageRoot = WideString(), bool sharedTop = false) {
    // The iterator does not yield its starting directory, so the empty path is put in first to
    // stand for the root. It does not follow links to directories either, so such a link is
    // checked as a single entry.
    std::vector<fs::path> entries = {fs::path()};
    for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator();
         ++it) {
      entries.push_back(fs::relative(it->path(), source));
    }
    for (const fs::path& relative : entries) {
      SCOPED_TRACE(relative.string());
      // Joining an empty path would leave a trailing slash on `source`, hence the separate case.
      const fs::path full = relative.empty() ? source : source / relative;
      WideString path = imageRoot;
      // The separator goes in only when there is a root to separate: "added\here" and "b.txt" give
      // "added\here\b.txt", while an empty root gives plain "b.txt" with no leading backslash.
      if (!relative.empty()) path += (path.empty() ? WideString() : WIDE("\\")) + ImagePath(relative);
      zarnfs::EntryInfo info;
      ASSERT_TRUE(image.Find(path, &info)) << Narrow(path);
      // symlink_status describes the link and not its target, so a link to a directory takes the
      // symlink branch below and is not listed as a directory.
      const fs::file_status status = fs::symlink_status(full);
      const SourceView view = ViewOf(full);
      ASSERT_TRUE(view.opened);
      // The last access time is left out of these comparisons, since reading the source can move
      // it.
      EXPECT_EQ(info.attributes, view.basic.FileAttributes);
      EXPECT_EQ(info.creationTime, view.basic.CreationTime.QuadPart);
      EXPECT_EQ(info.lastWriteTime, view.basic.LastWriteTime.QuadPart);
      EXPECT_EQ(info.changeTime, view.basic.ChangeTime.QuadPart);
      if (fs::is_symlink(status)) {
        EXPECT_EQ(info.reparseTag, IO_REPARSE_TAG_SYMLINK);
        EXPECT_NE(info.attributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
        ExpectSymlinkTarget(image, info.recordId, fs::read_symlink(full));
      } else if (fs::is_directory(status)) {
        EXPECT_TRUE(info.isDirectory);
        // Extra names are tolerated at the top alone. Below it a directory must match exactly,
        // even in an image that holds several trees.
        ExpectSameNames(image, info.recordId, full, sharedTop && relative.empty());
      } else if (fs::is_regular_file(status)) {
        EXPECT_FALSE(info.isDirectory);
        EXPECT_EQ(info.size, fs::file_size(full));
        EXPECT_TRUE(image.SameData(info.recordId, full));
      } else {
        // A FIFO or a device has no data of its own to copy.
        EXPECT_FALSE(info.isDirectory);
        EXPECT_EQ(info.size, 0u);
      }
    }
  }

  void ExpectSameNames(const Image& image, uint32_t id, const fs::path& directory, bool atLeast) {
    std::vector<zarnfs::DirectoryEntry> listed;
    ASSERT_EQ(image.reader().ListDirectory(id, &listed), S_OK);
    std::vector<std::string> inImage;
    for (const auto& entry : listed) inImage.push_back(LinuxName(entry.name));
    std::vector<std::string> inSource;
    for (const auto& entry : fs::directory_iterator(directory)) {
      inSource.push_back(entry.path().filename().string());
    }
    // Neither listing promises the other's order, so both are sorted before they are compared.
    // std::includes also requires sorted ranges.
    std::sort(inImage.begin(), inImage.end());
    std::sort(inSource.begin(), inSource.end());
    if (atLeast) {
      // With trees added at "added" and "again", the image's root holds those names besides the
      // source's "sub": the subset test passes where equality would fail.
      EXPECT_TRUE(std::includes(inImage.begin(), inImage.end(), inSource.begin(), inSource.end()))
          << directory;
    } else {
      EXPECT_EQ(inImage, inSource) << directory;
    }
  }

  void ExpectSymlinkTarget(const Image& image, uint32_t id, const fs::path& target) {
    std::vector<uint8_t> reparse;
    ASSERT_EQ(image.reader().GetReparseData(id, &reparse), S_OK);
    WideString expected = LibraryPath(target);
    // The target is looked for as raw UTF-16 bytes anywhere in the reparse buffer, so its headers
    // need no parsing. "docs/readme.txt" is sought as "docs\readme.txt", 15 units or 30 bytes.
    // `wanted` points into `expected`, which must outlive it.
    const std::u16string_view wanted(expected);
    const std::string bytes(reinterpret_cast<const char*>(wanted.data()), wanted.size() * 2);
    const std::string buffer(reparse.begin(), reparse.end());
    EXPECT_NE(buffer.find(bytes), std::string::npos) << "target " << target;
  }

  fs::path work_;
};

TEST_F(EndToEndTest, EveryKindOfEntryComesBackFieldByField) {
  const fs::path t = tree();
  fs::create_directories(t / "docs" / "deeper");
  fs::create_directories(t / "empty");
  WriteBytes(t / "docs" / "readme.txt", "read me\n");
  // The size is 196625 bytes, three times 64 KiB and 17 more, so the file ends off a 64 KiB
  // boundary. "exactly-64k" ends right on one and "zero-length" has no data at all.
  WriteBytes(t / "docs" / "deeper" / "big.bin", Pattern(3 * 65536 + 17, 1));
  WriteBytes(t / "zero-length", "");
  WriteBytes(t / "exactly-64k", Pattern(65536, 2));
  WriteBytes(t / "Mixed Case \xc3\xa9t\xc3\xa9.txt", "unicode name");
  WriteBytes(t / "read-only.txt", "locked");
  // Replaces the mode with 0440. With no write bit left, the entry is expected to carry the
  // read-only attribute checked further down.
  fs::permissions(t / "read-only.txt", fs::perms::owner_read | fs::perms::group_read);
  fs::create_symlink("docs/readme.txt", t / "link-to-file");
  fs::create_directory_symlink(t / "docs", t / "link-to-dir");
  fs::create_symlink("nowhere", t / "dangling");
  WriteBytes(t / "with-eas", "eas");
  RunCommand("setfattr -n user.colour -v blue '" + (t / "with-eas").string() + "'");
  RunCommand("setfattr -n user.empty '" + (t / "with-eas").string() + "'");
  RunCommand("mkfifo '" + (t / "fifo").string() + "'");
  // Making a device node needs privileges. Without them the command fails and so does the test.
  RunCommand("mknod '" + (t / "null-device").string() + "' c 1 3");

  ASSERT_EQ(Build(t), 0);
  // The local variable is already in scope in its own initializer and hides the fixture's method,
  // so this-> is needed to reach image().
  Image image(this->image());
  ASSERT_TRUE(image.ok());
  ExpectImageHoldsTree(image, t);

  zarnfs::EntryInfo info;
  ASSERT_TRUE(image.Find(WIDE("read-only.txt"), &info));
  EXPECT_NE(info.attributes & FILE_ATTRIBUTE_READONLY, 0u);
  ASSERT_TRUE(image.Find(WIDE("link-to-dir"), &info));
  // A link made to a directory carries the directory attribute as well as the reparse point one.
  EXPECT_EQ(info.attributes & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(info.childCount, 0u);  // written, not entered
  ASSERT_TRUE(image.Find(WIDE("with-eas"), &info));
  std::vector<uint8_t> eas;
  ASSERT_EQ(image.reader().GetExtendedAttributes(info.recordId, &eas), S_OK);
  const std::string eaText(eas.begin(), eas.end());
  EXPECT_NE(eaText.find("colour"), std::string::npos);
  EXPECT_NE(eaText.find("blue"), std::string::npos);
  ASSERT_TRUE(image.Find(WideString(), &info));
  EXPECT_TRUE(info.isDirectory);
  EXPECT_GT(info.securityDescriptorSize, 0u);
}

// Every Linux name is an entry of its own and comes back byte for byte:
// names that differ only in case, characters Windows forbids, a trailing dot
// or space, bytes that are not UTF-8.
TEST_F(EndToEndTest, EveryLinuxNameComesBackAsItWas) {
  const fs::path t = tree();
  const char* names[] = {"Index.html", "index.html", "INDEX.HTML", "std::vector.3", "what?*|<>\"",
                         "back\\slash", "trailing.", "trailing ", "latin1-\xE9", "\xFF\xFE",
                         "tab\tname", "\xEF\x81\x81private"};
  // These two folders, like the three spellings of index.html, need a case-sensitive file system
  // under the temporary directory.
  fs::create_directories(t / "Dir");
  fs::create_directories(t / "dir");
  unsigned seed = 0;
  for (const char* name : names) {
    // The size grows with the seed, so Index.html has 100 bytes, index.html 101 and INDEX.HTML
    // 102. Entries mixed up by case would differ in size as well as in data. The seed moves on in
    // the next statement, so the copy in "dir" has a pattern of its own.
    WriteBytes(t / name, Pattern(100 + seed, seed));
    WriteBytes(t / "dir" / name, Pattern(10, ++seed));
  }
  fs::create_hard_link(t / "Index.html", t / "Dir" / "a:link");
  fs::create_symlink("std::vector.3", t / "link:to-colon");
  fs::create_symlink("dir/\xFF\xFE", t / "link-to-bytes");
  ASSERT_EQ(Build(t), 0);
  Image image(this->image());
  ASSERT_TRUE(image.ok());
  ExpectImageHoldsTree(image, t);
  zarnfs::EntryInfo upper, lower;
  ASSERT_TRUE(image.Find(WIDE("Index.html"), &upper));
  ASSERT_TRUE(image.Find(WIDE("index.html"), &lower));
  EXPECT_NE(upper.recordId, lower.recordId);
  EXPECT_EQ(upper.linkCount, 2u);
}

TEST_F(EndToEndTest, HardLinksInsideTheTreeAreOneRecord) {
  const fs::path t = tree();
  fs::create_directories(t / "a");
  fs::create_directories(t / "b");
  WriteBytes(t / "a" / "first", Pattern(100000, 3));
  fs::create_hard_link(t / "a" / "first", t / "b" / "second");
  fs::create_hard_link(t / "a" / "first", t / "third");
  // This fourth name lies outside the captured tree. The source file has four links, but the image
  // must count the three names it holds.
  fs::create_hard_link(t / "a" / "first", work_ / "outside");

  ASSERT_EQ(Build(t), 0);
  Image image(this->image());
  ASSERT_TRUE(image.ok());
  ExpectImageHoldsTree(image, t);
  zarnfs::EntryInfo first, second, third;
  ASSERT_TRUE(image.Find(WIDE("a\\first"), &first));
  ASSERT_TRUE(image.Find(WIDE("b\\second"), &second));
  ASSERT_TRUE(image.Find(WIDE("third"), &third));
  EXPECT_EQ(first.recordId, second.recordId);
  EXPECT_EQ(first.recordId, third.recordId);
  EXPECT_EQ(first.linkCount, 3u);
}

// The other names of a file are found however many directories the tree
// holds and however deep it goes, under a hard limit of 64 descriptors: 5
// names among 2,000 directories, and a name at the bottom of a chain 200
// deep whose other name lies in a directory the walk has not entered yet.
TEST_F(EndToEndTest, LinksOfWideAndDeepTreesUnderALowDescriptorLimit) {
  const fs::path wide = work_ / "wide";
  fs::create_directories(wide);
  WriteBytes(wide / "f", "five names");
  for (int i = 1; i <= 2000; ++i) fs::create_directory(wide / ("d" + std::to_string(i)));
  for (int i : {500, 1000, 1500, 2000}) fs::create_hard_link(wide / "f", wide / ("d" + std::to_string(i)) / "link");
  const fs::path deep = work_ / "deep";
  fs::path bottom = deep / "a";
  for (int i = 0; i < 200; ++i) bottom /= "d";
  fs::create_directories(bottom);
  fs::create_directories(deep / "b");
  WriteBytes(bottom / "f", "two names");
  fs::create_hard_link(bottom / "f", deep / "b" / "g");

  const struct {
    fs::path source;
    std::vector<WideString> names;
  } cases[] = {
      {wide, {WIDE("f"), WIDE("d500\\link"), WIDE("d1000\\link"), WIDE("d1500\\link"), WIDE("d2000\\link")}},
      {deep, {ImagePath(fs::relative(bottom / "f", deep)), WIDE("b\\g")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.string());
    const fs::path built = work_ / "images" / (c.source.filename().string() + ".zarn");
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      const struct rlimit limit{64, 64};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
      const HRESULT hr = CreateAndAddToZARNFile(LibraryPath(built), LibraryPath(c.source), WideString());
      if (hr != 0) std::fprintf(stderr, "build failed: 0x%08X\n", static_cast<unsigned>(hr));
      ::_exit(hr == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    Image image(built);
    ASSERT_TRUE(image.ok());
    zarnfs::EntryInfo first;
    ASSERT_TRUE(image.Find(c.names[0], &first));
    EXPECT_EQ(first.linkCount, c.names.size());
    for (const WideString& name : c.names) {
      zarnfs::EntryInfo info;
      ASSERT_TRUE(image.Find(name, &info)) << Narrow(name);
      EXPECT_EQ(info.recordId, first.recordId) << Narrow(name);
    }
  }
}

TEST_F(EndToEndTest, ExtendedImagesKeepTheirBaseAndAddTheTree) {
  const fs::path one = work_ / "one";
  const fs::path two = work_ / "two";
  fs::create_directories(one / "sub");
  fs::create_directories(two);
  WriteBytes(one / "sub" / "a.txt", "first build");
  WriteBytes(two / "b.txt", Pattern(70000, 4));

  ASSERT_EQ(Build(one), 0);
  // Neither "added" nor "here" is in the image yet, so this also checks that missing parent
  // folders are made.
  ASSERT_EQ(Build(two, WIDE("added\\here")), 0);
  ASSERT_EQ(Build(two, WIDE("again")), 0);
  Image image(this->image());
  ASSERT_TRUE(image.ok());
  // The root is shared with the two later trees, hence the last argument. Its times must still be
  // those of `one`, since adding below it may not change the base's root.
  ExpectImageHoldsTree(image, one, WideString(), true);
  ExpectImageHoldsTree(image, two, WIDE("added\\here"));
  ExpectImageHoldsTree(image, two, WIDE("again"));
}

// The same tree added again over its own image, hard links and case-only
// names included, gives the same entries and stores no data twice.
TEST_F(EndToEndTest, ATreeAddedAgainOverItsOwnImageGivesTheSameEntries) {
  const fs::path t = tree();
  fs::create_directories(t / "a");
  fs::create_directories(t / "b");
  WriteBytes(t / "a" / "first", Pattern(300000, 7));
  WriteBytes(t / "a" / "First", Pattern(3000, 8));
  fs::create_hard_link(t / "a" / "first", t / "b" / "second");
  fs::create_hard_link(t / "a" / "first", t / "third");
  ASSERT_EQ(Build(t), 0);
  // Measured between the two builds, so that the difference below is what the second one added.
  uint64_t dataBytes = 0;
  // Data files only: open readers keep their leases in a folder beside them.
  for (const auto& file : fs::directory_iterator(work_ / "images" / "zarnfs.data")) {
    if (file.is_regular_file()) dataBytes += file.file_size();
  }
  ASSERT_EQ(Build(t), 0);
  Image image(this->image());
  ASSERT_TRUE(image.ok());
  ExpectImageHoldsTree(image, t);
  zarnfs::EntryInfo first, second, third;
  ASSERT_TRUE(image.Find(WIDE("a\\first"), &first));
  ASSERT_TRUE(image.Find(WIDE("b\\second"), &second));
  ASSERT_TRUE(image.Find(WIDE("third"), &third));
  EXPECT_EQ(first.recordId, second.recordId);
  EXPECT_EQ(first.recordId, third.recordId);
  EXPECT_EQ(first.linkCount, 3u);
  // The records the new entries replaced stay in the image, unreferenced.
  zarnfs::ImageSummary summary;
  ASSERT_EQ(image.reader().Summarize(&summary), S_OK);
  EXPECT_EQ(summary.records, 5u) << "root, a, b, first, First: nothing left of the base";
  uint64_t after = 0;
  for (const auto& file : fs::directory_iterator(work_ / "images" / "zarnfs.data")) {
    if (file.is_regular_file()) after += file.file_size();
  }
  // The data folder holds the second image's metadata blocks too.
  EXPECT_LT(after - dataBytes, 16384u) << "no data stored twice";
}

// The bytes of `contents` as they lie in the data files of the image folder
// `images`: for each, its offset in the data file that holds it.
std::vector<size_t> StoredOffsets(const fs::path& images, const std::vector<std::string>& contents) {
  // npos marks contents that were not found. The order follows `contents` and not the files, so
  // results from two folders can be compared index by index.
  std::vector<size_t> offsets(contents.size(), std::string::npos);
  for (const auto& file : fs::directory_iterator(images / "zarnfs.data")) {
    if (!file.is_regular_file()) continue;
    std::ifstream in(file.path(), std::ios::binary);
    // The empty braces are the end-of-stream iterator, so the whole file is read into memory.
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    for (size_t i = 0; i < contents.size(); ++i) {
      const size_t at = bytes.find(contents[i]);
      if (at != std::string::npos) offsets[i] = at;
    }
  }
  return offsets;
}

// A tmpfs lists a directory in the order its names were made: the same files
// made in two orders there are stored in the same order, at the same places.
// (The image's metadata differs in the times of its entries only.)
TEST_F(EndToEndTest, TheSameFilesMadeInAnotherOrderAreStoredAlike) {
  const fs::path volume = work_ / "tmpfs";
  fs::create_directories(volume);
  if (std::system(("mount -t tmpfs -o size=16m pelorin-e2e " + volume.string() + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no tmpfs could be mounted";
  }
  // Declared after the mount has succeeded, so a skipped test unmounts nothing. The destructor
  // also runs when an ASSERT returns early, and it runs before TearDown removes the folder that
  // holds the mount point.
  struct Unmount {
    fs::path path;
    ~Unmount() { std::system(("umount " + path.string()).c_str()); }
  } unmount{volume};
  const std::vector<std::string> names = {"e", "B", "a", "D", "c"};
  std::vector<std::string> contents;
  // The pattern is seeded from the name's letter, so a file has the same bytes whichever turn it
  // is made in.
  for (const std::string& name : names) contents.push_back(Pattern(5000, static_cast<uint32_t>(name[0])));
  std::vector<std::vector<size_t>> offsets;
  for (const bool reversed : {false, true}) {
    const fs::path source = volume / (reversed ? "two" : "one");
    fs::create_directories(source);
    for (size_t i = 0; i < names.size(); ++i) {
      // Counts down when reversed: i = 0 gives index 4, "c", and i = 4 gives index 0, "e".
      const size_t at = reversed ? names.size() - 1 - i : i;
      WriteBytes(source / names[at], contents[at]);
    }
    // The runs have image folders of their own, so the second cannot reuse data that the first
    // stored.
    const fs::path images = work_ / (reversed ? "images-two" : "images-one");
    fs::create_directories(images);
    ASSERT_EQ(CreateAndAddToZARNFile(LibraryPath(images / "test.zarn"), LibraryPath(source), WideString()), 0);
    offsets.push_back(StoredOffsets(images, contents));
    // Without this check, two runs that both found nothing would compare equal.
    for (size_t offset : offsets.back()) ASSERT_NE(offset, std::string::npos) << "every file's bytes stored";
  }
  EXPECT_EQ(offsets[0], offsets[1]);
}

// An image built inside the tree it captures leaves itself and its data out.
TEST_F(EndToEndTest, TheImageAndItsDataInsideTheTreeAreLeftOut) {
  const fs::path t = tree();
  fs::create_directories(t / "images");
  WriteBytes(t / "kept.txt", "kept");
  const fs::path inside = t / "images" / "self.zarn";
  ASSERT_EQ(CreateAndAddToZARNFile(LibraryPath(inside), LibraryPath(t), WideString()), 0);
  // The second build is the one that meets a finished image and its data folder inside the tree.
  // In the first they did not exist beforehand.
  ASSERT_EQ(CreateAndAddToZARNFile(LibraryPath(inside), LibraryPath(t), WideString()), 0);
  Image image(inside);
  ASSERT_TRUE(image.ok());
  zarnfs::EntryInfo info;
  EXPECT_TRUE(image.Find(WIDE("kept.txt"), &info));
  ASSERT_TRUE(image.Find(WIDE("images"), &info));
  EXPECT_EQ(info.childCount, 0u) << "neither the image nor zarnfs.data";
  const fs::path atRoot = t / "root.zarn";
  ASSERT_EQ(CreateAndAddToZARNFile(LibraryPath(atRoot), LibraryPath(t), WideString()), 0);
  Image rootImage(atRoot);
  ASSERT_TRUE(rootImage.ok());
  EXPECT_FALSE(rootImage.Find(WIDE("root.zarn"), &info));
  EXPECT_FALSE(rootImage.Find(WIDE("zarnfs.data"), &info));
  EXPECT_TRUE(rootImage.Find(WIDE("images\\self.zarn"), &info)) << "another image is an ordinary file";
}

// The image is left out for what it is, not for the path that names it: a
// hard link to it elsewhere in the tree, and the tree reached through a
// link, leave it and its data out as well.
TEST_F(EndToEndTest, TheImageIsLeftOutUnderAnyName) {
  const fs::path t = tree();
  fs::create_directories(t / "images");
  fs::create_directories(t / "other");
  WriteBytes(t / "kept.txt", "kept");
  const fs::path inside = t / "images" / "self.zarn";
  ASSERT_EQ(CreateAndAddToZARNFile(LibraryPath(inside), LibraryPath(t), WideString()), 0);
  fs::create_hard_link(inside, t / "other" / "alias.zarn");
  fs::create_directory_symlink(t, work_ / "through-a-link");
  ASSERT_EQ(CreateAndAddToZARNFile(LibraryPath(inside), LibraryPath(work_ / "through-a-link"), WIDE("again")), 0);
  Image image(inside);
  ASSERT_TRUE(image.ok());
  zarnfs::EntryInfo info;
  EXPECT_TRUE(image.Find(WIDE("again\\kept.txt"), &info));
  for (const WideString directory : {WIDE("again\\images"), WIDE("again\\other")}) {
    ASSERT_TRUE(image.Find(directory, &info)) << Narrow(directory);
    EXPECT_EQ(info.childCount, 0u) << Narrow(directory) << ": neither the image, a link to it nor zarnfs.data";
  }
}

// What the walk of "\" shows below the root: only the way down to one
// directory, and everything inside it, so that a build of the whole system
// visits a small tree.
std::string g_shownTree;
std::map<HANDLE, std::string> g_onlyName;  // enumerations above the tree: the one name they show

std::string LinuxDirectoryOfPattern(LPCWSTR pattern) {
  WideString directory(pattern);
  directory.resize(directory.size() - 2);  // "\*"
  std::string linux;
  EXPECT_TRUE(os::LinuxPathFromWindows(directory, &linux));
  std::string collapsed = "/";
  for (char c : linux) {
    if (c != '/' || collapsed.back() != '/') collapsed.push_back(c);
  }
  if (collapsed.size() > 1 && collapsed.back() == '/') collapsed.pop_back();
  return collapsed;
}

bool Shown(HANDLE find, const WIN32_FIND_DATAW& data) {
  auto only = g_onlyName.find(find);
  const std::string name = Narrow(data.cFileName);
  return only == g_onlyName.end() || name == "." || name == ".." || name == only->second;
}

BOOL WINAPI NextShown(HANDLE find, LPWIN32_FIND_DATAW data) {
  const auto next = os::testing::DefaultCall<&os::Calls::FindNextFileW>();
  for (;;) {
    if (!next(find, data)) return FALSE;
    if (Shown(find, *data)) return TRUE;
  }
}

HANDLE WINAPI FirstShown(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
  const HANDLE find = os::testing::DefaultCall<&os::Calls::FindFirstFileW>()(pattern, data);
  if (find == INVALID_HANDLE_VALUE) return find;
  const std::string directory = LinuxDirectoryOfPattern(pattern);
  const std::string below = directory == "/" ? directory : directory + "/";
  if (directory != g_shownTree && g_shownTree.compare(0, below.size(), below) == 0) {
    const std::string rest = g_shownTree.substr(below.size());
    g_onlyName[find] = rest.substr(0, rest.find('/'));
  }
  return find;  // its first entry is "."
}

BOOL WINAPI CloseShown(HANDLE find) {
  g_onlyName.erase(find);
  return os::testing::DefaultCall<&os::Calls::FindClose>()(find);
}

// A source of "\" holds the image under a path no comparison of paths
// finds; its identity leaves it out, and its data folder, and a hard link to
// it.
TEST_F(EndToEndTest, ASourceOfTheRootLeavesTheImageOut) {
  const fs::path t = tree();
  fs::create_directories(t / "images");
  WriteBytes(t / "kept.txt", "kept");
  const fs::path inside = t / "images" / "whole.zarn";
  ASSERT_EQ(CreateAndAddToZARNFile(LibraryPath(inside), LibraryPath(t), WideString()), 0);
  fs::create_hard_link(inside, t / "alias.zarn");
  g_shownTree = fs::canonical(t).string();
  {
    os::testing::ScopedCall<&os::Calls::FindFirstFileW> first(&FirstShown);
    os::testing::ScopedCall<&os::Calls::FindNextFileW> next(&NextShown);
    os::testing::ScopedCall<&os::Calls::FindClose> close(&CloseShown);
    ASSERT_EQ(CreateAndAddToZARNFile(LibraryPath(inside), WIDE("\\"), WIDE("root")), 0);
  }
  EXPECT_TRUE(g_onlyName.empty());
  Image image(inside);
  ASSERT_TRUE(image.ok());
  const WideString shown = WIDE("root") + LibraryPath(g_shownTree);
  zarnfs::EntryInfo info;
  ASSERT_TRUE(image.Find(shown + WIDE("\\kept.txt"), &info)) << "the walk went down to the tree";
  EXPECT_FALSE(image.Find(shown + WIDE("\\alias.zarn"), &info));
  ASSERT_TRUE(image.Find(shown + WIDE("\\images"), &info));
  EXPECT_EQ(info.childCount, 0u) << "neither the image nor zarnfs.data";
}

TEST_F(EndToEndTest, FailureLeavesTheExistingImageAsItWas) {
  WriteBytes(tree() / "kept.txt", "kept");
  ASSERT_EQ(Build(tree()), 0);
  const auto before = fs::file_size(image());
  // A failed HRESULT is negative, so this asks for failure without fixing the code.
  EXPECT_LT(Build(work_ / "missing"), 0);
  EXPECT_EQ(fs::file_size(image()), before);
  Image image(this->image());
  ASSERT_TRUE(image.ok());
  // An equal size does not prove equal contents, so the old image is opened and compared with the
  // tree in full.
  ExpectImageHoldsTree(image, tree());
}

// Two threads of one host adding trees to one image, from its first build
// on: each build waits for the one that holds the image and then extends
// what it committed, so every addition is kept.
TEST_F(EndToEndTest, TwoThreadsBuildingOneImageKeepEveryAddition) {
  WriteBytes(tree() / "a.txt", Pattern(70000, 5));
  constexpr int kBuilds = 5;
  auto root = [](int thread, int build) {
    return LibraryPath("p" + std::to_string(thread) + "/r" + std::to_string(build));
  };
  HRESULT results[2][kBuilds];
  std::thread threads[2];
  for (int t = 0; t < 2; ++t) {
    threads[t] = std::thread([&, t] {
      for (int b = 0; b < kBuilds; ++b) results[t][b] = Build(tree(), root(t, b));
    });
  }
  for (std::thread& thread : threads) thread.join();
  Image image(this->image());
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(image.reader().Verify(), S_OK);
  for (int t = 0; t < 2; ++t) {
    for (int b = 0; b < kBuilds; ++b) {
      EXPECT_EQ(results[t][b], S_OK) << t << " " << b;
      zarnfs::EntryInfo info;
      EXPECT_TRUE(image.Find(root(t, b) + WIDE("\\a.txt"), &info)) << Narrow(root(t, b));
    }
  }
}

TEST_F(EndToEndTest, DeepTreeAndPathsLongerThanTheLinuxLimit) {
  constexpr int kDepth = 5000;
  const fs::path saved = fs::current_path();
  // The folders are made by stepping into them one at a time, since a single path to the bottom
  // would pass the system's limit. The current directory belongs to the whole process, so it is
  // put back before the build.
  fs::current_path(tree());
  for (int i = 0; i < kDepth; ++i) {
    fs::create_directory("d");
    fs::current_path("d");
  }
  WriteBytes("bottom.txt", "at the bottom");
  fs::current_path(saved);

  ASSERT_EQ(Build(tree()), 0);
  Image image(this->image());
  ASSERT_TRUE(image.ok());
  WideString path;
  for (int i = 0; i < kDepth; ++i) path += WIDE("d\\");
  path += WIDE("bottom.txt");
  // The path has 5000 times two characters and ten for the file name, 10010 in all, against 8192
  // here.
  EXPECT_GT(path.size(), 4096u * 2);
  zarnfs::EntryInfo info;
  ASSERT_TRUE(image.Find(path, &info));
  EXPECT_EQ(info.size, 13u);
  std::string text(13, '\0');
  size_t got = 0;
  ASSERT_EQ(image.reader().ReadData(info.recordId, 0, text.data(), text.size(), &got), S_OK);
  EXPECT_EQ(text, "at the bottom");
  // 5000 folders, the root and the file make 5002 records.
  EXPECT_EQ(image.reader().RecordCount(), uint32_t(kDepth + 2));

  // Remove it the same way: the path is too long for one call.
  fs::current_path(tree());
  for (int i = 0; i < kDepth; ++i) fs::current_path("d");
  fs::remove("bottom.txt");
  // A folder must be empty to be removed, so this climbs from the bottom and deletes the folder it
  // has just left. It ends in tree(), with nothing deep left for TearDown.
  for (int i = 0; i < kDepth; ++i) {
    fs::current_path("..");
    fs::remove("d");
  }
  fs::current_path(saved);
}

TEST_F(EndToEndTest, SparseFileOverFourGigabytes) {
  const fs::path sparse = tree() / "sparse.bin";
  const uint64_t size = (uint64_t(9) << 29) + 12345;  // 4.5 GiB and a bit
  WriteBytes(sparse, "");
  // Growing an empty file leaves a hole, so 4831850553 bytes of length take almost no disk space.
  fs::resize_file(sparse, size);
  const std::string head = Pattern(1000, 5);
  const std::string tail = Pattern(777, 6);
  {
    // Opening for both input and output keeps the file's length, where output alone would truncate
    // it. The block closes the stream, so its bytes are written out before the build reads them.
    std::fstream out(sparse, std::ios::in | std::ios::out | std::ios::binary);
    out.write(head.data(), std::streamsize(head.size()));
    // The tail starts at 4294967299. An offset cut to 32 bits would become 3 and land inside the
    // head, which the comparison would notice.
    out.seekp(std::streamoff((uint64_t(1) << 32) + 3));
    out.write(tail.data(), std::streamsize(tail.size()));
  }
  ASSERT_EQ(Build(tree()), 0);
  Image image(this->image());
  ASSERT_TRUE(image.ok());
  zarnfs::EntryInfo info;
  ASSERT_TRUE(image.Find(WIDE("sparse.bin"), &info));
  EXPECT_EQ(info.size, size);
  EXPECT_EQ(info.attributes, ViewOf(sparse).basic.FileAttributes);
  // Reads the full length through both sides, so the hole must come back as zeros.
  EXPECT_TRUE(image.SameData(info.recordId, sparse));
}

}  // namespace
