// The sparse writer on real files: the bytes come back as they were and the
// holes are where SEEK_DATA and SEEK_HOLE find them, for a table of
// patterns of data and zeros, written one buffer at a time (WriteUnits) and
// whole from an image (CopyData).
#include "zarnfs/extract/sparse_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"
#include "platform/wide.h"
#include "tests/support/temp_tree.h"
#include "tests/zarnfs_mount/test_images.h"
#include "zarnfs/format/errors.h"

namespace zarnfs::extract {
namespace {

constexpr size_t kUnit = kHoleUnit;

// Stretches of data ('D', bytes that are never zero) and zeros ('Z').
struct Stretch {
  char kind;
  size_t size;
};

std::string Bytes(const std::vector<Stretch>& stretches) {
  std::string bytes;
  for (const Stretch& stretch : stretches) {
    for (size_t i = 0; i < stretch.size; ++i) {
      bytes.push_back(stretch.kind == 'D' ? static_cast<char>(1 + (bytes.size() % 251)) : '\0');
    }
  }
  return bytes;
}

// One letter per hole unit of the file's `size` bytes: 'D' where SEEK_DATA
// finds data, '-' in a hole.
std::string UnitMap(int fd, uint64_t size) {
  std::string map((size + kUnit - 1) / kUnit, '-');
  off_t at = 0;
  while (static_cast<uint64_t>(at) < size) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;  // ENXIO: holes to the end
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) break;
    for (uint64_t unit = static_cast<uint64_t>(data) / kUnit; unit * kUnit < static_cast<uint64_t>(hole); ++unit) {
      map[unit] = 'D';
    }
    at = hole;
  }
  return map;
}

std::string Contents(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "(no stat)";
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  if (::pread(fd, bytes.data(), bytes.size(), 0) != st.st_size) return "(short read)";
  return bytes;
}

class SparseWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Holes must show where a file system keeps them at the unit's size.
    os::UniqueFd probe = Create("probe");
    ASSERT_EQ(::pwrite(probe.get(), "x", 1, 2 * kUnit), 1);
    if (::lseek(probe.get(), 0, SEEK_DATA) != static_cast<off_t>(2 * kUnit)) {
      GTEST_SKIP() << "the temporary folder's file system shows no hole of " << kUnit << " bytes";
    }
  }

  os::UniqueFd Create(const std::string& name) {
    os::UniqueFd fd(::open(work_.Path(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd.valid()) << name << " errno " << errno;
    return fd;
  }

  test_support::TempTree work_;
  int files_ = 0;
};

// One buffer written at an offset: aligned whole units of zeros are left
// out when sparse, and only those; what is written ends the file.
TEST_F(SparseWriterTest, WriteUnitsLeavesAlignedUnitsOfZerosAsHoles) {
  struct Case {
    const char* what;
    uint64_t offset;
    std::vector<Stretch> stretches;
    bool sparse;
    std::string map;
    uint64_t size;  // the file's, after the write
  };
  const Case cases[] = {
      {"holes at the start, in the middle and at the end (the end not written)",
       0,
       {{'Z', 2 * kUnit}, {'D', kUnit}, {'Z', 3 * kUnit}, {'D', kUnit}, {'Z', 2 * kUnit}},
       true,
       "--D---D",
       7 * kUnit},
      {"all holes: nothing written", 0, {{'Z', 4 * kUnit}}, true, "", 0},
      {"no zeros: no holes", 0, {{'D', 4 * kUnit}}, true, "DDDD", 4 * kUnit},
      {"not sparse: zeros are written", 0, {{'Z', 2 * kUnit}, {'D', kUnit}, {'Z', kUnit}}, false, "DDDD", 4 * kUnit},
      {"zeros that fill no aligned unit are written",
       0,
       {{'D', kUnit / 2}, {'Z', kUnit}, {'D', kUnit / 2}},
       true,
       "DD",
       2 * kUnit},
      {"an unaligned start: the unit it starts in is written, zeros and all",
       1000,
       {{'Z', 3 * kUnit - 1000}, {'D', kUnit}},
       true,
       "D--D",
       4 * kUnit},
      {"a zero unit at the buffer's end is a hole, the part of one after it written",
       0,
       {{'D', kUnit}, {'Z', kUnit}, {'Z', 500}},
       true,
       "D-D",
       2 * kUnit + 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    os::UniqueFd fd = Create("file" + std::to_string(++files_));
    const std::string bytes = Bytes(c.stretches);
    ASSERT_EQ(WriteUnits(fd.get(), reinterpret_cast<const uint8_t*>(bytes.data()), c.offset, bytes.size(), c.sparse),
              S_OK);
    const std::string whole = std::string(c.offset, '\0') + bytes;
    EXPECT_EQ(Contents(fd.get()), whole.substr(0, c.size));
    EXPECT_EQ(UnitMap(fd.get(), c.size), c.map);
  }
}

// A file's data from an image, read through buffers of several sizes: the
// sparse attribute decides whether its zeros become holes, and the file is
// its size even when it ends in zeros.
TEST_F(SparseWriterTest, CopyDataGivesTheFileItsBytesItsSizeAndItsHoles) {
  const std::string aroundAChunkBoundary = std::string(248, 'D') + std::string(16, '-') + std::string(8, 'D');
  struct Case {
    const char* what;
    std::vector<Stretch> stretches;
    bool sparse;
    size_t buffer;
    std::string map;
  };
  const Case cases[] = {
      {"ending in zeros: cut to its size, the end a hole",
       {{'D', kUnit}, {'Z', 3 * kUnit}, {'D', kUnit}, {'Z', 2 * kUnit}},
       true,
       1 << 20,
       "D---D--"},
      {"zeros only: one hole", {{'Z', 5 * kUnit}}, true, 1 << 20, "-----"},
      {"zeros across buffers stay holes",
       {{'D', kUnit}, {'Z', 3 * kUnit}, {'D', kUnit}, {'Z', 2 * kUnit}},
       true,
       2 * kUnit,
       "D---D--"},
      {"without the sparse attribute its zeros are written",
       {{'D', kUnit}, {'Z', 3 * kUnit}, {'D', kUnit}, {'Z', 2 * kUnit}},
       false,
       1 << 20,
       "DDDDDDD"},
      {"no zeros, a size of no whole units", {{'D', 3 * kUnit + 17}}, true, 1 << 20, "DDDD"},
      {"a zero run across the image's chunk boundary",
       {{'D', (1 << 20) - 8 * kUnit}, {'Z', 16 * kUnit}, {'D', 8 * kUnit}},
       true,
       1 << 20,
       aroundAChunkBoundary},
  };
  std::u16string folder;
  os::Utf8ToWide(work_.Path(), &folder);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "image" + std::to_string(++files_);
    const std::string bytes = Bytes(c.stretches);
    testing::TestEntry root, file;
    root.attributes = FILE_ATTRIBUTE_DIRECTORY;
    file.path = u"f";
    file.attributes = FILE_ATTRIBUTE_ARCHIVE | (c.sparse ? FILE_ATTRIBUTE_SPARSE_FILE : 0);
    file.data.assign(bytes.begin(), bytes.end());
    ASSERT_EQ(testing::WriteImage(work_.Path(), name, {root, file}), S_OK);
    std::unique_ptr<ImageReader> reader;
    std::u16string imageName;
    os::Utf8ToWide(name, &imageName);
    ASSERT_EQ(ImageReader::Open(folder, imageName, &reader), S_OK);
    uint32_t id = 0;
    EntryInfo info;
    ASSERT_EQ(reader->Lookup(u"f", &id), S_OK);
    ASSERT_EQ(reader->GetEntry(id, &info), S_OK);

    os::UniqueFd fd = Create(name + ".out");
    std::vector<uint8_t> buffer(c.buffer);
    std::atomic<uint64_t> written{0};
    ASSERT_EQ(CopyData(
                  *reader, info, fd.get(), &buffer, [] { return false; }, &written),
              S_OK);
    EXPECT_EQ(written, bytes.size());
    EXPECT_EQ(Contents(fd.get()), bytes);
    EXPECT_EQ(UnitMap(fd.get(), bytes.size()), c.map);

    // Told to stop before the first read, it writes nothing.
    os::UniqueFd stopped = Create(name + ".stopped");
    EXPECT_EQ(CopyData(
                  *reader, info, stopped.get(), &buffer, [] { return true; }, &written),
              kCancelled);
    EXPECT_EQ(Contents(stopped.get()), "");
  }
}

}  // namespace
}  // namespace zarnfs::extract
