// gc under open readers: what a reader opened stays readable until it
// closes, also when its image file was replaced since; a reader that ended
// without closing holds nothing back.
#include <algorithm>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "store_fixture.h"

namespace zarnfs_test {
namespace {

constexpr size_t kBig = 2u << 20;
// The most of a released range that two blocks it shares at its ends hold.
constexpr size_t kSharedBlocks = 2 * (64u << 10);

class Leases : public StoreTest {
 protected:
  // "img": a 2 MiB file and a small one, their bytes picked by the seeds.
  // (Equal content anywhere in the directory is stored once.)
  void Build(const char* base, uint32_t bigSeed, uint32_t smallSeed = 7) {
    ZarnImageHandle image = nullptr;
    ASSERT_EQ(Hex(Create(base, "img", &image)), Hex(S_OK));
    ASSERT_EQ(Hex(Put(image, "d\\big", RandomBytes(kBig, bigSeed))), Hex(S_OK));
    ASSERT_EQ(Hex(Put(image, "small", RandomBytes(100, smallSeed))), Hex(S_OK));
    ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
    ZarnCloseImage(image);
  }
  std::vector<fs::path> LeaseFiles() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "zarnfs.data" / "leases", ec)) {
      if (e.path().extension() == ".lease") files.push_back(e.path());
    }
    return files;
  }
  zarnfs::GarbageReport Gc() {
    zarnfs::GarbageReport report;
    EXPECT_EQ(Hex(zarnfs::CollectGarbage(Dir(), &report)), Hex(S_OK));
    return report;
  }
};

// The image is built again with its big file replaced: with all its content
// new (its old data file is then unused), or over itself keeping the small
// file (the old data file stays in use, the replaced file's chunks do not).
TEST_F(Leases, AnOpenReaderOfAReplacedImageKeepsItsDataThroughGc) {
  struct Case {
    const char* what;
    const char* base;
    uint32_t smallSeed;
    uint64_t keptBytes;  // what gc would have freed but for the reader; 0: the whole file
  };
  const Case cases[] = {{"all new", nullptr, 8, 0}, {"built over itself", "img", 7, kBig}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Build(nullptr, 1);
    auto reader = Open("img");
    ASSERT_TRUE(reader);
    ASSERT_EQ(LeaseFiles().size(), 1u) << "the open reader's lease";
    Build(c.base, 2, c.smallSeed);

    zarnfs::GarbageReport report = Gc();
    EXPECT_EQ(report.liveReaders, 1u);
    EXPECT_EQ(report.dataFilesKept, 1u);
    EXPECT_EQ(report.dataFilesRemoved, 0u);
    if (c.keptBytes != 0) {
      // With the metadata blocks the new image stored again.
      EXPECT_GE(report.bytesKept, c.keptBytes);
      EXPECT_LT(report.bytesKept, c.keptBytes + (64u << 10));
    } else {
      EXPECT_GT(report.bytesKept, kBig);  // the whole old data file
    }
    EXPECT_EQ(ReadData(*reader, "d\\big"), RandomBytes(kBig, 1));
    EXPECT_EQ(Hex(reader->Verify()), Hex(S_OK));

    // Closed, the reader holds nothing back: the old data goes.
    reader.reset();
    EXPECT_TRUE(LeaseFiles().empty());
    EXPECT_FALSE(fs::exists(dir_ / "zarnfs.data" / "leases")) << "the last reader takes the folder";
    report = Gc();
    EXPECT_EQ(report.liveReaders, 0u);
    EXPECT_EQ(report.dataFilesKept, 0u);
    EXPECT_EQ(report.dataFilesRemoved, c.keptBytes == 0 ? 1u : 0u);
#if !defined(_WIN32)
    // (Wine releases no space inside a file.) What is freed is counted in
    // whole blocks: those the released range shares with kept chunks stay.
    EXPECT_GE(report.bytesFreed, kBig - kSharedBlocks);
#endif
    EXPECT_EQ(Gc().bytesFreed, 0u) << "space released once is not counted again";
    auto now = Open("img");
    ASSERT_TRUE(now);
    EXPECT_EQ(Hex(now->Verify()), Hex(S_OK));
    EXPECT_EQ(ReadData(*now, "d\\big"), RandomBytes(kBig, 2));
  }
}

TEST_F(Leases, ALeaseOfAReaderThatIsGoneDoesNotHoldGcBack) {
  Build(nullptr, 1);
#if !defined(_WIN32)
  // A process that opened the image and ended without closing it.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::unique_ptr<zarnfs::ImageReader> reader;
    _exit(SUCCEEDED(zarnfs::ImageReader::Open(Dir(), W("img"), &reader)) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
#endif
  // A lease file nobody holds, as one left by a reader on another system.
  fs::create_directories(dir_ / "zarnfs.data" / "leases");
  WriteWholeFile(dir_ / "zarnfs.data" / "leases" / "4000000000-00.lease",
                 {'Z', 'A', 'R', 'N', 'L', 'E', 'A', 'S', 'E', '1', '\n'});
  const size_t left = LeaseFiles().size();
#if !defined(_WIN32)
  ASSERT_EQ(left, 2u);
#else
  ASSERT_EQ(left, 1u);
#endif
  Build(nullptr, 2, 8);
  zarnfs::GarbageReport report = Gc();
  EXPECT_EQ(report.liveReaders, 0u);
  EXPECT_EQ(report.deadLeasesRemoved, left);
  EXPECT_EQ(report.dataFilesRemoved, 1u);
  EXPECT_EQ(report.dataFilesKept, 0u);
  EXPECT_TRUE(LeaseFiles().empty());
}

#if !defined(_WIN32)
// A lease held by a live process that is not a whole lease: what its reader
// uses is unknown, so gc frees nothing.
TEST_F(Leases, ALiveLeaseThatCannotBeReadStopsGcBeforeItFreesAnything) {
  Build(nullptr, 1);
  Build(nullptr, 2, 8);  // the first build's data file is now unused
  fs::create_directories(dir_ / "zarnfs.data" / "leases");
  const size_t dataFiles = DataFileCount();
  const fs::path lease = dir_ / "zarnfs.data" / "leases" / "1-00.lease";
  const std::vector<std::vector<uint8_t>> contents = {
      {},                                                                  // empty
      {'Z', 'A', 'R', 'N', 'L', 'E', 'A', 'S', 'E', '1', '\n'},           // no end line
      {'Z', 'A', 'R', 'N', 'L', 'E', 'A', 'S', 'E', '1', '\n', 'p', 'a', 'c', 'k', ' ', 'x', '\n',
       'e', 'n', 'd', '\n'},                                              // a bad data file name
  };
  for (const auto& content : contents) {
    WriteWholeFile(lease, content);
    const int fd = open(lease.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_SH), 0);
    zarnfs::GarbageReport report;
    EXPECT_EQ(Hex(zarnfs::CollectGarbage(Dir(), &report)), Hex(static_cast<HRESULT>(0x80070570u)));
    EXPECT_EQ(DataFileCount(), dataFiles);
    close(fd);
  }
  // Let go, the lease is a dead one.
  zarnfs::GarbageReport report = Gc();
  EXPECT_EQ(report.deadLeasesRemoved, 1u);
  EXPECT_EQ(report.dataFilesRemoved, 1u);
}
#endif

}  // namespace
}  // namespace zarnfs_test
