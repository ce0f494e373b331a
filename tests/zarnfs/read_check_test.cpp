// What the reader serves after it opened an image: every chunk is checked
// against its content hash before any of its bytes are handed out.
#include <algorithm>
#include <atomic>
#include <thread>

#include "editable_image.h"
#include "store_fixture.h"

namespace zarnfs_test {
namespace {

constexpr HRESULT kFileCorrupt = static_cast<HRESULT>(0x80070570u);
constexpr size_t kChunk = 1u << 20;
// The first chunk of the one data file follows its 32-byte header.
constexpr size_t kDataFileHeader = 32;
constexpr size_t kSmall = 5000;

class ReadCheck : public StoreTest {
 protected:
  // "big" holds three chunks, "small" one; nothing is shared.
  void Build() {
    ZarnImageHandle image = nullptr;
    ASSERT_EQ(Hex(Create(nullptr, "img", &image)), Hex(S_OK));
    ASSERT_EQ(Hex(Put(image, "dir\\big", RandomBytes(3 * kChunk, 1))), Hex(S_OK));
    ASSERT_EQ(Hex(Put(image, "small", RandomBytes(kSmall, 2))), Hex(S_OK));
    ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
    ZarnCloseImage(image);
  }
  fs::path DataFile() const {
    fs::path dataFile;
    for (const auto& e : fs::directory_iterator(dir_ / "zarnfs.data")) {
      if (e.is_regular_file()) dataFile = e.path();
    }
    return dataFile;
  }
  // The chunks of "big" (random bytes: each one its own frame, stored as
  // it is) and of "small", as the image lists them.
  std::vector<PlacedChunk> Chunks(const char* path) const { return ChunksOf(dir_, "img", path); }
  // A byte of the chunk's own stored bytes (its frame's, when compressed).
  static size_t InFrame(const PlacedChunk& placed) {
    const ChunkRef& c = placed.chunk;
    return c.codec == 0 ? c.offset + c.frameOffset + c.length / 2 : c.offset + c.storedLength / 2;
  }
  void Flip(size_t at) {
    auto bytes = ReadWholeFile(DataFile());
    ASSERT_LT(at, bytes.size());
    bytes[at] ^= 0x40;
    WriteWholeFile(DataFile(), bytes);
  }
  static HRESULT ReadAt(const zarnfs::ImageReader& reader, const char* path, uint64_t offset,
                        size_t length, std::vector<uint8_t>* out) {
    uint32_t id = 0;
    HRESULT hr = reader.Lookup(W(path), &id);
    if (FAILED(hr)) return hr;
    out->assign(length, 0);
    size_t got = 0;
    hr = reader.ReadData(id, offset, out->data(), length, &got);
    out->resize(got);
    return hr;
  }
};

TEST_F(ReadCheck, ADamagedChunkIsRefusedWhereverItIsReadAndTheRestStillReads) {
  Build();
  // One byte in the second chunk of "big".
  const auto chunks = Chunks("dir\\big");
  ASSERT_GE(chunks.size(), 3u);
  const uint64_t start = chunks[1].streamOffset, length = chunks[1].chunk.length;
  ASSERT_GE(chunks[2].chunk.length, 4097u);
  Flip(InFrame(chunks[1]));
  auto reader = Open("img");
  ASSERT_TRUE(reader);
  const auto big = RandomBytes(3 * kChunk, 1);
  struct Case {
    uint64_t offset;
    size_t length;
    bool damaged;
  };
  const Case cases[] = {
      {0, start, false},                  // the chunk before, whole
      {start - 10, 20, true},             // across into the damaged chunk
      {start + 5, 100, true},             // a piece far from the flipped byte
      {start, length, true},              // the damaged chunk whole
      {start + 5, 100, true},             // still refused: a failed check is not remembered
      {start + length + 1, 4096, false},  // the chunk after, a piece
      {0, 3 * kChunk, true},              // all of it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " length " << c.length);
    std::vector<uint8_t> got;
    const HRESULT hr = ReadAt(*reader, "dir\\big", c.offset, c.length, &got);
    if (c.damaged) {
      EXPECT_EQ(Hex(hr), Hex(kFileCorrupt));
    } else {
      ASSERT_EQ(Hex(hr), Hex(S_OK));
      EXPECT_TRUE(std::equal(got.begin(), got.end(), big.begin() + static_cast<ptrdiff_t>(c.offset)));
      EXPECT_EQ(got.size(), c.length);
    }
  }
  EXPECT_EQ(ReadData(*reader, "small"), RandomBytes(kSmall, 2));
  EXPECT_EQ(Hex(reader->Verify()), Hex(kFileCorrupt));
}

TEST_F(ReadCheck, ADamagedChunkIsNamedWithItsImageEntryAndPlace) {
  Build();
  const auto small = Chunks("small");
  ASSERT_EQ(small.size(), 1u);
  Flip(InFrame(small[0]));  // inside "small"
  auto reader = Open("img");
  ASSERT_TRUE(reader);
  ::testing::internal::CaptureStderr();
  std::vector<uint8_t> got;
  const HRESULT hr = ReadAt(*reader, "small", 4000, 10, &got);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Hex(hr), Hex(kFileCorrupt));
  EXPECT_NE(log.find("img"), std::string::npos) << log;
  EXPECT_NE(log.find("\"small\""), std::string::npos) << log;
  EXPECT_NE(log.find("chunk " + std::to_string(small[0].index) + " "), std::string::npos) << log;
  EXPECT_NE(log.find(DataFile().filename().string()), std::string::npos) << log;
  EXPECT_NE(log.find("does not match"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;

  // The entry is named by its path from the root.
  ::testing::internal::CaptureStderr();
  Flip(InFrame(small[0]));  // "small" whole again
  const auto big = Chunks("dir\\big");
  ASSERT_GE(big.size(), 3u);
  Flip(InFrame(big[2]));
  auto again = Open("img");
  ASSERT_TRUE(again);
  EXPECT_EQ(Hex(ReadAt(*again, "dir\\big", big[2].streamOffset, 10, &got)), Hex(kFileCorrupt));
  const std::string deep = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(deep.find("\"dir\\big\""), std::string::npos) << deep;
}

TEST_F(ReadCheck, NamedStreamsAreCheckedToo) {
  ZarnImageHandle image = nullptr;
  ASSERT_EQ(Hex(Create(nullptr, "img", &image)), Hex(S_OK));
  ASSERT_EQ(Hex(Put(image, "f", {})), Hex(S_OK));
  ASSERT_EQ(Hex(PutStream(image, "f:s", RandomBytes(3000, 3))), Hex(S_OK));
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  ZarnCloseImage(image);
  Flip(kDataFileHeader + 2999);
  auto reader = Open("img");
  ASSERT_TRUE(reader);
  uint32_t id = 0;
  ASSERT_EQ(Hex(reader->Lookup(W("f"), &id)), Hex(S_OK));
  uint8_t buffer[10];
  size_t got = 0;
  EXPECT_EQ(Hex(reader->ReadStream(id, W("s"), 0, buffer, sizeof buffer, &got)), Hex(kFileCorrupt));
  EXPECT_EQ(got, 0u);
}

TEST_F(ReadCheck, ManyThreadsReadingFreshChunksAtOnceAllSeeTheirBytes) {
  Build();
  auto reader = Open("img");
  ASSERT_TRUE(reader);
  const auto big = RandomBytes(3 * kChunk, 1);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const uint64_t offset = (static_cast<uint64_t>(t) * 7919 + static_cast<uint64_t>(i) * 65537) % (3 * kChunk - 4096);
        std::vector<uint8_t> got;
        if (FAILED(ReadAt(*reader, "dir\\big", offset, 4096, &got)) ||
            !std::equal(got.begin(), got.end(), big.begin() + static_cast<ptrdiff_t>(offset))) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zarnfs_test
