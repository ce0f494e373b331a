// Compressed images: every level reads back what was written, the bytes do
// not depend on the number of the store's threads, a cut by content keeps an
// insertion local, and a damaged compressed frame is refused, never served.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "editable_image.h"
#include "store_fixture.h"

namespace zarnfs_test {
namespace {

// Win32 error 1392, ERROR_FILE_CORRUPT, in HRESULT form. The cast is explicit because the unsigned
// literal does not fit the signed HRESULT type.
constexpr HRESULT kFileCorrupt = static_cast<HRESULT>(0x80070570u);

// Text that compresses well, unlike RandomBytes.
std::vector<uint8_t> Text(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"frame ", "chunk ", "image ", "store ", "zeros ", "reader ", "\n"};
  std::vector<uint8_t> out;
  // The same size and seed give the same bytes on each call, so tests call Text again with the
  // same arguments instead of keeping a copy of what they wrote.
  uint32_t state = seed * 2654435761u + 7;
  while (out.size() < size) {
    state = state * 1103515245u + 12345u;
    // The word is picked from the upper bits: in a generator that wraps at 2^32 the low bits
    // repeat with very short periods.
    const char* word = kWords[(state >> 16) % 7];
    // The size is tested for each character as well, so the last word is cut and the result is
    // exactly `size` bytes long.
    for (const char* c = word; *c != 0 && out.size() < size; ++c) out.push_back(static_cast<uint8_t>(*c));
  }
  return out;
}

// A null value removes the variable, which is not the same as setting it to some text.
void SetEnvironment(const char* name, const char* value) {
#if defined(_WIN32)
  // On Windows, _putenv_s with an empty value removes the variable, so null and an empty string
  // both end as unset here.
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
  // The name is kept as a pointer and used again by the destructor, so it must outlive the object;
  // the callers pass string literals.
  ScopedEnvironment(const char* name, const char* value) : name_(name) { SetEnvironment(name, value); }
  // The variable is left unset afterwards, whatever it held before the object was made.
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

// The order matters to callers: the damage test takes files[1] as random.bin. The small files run
// from 100 bytes (f0) to 100 + 997 * 39 = 38983 bytes (f39), each with its own seed, 10 to 49, so
// that they do not repeat each other.
std::vector<File> MixedTree() {
  std::vector<uint8_t> sparse = RandomBytes(3u << 20, 5);
  // Zeroes the middle one of three MiB. ExpectTree relies on this: 3 MiB of data less 1 MiB of
  // zeros leaves the 2 MiB it expects to be stored.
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
  // The option is set without an image handle and so outlasts the image it was set for. Unsetting
  // it here keeps one test's level from reaching the next.
  void TearDown() override {
    ZarnSetImageOption(ZARN_OPTION_COMPRESSION_LEVEL, ZARN_COMPRESSION_UNSET);
    StoreTest::TearDown();
  }

  // Writes the files as one image and commits it, returning the first failure. A null base starts
  // from nothing. The directory "small" is made for each image, since MixedTree has paths below it
  // and they are put later.
  HRESULT Build(const char* base, const char* name, const std::vector<File>& files) {
    ZarnImageHandle image = nullptr;
    HRESULT hr = Create(base, name, &image);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = PutDir(image, "small"))) return hr;
    for (const File& file : files) {
      if (FAILED(hr = Put(image, file.path, file.data))) break;
    }
    // The stream belongs to text.txt, so it is written only for a list that has that file, and
    // after the file itself.
    const bool hasText = std::any_of(files.begin(), files.end(), [](const File& f) { return f.path == "text.txt"; });
    if (SUCCEEDED(hr) && hasText) hr = PutStream(image, "text.txt:notes", Text(70000, 3));
    if (SUCCEEDED(hr)) hr = ZarnCommitImage(image);
    // Reached after a failed Put or commit too: the break above leaves only the loop, and the
    // commit is then skipped.
    ZarnCloseImage(image);
    return hr;
  }

  // Expects an image made by Build from MixedTree, as it looks for sparse.bin and the notes stream
  // by name. A failed ASSERT returns from this helper only; the calling test goes on.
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
    // Holds at every level: the two random MiB do not shrink, so compression cannot lower the
    // figure and only the zero run is missing from it.
    EXPECT_EQ(stored, 2u << 20) << "the zero run takes no space";
  }
};

TEST_F(Compression, EveryLevelReadsBackWhatWasWritten) {
  struct Case {
    const char* level;
    bool compressed;  // the text file's frames take fewer bytes than its data
  };
  // The first four go by name; "9" shows that a plain number is taken as well.
  const Case cases[] = {{"none", false}, {"fast", true}, {"default", true}, {"best", true}, {"9", true}};
  const std::vector<File> files = MixedTree();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    // Each level starts from an empty store. Otherwise the chunks of the level before would be
    // found again and keep their old frames, and the codec checks below would look at those.
    fs::remove_all(dir_ / ZARNFS_DATA_FOLDER);
    uint32_t level = 0;
    ASSERT_EQ(Hex(ZarnCompressionLevelFromText(c.level, &level)), Hex(S_OK));
    ASSERT_EQ(Hex(ZarnSetImageOption(ZARN_OPTION_COMPRESSION_LEVEL, level)), Hex(S_OK));
    ASSERT_EQ(Hex(Build(nullptr, c.level, files)), Hex(S_OK));
    ExpectTree(c.level, files);
    uint64_t textStored = 0, randomStored = 0;
    // storedLength is the size of the whole frame, so the sum is right only where a frame holds
    // one chunk. That is so for these large files; small files sharing a frame would have it
    // counted once per file.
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
      // The bound is 1 MiB for 3 MiB of text, a third. It is loose on purpose of serving every
      // compressed level, from "fast" to "best".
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
  // The names stand for 0, 1, 6 and 15, and numbers from 0 to 22 are taken as they are. Case
  // counts ("Best" fails), and the whole text must be a number ("6x" fails).
  const Case cases[] = {{"none", S_OK, 0},           {"fast", S_OK, 1},      {"default", S_OK, 6},
                        {"best", S_OK, 15},          {"0", S_OK, 0},         {"22", S_OK, 22},
                        {"23", E_INVALIDARG, 0},     {"", E_INVALIDARG, 0},  {"Best", E_INVALIDARG, 0},
                        {"-1", E_INVALIDARG, 0},     {"6x", E_INVALIDARG, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // 99 is no expected result, so a call that reports success without writing the level fails the
    // comparison below.
    uint32_t level = 99;
    EXPECT_EQ(Hex(ZarnCompressionLevelFromText(c.text, &level)), Hex(c.code));
    if (SUCCEEDED(c.code)) {
      EXPECT_EQ(level, c.level);
    }
  }
  // The option has the same upper limit as the text form, so a host that skips the parser cannot
  // set a level the parser would refuse.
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
  // Two rows are easy to misread. "env-bogus" still compresses: an unknown name acts like no
  // choice and does not fail the build. "option-none" shows that a level of 0 is a choice,
  // distinct from unset, and beats "best" in the environment.
  const Case cases[] = {{"unset", nullptr, -1, true},         {"env-none", "none", -1, false},
                        {"env-best", "best", -1, true},       {"env-bogus", "bogus", -1, true},
                        {"option-wins", "none", 3, true},     {"option-none", "best", 0, false}};
  uint32_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Text no build before stored: a chunk found again keeps its frame.
    const std::vector<File> files = {{"text.txt", Text(1u << 20, ++seed)}};
    // Lives for one pass of the loop, so the variable is gone before the next row. A null value
    // clears it, which also covers a variable inherited from the shell.
    const ScopedEnvironment environment("ZARNFS_COMPRESSION", c.environment);
    // Set on each pass, also for -1, because the level of the row before would otherwise still be
    // in force.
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
    // The second build must not see the first one's store: it would find all its chunks there and
    // write hardly anything to compare.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_EQ(Hex(Build(nullptr, "img", files)), Hex(S_OK));
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      // Paths relative to the store, with forward slashes, serve as the keys, so the two maps
      // differ only if the stores do.
      const std::string name = fs::relative(entry.path(), dir_).generic_string();
      // Files with "lease" in their name take no part in the comparison.
      if (entry.is_regular_file() && name.find("lease") == std::string::npos) {
        folders[k][name] = ReadWholeFile(entry.path());
      }
    }
  }
  // Two empty maps are equal, so without this check a walk that found no files would pass.
  EXPECT_FALSE(folders[0].empty());
  // Comparing the maps covers the set of file names as well as the bytes. EXPECT_TRUE is used so
  // that a failure does not print megabytes of data.
  EXPECT_TRUE(folders[0] == folders[1]) << "the image differs with the number of workers";
}

// Cut by content, the chunks after an inserted byte are found again.
TEST_F(Compression, OneByteInsertedAtTheStartStoresAtMostTwoNewChunks) {
  // Random data does not repeat itself, so a chunk found again after the insertion can only be one
  // from the first build.
  std::vector<uint8_t> big = RandomBytes(64u << 20, 21);
  ASSERT_EQ(Hex(Build(nullptr, "img", {{"big", big}})), Hex(S_OK));
  const auto before = ChunksOf(dir_, "img", "big");
  // Guards the limit of two below: with only a few chunks in the file, it would say little about
  // how local the change is.
  ASSERT_GT(before.size(), 32u);
  // Moves every later byte by one. Chunks cut at fixed offsets would then all have new contents;
  // cuts that depend on the content move along with it.
  big.insert(big.begin(), 0x5A);
  ZarnImageHandle image = nullptr;
  // The image is its own base, so the second commit replaces "img" while the chunks of the first
  // can be found again.
  ASSERT_EQ(Hex(Create("img", "img", &image)), Hex(S_OK));
  ASSERT_EQ(Hex(Put(image, "big", big)), Hex(S_OK));
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  ZarnCloseImage(image);
  const auto after = ChunksOf(dir_, "img", "big");
  size_t added = 0;
  // Adds one for each chunk that lies in another data file than the first build's. This takes all
  // the old chunks to be in the data file of the first one; a chunk stored anew goes to a new
  // file.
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
  // Text damaged in the middle, at the first byte and near the end, then a small file whose frame
  // is shared with others.
  const Case cases[] = {{"text.txt", 50}, {"text.txt", 0}, {"text.txt", 99}, {"small\\f7", 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " at " + std::to_string(c.at) + "%");
    const auto chunks = ChunksOf(dir_, "img", c.path);
    ASSERT_FALSE(chunks.empty());
    const ChunkRef& frame = chunks.front().chunk;
    // A stored frame would leave out the codec, and the case would then test the hash alone.
    ASSERT_NE(frame.codec, 0);
    const auto good = ReadWholeFile(chunks.front().dataFile);
    auto bytes = good;
    // One less than the length keeps the place inside the frame for any share: with 1000 stored
    // bytes, 99% is 999 * 99 / 100 = 989. The XOR flips one bit, so the byte is sure to change.
    bytes[frame.offset + (frame.storedLength - 1) * c.at / 100] ^= 0x10;
    WriteWholeFile(chunks.front().dataFile, bytes);
    {
      // Opening still succeeds: damage inside a frame shows when the frame is read. The block
      // around the reader closes it before the data file is written back.
      auto reader = Open("img");
      ASSERT_TRUE(reader);
      uint32_t id = 0;
      ASSERT_EQ(Hex(reader->Lookup(W(c.path), &id)), Hex(S_OK));
      std::vector<uint8_t> got(100);
      size_t read = 0;
      ::testing::internal::CaptureStderr();
      // A read of 100 bytes at the start falls in the first chunk, whose frame was damaged.
      EXPECT_EQ(Hex(reader->ReadData(id, 0, got.data(), got.size(), &read)), Hex(kFileCorrupt));
      const std::string log = ::testing::internal::GetCapturedStderr();
      // The message must name the file, so that a user learns which one is affected. The small
      // file is looked for by its last part, which does not depend on the path separator.
      EXPECT_NE(log.find(c.path == std::string("text.txt") ? "text.txt" : "f7"), std::string::npos) << log;
      // No count is reported with the error, so a caller cannot take part of the buffer for good
      // data.
      EXPECT_EQ(read, 0u);
      EXPECT_EQ(ReadData(*reader, "random.bin"), files[1].data) << "other frames still read";
      EXPECT_EQ(Hex(reader->Verify()), Hex(kFileCorrupt));
    }
    // Puts the sound bytes back, so that each case has exactly one damaged byte.
    WriteWholeFile(chunks.front().dataFile, good);
  }
}

// Small files share a frame: gc releases a frame's space only when none of
// its chunks is used any more.
TEST_F(Compression, GcKeepsAFrameWhileAnyOfItsChunksIsUsed) {
  // "a" and "b" are small enough to go into one frame, which the offset check below confirms
  // before the test relies on it.
  const std::vector<File> files = {{"a", Text(3000, 51)}, {"b", Text(4000, 52)}, {"big", RandomBytes(2u << 20, 53)}};
  ASSERT_EQ(Hex(Build(nullptr, "img", files)), Hex(S_OK));
  const auto a = ChunksOf(dir_, "img", "a"), b = ChunksOf(dir_, "img", "b");
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  // A chunk's offset is that of its frame, not its own place within it, so equal offsets mean a
  // shared frame.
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
  // "a" is read from the old frame, half of which is now unused. Its space may not be released on
  // account of "b".
  EXPECT_EQ(ReadData(*reader, "a"), files[0].data);
  EXPECT_EQ(ReadData(*reader, "b"), Text(5000, 54));
}

// A data file's index is checked entry by entry when it is opened: frame
// fields a reader could be led astray by are refused before any use.
class DataFileIndexChecks : public StoreTest {
 protected:
  // A data file of one compressed frame of two chunks and one stored frame,
  // its index and footer laid out by `edit` and sealed with fresh checksums.
  fs::path Write(const std::function<void(std::vector<DataFileIndexEntry>*)>& edit) {
    const std::vector<uint8_t> text = Text(20000, 1), noise = RandomBytes(3000, 2);
    FrameCodec codec;
    std::vector<uint8_t> compressed;
    Codec how = Codec::kStored;
    // EXPECT and not ASSERT: GoogleTest's ASSERT macros return without a value, which a function
    // returning a path does not allow.
    EXPECT_EQ(Hex(codec.Compress(6, text.data(), static_cast<uint32_t>(text.size()), &compressed, &how)), Hex(S_OK));
    EXPECT_EQ(how, Codec::kZstd);
    // Room for the header comes first, so file.size() is at each step the true offset of what is
    // appended next.
    std::vector<uint8_t> file(sizeof(DataFileHeader));
    DataFileHeader header = {};
    std::memcpy(header.magic, kDataFileMagic, 8);
    header.version = kDataFileVersion;
    header.headerSize = sizeof header;
    // The checksum covers the fields before it and not itself, so it is computed after they are
    // filled. The footer below follows the same rule.
    header.checksum = Checksum(&header, offsetof(DataFileHeader, checksum));
    std::memcpy(file.data(), &header, sizeof header);
    std::vector<DataFileIndexEntry> index;
    auto entry = [](const uint8_t* bytes, uint32_t length, uint64_t offset, uint32_t stored, uint32_t frameOffset,
                    uint32_t frameLength, Codec how) {
      DataFileIndexEntry e = {};
      // The hash is of the chunk's own bytes before compression, so it stays the same whichever
      // way the frame is stored.
      const Hash128 h = HashContent(bytes, length);
      std::memcpy(e.hash, h.bytes, sizeof e.hash);
      e.offset = offset;
      e.storedLength = stored;
      e.length = length;
      e.frameOffset = frameOffset;
      e.frameLength = frameLength;
      e.codec = static_cast<uint8_t>(how);
      return e;
    };
    const uint64_t first = file.size();
    file.insert(file.end(), compressed.begin(), compressed.end());
    const uint32_t stored = static_cast<uint32_t>(compressed.size());
    // Both entries carry the same frame offset, stored length and frame length; only their places
    // in the unpacked frame differ. 12000 + 8000 bytes fill its 20000 exactly.
    index.push_back(entry(text.data(), 12000, first, stored, 0, 20000, Codec::kZstd));
    index.push_back(entry(text.data() + 12000, 8000, first, stored, 12000, 20000, Codec::kZstd));
    const uint64_t second = file.size();
    file.insert(file.end(), noise.begin(), noise.end());
    index.push_back(entry(noise.data(), 3000, second, 3000, 0, 3000, Codec::kStored));
    // The edit comes before the checksums are taken. A refusal is then due to the field itself and
    // not to a checksum that no longer matches.
    edit(&index);
    DataFileFooter footer = {};
    std::memcpy(footer.magic, kDataFileIndexMagic, 8);
    // The index starts where the frames end, so this offset also marks the end of the chunk area
    // that entries are checked against.
    footer.indexOffset = file.size();
    footer.count = index.size();
    footer.indexChecksum = Checksum(index.data(), index.size() * sizeof(DataFileIndexEntry));
    footer.checksum = Checksum(&footer, offsetof(DataFileFooter, checksum));
    const auto* p = reinterpret_cast<const uint8_t*>(index.data());
    file.insert(file.end(), p, p + index.size() * sizeof(DataFileIndexEntry));
    p = reinterpret_cast<const uint8_t*>(&footer);
    file.insert(file.end(), p, p + sizeof footer);
    const fs::path path = dir_ / "probe.zpk";
    WriteWholeFile(path, file);
    return path;
  }
};

TEST_F(DataFileIndexChecks, EveryUnsoundFrameFieldIsRefused) {
  using Edit = std::function<void(std::vector<DataFileIndexEntry>*)>;
  struct Case {
    const char* what;
    Edit edit;
  };
  // Values sit just past a limit where there is one: 12001 + 8000 is 20001, one more than the
  // frame's 20000. For the frame past the chunk area both lengths become 3001, so that the rule on
  // equal lengths of a stored frame is still kept and the end is what fails.
  const Case cases[] = {
      {"a codec no reader knows", [](auto* index) { (*index)[0].codec = 9; }},
      {"reserved bytes set", [](auto* index) { (*index)[2].reserved = 1; }},
      {"the last reserved bytes set", [](auto* index) { (*index)[1].reserved2[2] = 1; }},
      {"a chunk past its frame's end", [](auto* index) { (*index)[1].frameOffset = 12001; }},
      {"a frame past the most a frame holds", [](auto* index) {
         // Changed in both entries of the frame, so that they still agree with each other and the
         // size is the one thing wrong.
         for (int i : {0, 1}) (*index)[i].frameLength = (4u << 20) + 1;
       }},
      {"a frame of no stored bytes", [](auto* index) { (*index)[2].storedLength = 0; }},
      {"a stored frame whose lengths differ", [](auto* index) { (*index)[2].frameLength = 3001; }},
      {"a frame inside the header", [](auto* index) { (*index)[0].offset = 8; }},
      {"a frame past the chunk area", [](auto* index) { (*index)[2].storedLength = 3001; (*index)[2].frameLength = 3001; }},
      {"an empty chunk", [](auto* index) { (*index)[1].length = 0; }},
      {"a chunk past the largest", [](auto* index) { (*index)[2].length = (1u << 20) + 1; }},
  };
  std::unique_ptr<DataFileReader> reader = std::make_unique<DataFileReader>();
  // Must pass first: if the layout made by Write were itself refused, every case below would seem
  // to succeed.
  ASSERT_EQ(Hex(reader->Open(WideOf(Write([](auto*) {})), nullptr)), Hex(S_OK)) << "the sound file";
  EXPECT_EQ(reader->index().size(), 3u);
  for (const Case& c : cases) {
    DataFileReader damaged;
    EXPECT_EQ(Hex(damaged.Open(WideOf(Write(c.edit)), nullptr)), Hex(kFileCorrupt)) << c.what;
  }
}

// The bytes of a data file in memory, from a source that checks every chunk
// it serves (or not).
class BytesInMemory : public DataFileBytes {
 public:
  BytesInMemory(std::vector<uint8_t> bytes, bool checksEachChunk)
      : bytes_(std::move(bytes)), checksEachChunk_(checksEachChunk) {}
  HRESULT Size(uint64_t* size) const override {
    *size = bytes_.size();
    return S_OK;
  }
  HRESULT ReadAt(uint64_t offset, void* buffer, size_t size) const override {
    // Compares with what is left after the offset instead of adding offset and size, which could
    // wrap. The first test keeps the subtraction from going below zero.
    if (offset > bytes_.size() || bytes_.size() - offset < size) return kFileCorrupt;
    std::memcpy(buffer, bytes_.data() + offset, size);
    return S_OK;
  }
  // Only reports the flag. ReadAt checks no hash either way, so tests can serve damaged bytes and
  // see what the reader makes of them.
  bool ChecksEachChunk() const override { return checksEachChunk_; }

 private:
  std::vector<uint8_t> bytes_;
  bool checksEachChunk_;
};

// A source that checks every chunk it serves has its header and footer
// checked as any other, and its index left unread: damage there is found
// only by a source that reads it. The chunk area ends where the footer says.
TEST_F(DataFileIndexChecks, AFileCheckedChunkByChunkIsOpenedWithoutItsIndex) {
  const std::vector<uint8_t> sound = ReadWholeFile(Write([](auto*) {}));
  DataFileReader local;
  ASSERT_EQ(Hex(local.Open(std::make_unique<BytesInMemory>(sound, false), nullptr)), Hex(S_OK));
  ASSERT_TRUE(local.indexRead());
  // The id taken from the sound file is passed to the opens below, as a caller that already knows
  // which file it wants would do.
  const DataFileRef id = local.id();
  const size_t footerAt = sound.size() - sizeof(DataFileFooter);
  // Sets a footer field and seals it again, so only the field is wrong.
  auto footerWith = [](std::vector<uint8_t>* file, const std::function<void(DataFileFooter*)>& edit) {
    // Copied out and back, because a footer inside a byte vector need not be aligned for its type.
    DataFileFooter footer;
    std::memcpy(&footer, file->data() + file->size() - sizeof footer, sizeof footer);
    edit(&footer);
    footer.checksum = Checksum(&footer, offsetof(DataFileFooter, checksum));
    std::memcpy(file->data() + file->size() - sizeof footer, &footer, sizeof footer);
  };
  using Edit = std::function<void(std::vector<uint8_t>*)>;
  struct Case {
    const char* what;
    Edit edit;
    bool opensChecked;  // by a source that checks each chunk
  };
  const Case cases[] = {
      {"the sound file", [](auto*) {}, true},
      {"a byte of the index", [&](auto* file) { (*file)[footerAt - 5] ^= 0x40; }, true},
      {"an index entry out of the chunk area, sealed",
       [&](auto* file) {
         (*file)[footerAt - sizeof(DataFileIndexEntry) + 16] ^= 0x7F;  // the last entry's offset
         // Two seals are renewed in order: the index checksum first, since it is a footer field,
         // then the footer's own checksum over it, which footerWith computes after the edit.
         footerWith(file, [&](DataFileFooter* f) {
           f->indexChecksum = Checksum(file->data() + f->indexOffset, f->count * sizeof(DataFileIndexEntry));
         });
       },
       true},
      {"a byte of the header", [](auto* file) { (*file)[9] ^= 0x01; }, false},
      {"a byte of the footer", [&](auto* file) { (*file)[footerAt + 9] ^= 0x01; }, false},
      {"an index that starts past the file", [&](auto* file) { footerWith(file, [&](DataFileFooter* f) {
         f->indexOffset = file->size(); }); }, false},
      {"an index inside the header", [&](auto* file) { footerWith(file, [](DataFileFooter* f) {
         f->indexOffset = 8; }); }, false},
      {"more entries than the index holds", [&](auto* file) { footerWith(file, [](DataFileFooter* f) {
         // The space between indexOffset and the footer holds three entries, so a count of four
         // does not fit.
         f->count += 1; }); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> file = sound;
    c.edit(&file);
    DataFileReader checkedHere;
    // A source that makes no promise has its index read, so every changed file is refused and only
    // the sound one opens.
    EXPECT_EQ(Hex(checkedHere.Open(std::make_unique<BytesInMemory>(file, false), &id)),
              Hex(file == sound ? S_OK : kFileCorrupt));
    DataFileReader checkedByChunk;
    const HRESULT hr = checkedByChunk.Open(std::make_unique<BytesInMemory>(file, true), &id);
    EXPECT_EQ(Hex(hr), Hex(c.opensChecked ? S_OK : kFileCorrupt));
    if (FAILED(hr)) continue;
    EXPECT_FALSE(checkedByChunk.indexRead());
    EXPECT_TRUE(checkedByChunk.index().empty());
    // Taken from the footer, so it is known although no entry was read.
    EXPECT_EQ(checkedByChunk.dataEnd(), local.dataEnd());
    // The id is the one passed in. In the rows with a changed index it could not have come from
    // the index bytes.
    EXPECT_EQ(std::memcmp(checkedByChunk.id().id, id.id, sizeof id.id), 0);
  }
  // Without the id to know it by, its index is read and checked.
  DataFileReader unnamed;
  // The promise to check chunks is not enough by itself: the index is left unread only when an id
  // is given as well.
  ASSERT_EQ(Hex(unnamed.Open(std::make_unique<BytesInMemory>(sound, true), nullptr)), Hex(S_OK));
  EXPECT_TRUE(unnamed.indexRead());
  EXPECT_EQ(unnamed.index().size(), 3u);
}

// A data file of version 1 (before frames) reads as frames of their own,
// stored, and keeps the identity its index bytes give it.
TEST_F(DataFileIndexChecks, AVersion1DataFileReadsAsStoredFrames) {
  const std::vector<uint8_t> a = RandomBytes(5000, 3), b = Text(7000, 4);
  std::vector<uint8_t> file(sizeof(DataFileHeader));
  DataFileHeader header = {};
  std::memcpy(header.magic, kDataFileMagic, 8);
  header.version = kDataFileVersion1;
  header.headerSize = sizeof header;
  header.checksum = Checksum(&header, offsetof(DataFileHeader, checksum));
  std::memcpy(file.data(), &header, sizeof header);
  std::vector<DataFileIndexEntryV1> index;
  for (const auto* bytes : {&a, &b}) {
    DataFileIndexEntryV1 e = {};
    const Hash128 h = HashContent(bytes->data(), bytes->size());
    std::memcpy(e.hash, h.bytes, sizeof e.hash);
    // Taken before the bytes are appended, so it is where this chunk starts.
    e.offset = file.size();
    e.length = static_cast<uint32_t>(bytes->size());
    index.push_back(e);
    file.insert(file.end(), bytes->begin(), bytes->end());
  }
  DataFileFooter footer = {};
  std::memcpy(footer.magic, kDataFileIndexMagic, 8);
  footer.indexOffset = file.size();
  footer.count = index.size();
  footer.indexChecksum = Checksum(index.data(), index.size() * sizeof(DataFileIndexEntryV1));
  footer.checksum = Checksum(&footer, offsetof(DataFileFooter, checksum));
  const auto* p = reinterpret_cast<const uint8_t*>(index.data());
  file.insert(file.end(), p, p + index.size() * sizeof(DataFileIndexEntryV1));
  p = reinterpret_cast<const uint8_t*>(&footer);
  file.insert(file.end(), p, p + sizeof footer);
  WriteWholeFile(dir_ / "old.zpk", file);
  // The identity is the hash of the index as it lies in the file, in version 1 entries. Hashing
  // the converted entries would give another id, and references to old files would no longer
  // match.
  const Hash128 id = HashContent(index.data(), index.size() * sizeof(DataFileIndexEntryV1));
  DataFileRef expected;
  std::memcpy(expected.id, id.bytes, sizeof expected.id);
  DataFileReader reader;
  ASSERT_EQ(Hex(reader.Open(WideOf(dir_ / "old.zpk"), &expected)), Hex(S_OK));
  ASSERT_EQ(reader.index().size(), 2u);
  // Version 1 entries have one length, which must appear as stored, frame and chunk length alike,
  // with frame offset 0 and codec 0. Code for the newer format can then read old files without a
  // special case.
  for (size_t i = 0; i < 2; ++i) {
    const DataFileIndexEntry& e = reader.index()[i];
    EXPECT_EQ(e.offset, index[i].offset);
    EXPECT_EQ(e.storedLength, index[i].length);
    EXPECT_EQ(e.frameLength, index[i].length);
    EXPECT_EQ(e.length, index[i].length);
    EXPECT_EQ(e.frameOffset, 0u);
    EXPECT_EQ(e.codec, 0);
    EXPECT_TRUE(IsWholeChunkFrame(e));
  }
}

}  // namespace
}  // namespace zarnfs_test
