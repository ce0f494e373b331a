// Compressed images: every level reads back what was written, the bytes do
// not depend on the number of the store's threads, a cut by content keeps an
// insertion local, and a damaged compressed frame is refused, never served.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "editable_image.h"
#include "store_fixture.h"

namespace zarnfs_test {
namespace {

constexpr HRESULT kFileCorrupt = static_cast<HRESULT>(0x80070570u);

// Text that compresses well, unlike RandomBytes.
std::vector<uint8_t> Text(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"frame ", "chunk ", "image ", "store ", "zeros ", "reader ", "\n"};
  std::vector<uint8_t> out;
  uint32_t state = seed * 2654435761u + 7;
  while (out.size() < size) {
    state = state * 1103515245u + 12345u;
    const char* word = kWords[(state >> 16) % 7];
    for (const char* c = word; *c != 0 && out.size() < size; ++c) out.push_back(static_cast<uint8_t>(*c));
  }
  return out;
}

void SetEnvironment(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value == nullptr ? "" : value);
#else
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
#endif
}

// Sets a variable for the life of a test step.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) { SetEnvironment(name, value); }
  ~ScopedEnvironment() { SetEnvironment(name_, nullptr); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
};

// The files of a tree and their bytes.
struct File {
  std::string path;
  std::vector<uint8_t> data;
};

std::vector<File> MixedTree() {
  std::vector<uint8_t> sparse = RandomBytes(3u << 20, 5);
  std::fill(sparse.begin() + (1u << 20), sparse.begin() + (2u << 20), 0);
  std::vector<File> files = {
      {"text.txt", Text(3u << 20, 1)},     // compresses: frames of its own
      {"random.bin", RandomBytes(2u << 20, 2)},  // does not: stored as it is
      {"sparse.bin", sparse},               // a zero run between data
      {"empty", {}},
  };
  // Small files, which share frames.
  for (int i = 0; i < 40; ++i) files.push_back({"small\\f" + std::to_string(i), Text(100 + 997 * i, 10 + i)});
  return files;
}

class Compression : public StoreTest {
 protected:
  void TearDown() override {
    ZarnSetImageOption(ZARN_OPTION_COMPRESSION_LEVEL, ZARN_COMPRESSION_UNSET);
    StoreTest::TearDown();
  }

  HRESULT Build(const char* base, const char* name, const std::vector<File>& files) {
    ZarnImageHandle image = nullptr;
    HRESULT hr = Create(base, name, &image);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = PutDir(image, "small"))) return hr;
    for (const File& file : files) {
      if (FAILED(hr = Put(image, file.path, file.data))) break;
    }
    const bool hasText = std::any_of(files.begin(), files.end(), [](const File& f) { return f.path == "text.txt"; });
    if (SUCCEEDED(hr) && hasText) hr = PutStream(image, "text.txt:notes", Text(70000, 3));
    if (SUCCEEDED(hr)) hr = ZarnCommitImage(image);
    ZarnCloseImage(image);
    return hr;
  }

  void ExpectTree(const char* name, const std::vector<File>& files) {
    auto reader = Open(name);
    ASSERT_TRUE(reader);
    for (const File& file : files) EXPECT_EQ(ReadData(*reader, file.path), file.data) << file.path;
    EXPECT_EQ(ReadData(*reader, "text.txt", "notes"), Text(70000, 3));
    EXPECT_EQ(Hex(reader->Verify()), Hex(S_OK));
    uint64_t stored = 0;
    uint32_t id = 0;
    ASSERT_EQ(Hex(reader->Lookup(W("sparse.bin"), &id)), Hex(S_OK));
    ASSERT_EQ(Hex(reader->GetStoredSize(id, &stored)), Hex(S_OK));
    EXPECT_EQ(stored, 2u << 20) << "the zero run takes no space";
  }
};

TEST_F(Compression, EveryLevelReadsBackWhatWasWritten) {
  struct Case {
    const char* level;
    bool compressed;  // the text file's frames take fewer bytes than its data
  };
  const Case cases[] = {{"none", false}, {"fast", true}, {"default", true}, {"best", true}, {"9", true}};
  const std::vector<File> files = MixedTree();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    fs::remove_all(dir_ / ZARNFS_DATA_FOLDER);
    uint32_t level = 0;
    ASSERT_EQ(Hex(ZarnCompressionLevelFromText(c.level, &level)), Hex(S_OK));
    ASSERT_EQ(Hex(ZarnSetImageOption(ZARN_OPTION_COMPRESSION_LEVEL, level)), Hex(S_OK));
    ASSERT_EQ(Hex(Build(nullptr, c.level, files)), Hex(S_OK));
    ExpectTree(c.level, files);
    uint64_t textStored = 0, randomStored = 0;
    for (const PlacedChunk& placed : ChunksOf(dir_, c.level, "text.txt")) {
      textStored += placed.chunk.storedLength;
      EXPECT_EQ(placed.chunk.codec != 0, c.compressed);
    }
    for (const PlacedChunk& placed : ChunksOf(dir_, c.level, "random.bin")) {
      randomStored += placed.chunk.storedLength;
      EXPECT_EQ(placed.chunk.codec, 0) << "a frame that does not shrink is stored as it is";
    }
    EXPECT_EQ(randomStored, 2u << 20);
    if (c.compressed) {
      EXPECT_LT(textStored, (3u << 20) / 3);
    } else {
      EXPECT_EQ(textStored, 3u << 20);
    }
  }
}

TEST_F(Compression, TheLevelNamesAndValuesAreChecked) {
  struct Case {
    const char* text;
    HRESULT code;
    uint32_t level;
  };
  const Case cases[] = {{"none", S_OK, 0},           {"fast", S_OK, 1},      {"default", S_OK, 6},
                        {"best", S_OK, 15},          {"0", S_OK, 0},         {"22", S_OK, 22},
                        {"23", E_INVALIDARG, 0},     {"", E_INVALIDARG, 0},  {"Best", E_INVALIDARG, 0},
                        {"-1", E_INVALIDARG, 0},     {"6x", E_INVALIDARG, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t level = 99;
    EXPECT_EQ(Hex(ZarnCompressionLevelFromText(c.text, &level)), Hex(c.code));
    if (SUCCEEDED(c.code)) {
      EXPECT_EQ(level, c.level);
    }
  }
  EXPECT_EQ(Hex(ZarnSetImageOption(ZARN_OPTION_COMPRESSION_LEVEL, 23)), Hex(E_INVALIDARG));
  EXPECT_EQ(Hex(ZarnSetImageOption(ZARN_OPTION_COMPRESSION_LEVEL, 22)), Hex(S_OK));
}

// The environment chooses when the host did not; the host's option wins.
TEST_F(Compression, TheEnvironmentChoosesUnlessTheHostDid) {
  struct Case {
    const char* name;
    const char* environment;  // ZARNFS_COMPRESSION
    int option;               // -1: not set
    bool compressed;
  };
  const Case cases[] = {{"unset", nullptr, -1, true},         {"env-none", "none", -1, false},
                        {"env-best", "best", -1, true},       {"env-bogus", "bogus", -1, true},
                        {"option-wins", "none", 3, true},     {"option-none", "best", 0, false}};
  uint32_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Text no build before stored: a chunk found again keeps its frame.
    const std::vector<File> files = {{"text.txt", Text(1u << 20, ++seed)}};
    const ScopedEnvironment environment("ZARNFS_COMPRESSION", c.environment);
    ZarnSetImageOption(ZARN_OPTION_COMPRESSION_LEVEL,
                       c.option < 0 ? ZARN_COMPRESSION_UNSET : static_cast<uint64_t>(c.option));
    ASSERT_EQ(Hex(Build(nullptr, c.name, files)), Hex(S_OK));
    const auto chunks = ChunksOf(dir_, c.name, "text.txt");
    ASSERT_FALSE(chunks.empty());
    for (const PlacedChunk& placed : chunks) EXPECT_EQ(placed.chunk.codec != 0, c.compressed);
  }
}

// The workers compress in any order; the frames are written in the order
// made.
TEST_F(Compression, OneWorkerAndFifteenWriteTheSameBytes) {
  const std::vector<File> files = MixedTree();
  std::map<std::string, std::vector<uint8_t>> folders[2];
  const char* workers[] = {"1", "15"};
  for (int k = 0; k < 2; ++k) {
    const ScopedEnvironment threads("ZARNFS_THREADS", workers[k]);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_EQ(Hex(Build(nullptr, "img", files)), Hex(S_OK));
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      const std::string name = fs::relative(entry.path(), dir_).generic_string();
      if (entry.is_regular_file() && name.find("lease") == std::string::npos) {
        folders[k][name] = ReadWholeFile(entry.path());
      }
    }
  }
  EXPECT_FALSE(folders[0].empty());
  EXPECT_TRUE(folders[0] == folders[1]) << "the image differs with the number of workers";
}

// Cut by content, the chunks after an inserted byte are found again.
TEST_F(Compression, OneByteInsertedAtTheStartStoresAtMostTwoNewChunks) {
  std::vector<uint8_t> big = RandomBytes(64u << 20, 21);
  ASSERT_EQ(Hex(Build(nullptr, "img", {{"big", big}})), Hex(S_OK));
  const auto before = ChunksOf(dir_, "img", "big");
  ASSERT_GT(before.size(), 32u);
  big.insert(big.begin(), 0x5A);
  ZarnImageHandle image = nullptr;
  ASSERT_EQ(Hex(Create("img", "img", &image)), Hex(S_OK));
  ASSERT_EQ(Hex(Put(image, "big", big)), Hex(S_OK));
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  ZarnCloseImage(image);
  const auto after = ChunksOf(dir_, "img", "big");
  size_t added = 0;
  for (const PlacedChunk& placed : after) added += placed.dataFile != before.front().dataFile;
  EXPECT_LE(added, 2u);
  EXPECT_GT(after.size(), 32u);
  auto reader = Open("img");
  ASSERT_TRUE(reader);
  EXPECT_TRUE(ReadData(*reader, "big") == big);
}

// One byte of a compressed frame changed: the codec or the hash finds it,
// and neither the chunk nor the frame's other chunks are handed out; the
// rest of the image still reads.
TEST_F(Compression, ADamagedCompressedFrameIsRefused) {
  const std::vector<File> files = MixedTree();
  ASSERT_EQ(Hex(Build(nullptr, "img", files)), Hex(S_OK));
  struct Case {
    const char* path;
    size_t at;  // in the frame's stored bytes, as a share of them (percent)
  };
  const Case cases[] = {{"text.txt", 50}, {"text.txt", 0}, {"text.txt", 99}, {"small\\f7", 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " at " + std::to_string(c.at) + "%");
    const auto chunks = ChunksOf(dir_, "img", c.path);
    ASSERT_FALSE(chunks.empty());
    const ChunkRef& frame = chunks.front().chunk;
    ASSERT_NE(frame.codec, 0);
    const auto good = ReadWholeFile(chunks.front().dataFile);
    auto bytes = good;
    bytes[frame.offset + (frame.storedLength - 1) * c.at / 100] ^= 0x10;
    WriteWholeFile(chunks.front().dataFile, bytes);
    {
      auto reader = Open("img");
      ASSERT_TRUE(reader);
      uint32_t id = 0;
      ASSERT_EQ(Hex(reader->Lookup(W(c.path), &id)), Hex(S_OK));
      std::vector<uint8_t> got(100);
      size_t read = 0;
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(Hex(reader->ReadData(id, 0, got.data(), got.size(), &read)), Hex(kFileCorrupt));
      const std::string log = ::testing::internal::GetCapturedStderr();
      EXPECT_NE(log.find(c.path == std::string("text.txt") ? "text.txt" : "f7"), std::string::npos) << log;
      EXPECT_EQ(read, 0u);
      EXPECT_EQ(ReadData(*reader, "random.bin"), files[1].data) << "other frames still read";
      EXPECT_EQ(Hex(reader->Verify()), Hex(kFileCorrupt));
    }
    WriteWholeFile(chunks.front().dataFile, good);
  }
}

// Small files share a frame: gc releases a frame's space only when none of
// its chunks is used any more.
TEST_F(Compression, GcKeepsAFrameWhileAnyOfItsChunksIsUsed) {
  const std::vector<File> files = {{"a", Text(3000, 51)}, {"b", Text(4000, 52)}, {"big", RandomBytes(2u << 20, 53)}};
  ASSERT_EQ(Hex(Build(nullptr, "img", files)), Hex(S_OK));
  const auto a = ChunksOf(dir_, "img", "a"), b = ChunksOf(dir_, "img", "b");
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(a[0].chunk.offset, b[0].chunk.offset) << "one frame";
  // "b" replaced: its chunk is no longer used, "a"'s still is.
  ZarnImageHandle image = nullptr;
  ASSERT_EQ(Hex(Create("img", "img", &image)), Hex(S_OK));
  ASSERT_EQ(Hex(Put(image, "b", Text(5000, 54))), Hex(S_OK));
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  ZarnCloseImage(image);
  zarnfs::GarbageReport report;
  ASSERT_EQ(Hex(zarnfs::CollectGarbage(Dir(), &report)), Hex(S_OK));
  auto reader = Open("img");
  ASSERT_TRUE(reader);
  EXPECT_EQ(Hex(reader->Verify()), Hex(S_OK));
  EXPECT_EQ(ReadData(*reader, "a"), files[0].data);
  EXPECT_EQ(ReadData(*reader, "b"), Text(5000, 54));
}

}  // namespace
}  // namespace zarnfs_test
