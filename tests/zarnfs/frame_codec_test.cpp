// The store's frame codec: every level gives a frame back as it was, a frame
// that does not shrink is stored as it is, and stored bytes that are not
// exactly one frame of the length asked for are refused without a byte
// written past the caller's buffer.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/values.h"
#include "tests/zarnfs/store_fixture.h"
#include "zarnfs/codec/codec.h"
#include "zarnfs/format/errors.h"

namespace zarnfs_test {
namespace {

using zarnfs::Codec;
using zarnfs::FrameCodec;

// Words in a seeded order: text as compressible as prose.
std::vector<uint8_t> Text(size_t size, uint32_t seed) {
  // The longest word has six bytes, which bounds how far the loop below can overshoot.
  static const char* const kWords[] = {"the ", "image ", "store ", "keeps ", "every ", "chunk ",
                                       "once, ", "named ", "by ", "its ", "hash.\n", "data "};
  std::mt19937 gen(seed);
  std::vector<uint8_t> out;
  while (out.size() < size) {
    // The raw mt19937 output is reduced by hand: the standard fixes that sequence for a seed,
    // while a library distribution may differ between implementations.
    const char* word = kWords[gen() % std::size(kWords)];
    out.insert(out.end(), word, word + std::strlen(word));
  }
  // The last word may run past the size. For size 100, a loop entered at 99 bytes can reach 105,
  // and the tail is cut here.
  out.resize(size);
  return out;
}

// One input with the outcome expected of it: `what` names it in a failure's trace, and `shrinks`
// decides which codec the round-trip test demands.
struct Frame {
  const char* what;
  std::vector<uint8_t> bytes;
  bool shrinks;  // at every zstd level
};

// One byte cannot shrink, since a zstd frame starts with four magic bytes. The mixed frame is 96
// KiB of text and then 96 KiB of noise; the text half saves enough that the whole still shrinks.
std::vector<Frame> Frames() {
  std::vector<uint8_t> mixed = Text(96 << 10, 1);
  const std::vector<uint8_t> noise = RandomBytes(96 << 10, 2);
  mixed.insert(mixed.end(), noise.begin(), noise.end());
  return {
      {"one byte", {0x41}, false},
      {"text", Text(128 << 10, 3), true},
      {"zeros", std::vector<uint8_t>(1 << 20, 0), true},
      {"random", RandomBytes(64 << 10, 4), false},
      {"text then random", mixed, true},
  };
}

// The bytes a frame is stored as.
const std::vector<uint8_t>& StoredBytes(const Frame& frame, const std::vector<uint8_t>& compressed,
                                        Codec codec) {
  // The result refers to one of the two arguments, so both must outlive its use. When a frame is
  // stored as it is, `compressed` is empty and the frame's own bytes stand in.
  return codec == Codec::kZstd ? compressed : frame.bytes;
}

// Decompresses into a buffer with a guard after the frame's bytes, which
// must come back untouched whatever the stored bytes were.
constexpr size_t kGuard = 256;
// Neither zero nor an ASCII byte, so zeros or text written past the frame change the guard.
constexpr uint8_t kGuardByte = 0xA5;

// The codec is told only frameLength, never the guard behind it. The buffer has the full size
// asked for even when that is above the largest frame, so a call that should be refused is still
// given real memory.
HRESULT DecompressGuarded(FrameCodec& codec, Codec how, const std::vector<uint8_t>& stored,
                          uint32_t frameLength, std::vector<uint8_t>* out) {
  // Widened before the guard is added, because a 32-bit sum could wrap for a length near the top
  // of its range.
  std::vector<uint8_t> buffer(static_cast<size_t>(frameLength) + kGuard, kGuardByte);
  const HRESULT hr = codec.Decompress(how, stored.data(), static_cast<uint32_t>(stored.size()),
                                      buffer.data(), frameLength);
  for (size_t i = frameLength; i < buffer.size(); ++i) {
    if (buffer[i] != kGuardByte) {
      // A non-fatal failure: the caller still gets the result code and goes on with its other
      // cases. The first byte is enough, so the loop stops there.
      ADD_FAILURE() << "byte " << i - frameLength << " past the frame written";
      break;
    }
  }
  // Also done after a refusal, when these bytes are just what the call left in the buffer. Callers
  // must look at the result code before the bytes.
  buffer.resize(frameLength);
  *out = std::move(buffer);
  return hr;
}

TEST(FrameCodecTest, EveryLevelGivesTheFrameBack) {
  FrameCodec codec;
  const std::vector<Frame> frames = Frames();
  for (int level = zarnfs::kLevelNone; level <= zarnfs::kMaxLevel; ++level) {
    for (const Frame& frame : frames) {
      SCOPED_TRACE(std::string(frame.what) + " at level " + std::to_string(level));
      // Both outputs start out wrong for a stored frame: Compress has to clear the old bytes and
      // replace kZstd, or the checks below fail.
      std::vector<uint8_t> compressed = {1, 2, 3};
      Codec how = Codec::kZstd;
      const auto size = static_cast<uint32_t>(frame.bytes.size());
      ASSERT_EQ(Hex(codec.Compress(level, frame.bytes.data(), size, &compressed, &how)), Hex(S_OK));
      // Level none stores even the frames that would shrink, and a frame that does not shrink is
      // stored at every level.
      if (level == zarnfs::kLevelNone || !frame.shrinks) {
        EXPECT_EQ(how, Codec::kStored);
        EXPECT_TRUE(compressed.empty());
      } else {
        EXPECT_EQ(how, Codec::kZstd);
        EXPECT_LT(compressed.size(), frame.bytes.size());
      }
      std::vector<uint8_t> back;
      ASSERT_EQ(Hex(DecompressGuarded(codec, how, StoredBytes(frame, compressed, how), size, &back)),
                Hex(S_OK));
      EXPECT_TRUE(back == frame.bytes);
    }
  }
}

TEST(FrameCodecTest, TheLargestFrameGoesBothWays) {
  FrameCodec codec;
  std::vector<uint8_t> frame = Text(zarnfs::kMaxFrameLength, 5);
  std::vector<uint8_t> compressed;
  Codec how = Codec::kStored;
  // The second level gets the output vector and codec value the first one left, so Compress must
  // replace both.
  for (int level : {zarnfs::kLevelFast, zarnfs::kLevelDefault}) {
    ASSERT_EQ(Hex(codec.Compress(level, frame.data(), zarnfs::kMaxFrameLength, &compressed, &how)),
              Hex(S_OK));
    // Fatal, because `compressed` is passed on directly as the stored bytes, without going through
    // StoredBytes.
    ASSERT_EQ(how, Codec::kZstd);
    std::vector<uint8_t> back;
    ASSERT_EQ(Hex(DecompressGuarded(codec, how, compressed, zarnfs::kMaxFrameLength, &back)), Hex(S_OK));
    EXPECT_TRUE(back == frame);
  }
  // One byte more is no frame.
  frame.push_back('x');
  // The vector really holds the extra byte, so the length alone is the reason for the refusal.
  EXPECT_EQ(Hex(codec.Compress(zarnfs::kLevelFast, frame.data(), zarnfs::kMaxFrameLength + 1,
                               &compressed, &how)),
            Hex(zarnfs::kInvalidParameter));
}

TEST(FrameCodecTest, BadLevelsAndSizesAreRefused) {
  FrameCodec codec;
  const std::vector<uint8_t> frame = Text(100, 6);
  std::vector<uint8_t> compressed;
  Codec how = Codec::kStored;
  // The two values just outside the range, one at each end; the frame and its length are good.
  for (int level : {-1, zarnfs::kMaxLevel + 1}) {
    EXPECT_EQ(Hex(codec.Compress(level, frame.data(), 100, &compressed, &how)), Hex(zarnfs::kInvalidParameter))
        << level;
  }
  EXPECT_EQ(Hex(codec.Compress(zarnfs::kLevelFast, frame.data(), 0, &compressed, &how)),
            Hex(zarnfs::kInvalidParameter));
}

// A worker's codec compresses frames of every kind one after the other; its
// bytes must be those of a fresh codec, or an image would depend on which
// worker took which frame.
TEST(FrameCodecTest, AFrameCompressesTheSameWhateverCameBefore) {
  const std::vector<Frame> frames = Frames();
  // The levels jump up and down on purpose, so settings or tables left from a high level would
  // show at a low one, and the other way round.
  const int levels[] = {zarnfs::kLevelBest, 1, zarnfs::kLevelDefault, 12, zarnfs::kLevelFast, 19, 3};
  FrameCodec reused;
  size_t turn = 0;
  for (int level : levels) {
    for (const Frame& frame : frames) {
      SCOPED_TRACE(std::string(frame.what) + " at level " + std::to_string(level));
      const auto size = static_cast<uint32_t>(frame.bytes.size());
      std::vector<uint8_t> fromReused, fromFresh;
      Codec howReused = Codec::kStored, howFresh = Codec::kStored;
      ASSERT_EQ(Hex(reused.Compress(level, frame.bytes.data(), size, &fromReused, &howReused)), Hex(S_OK));
      // Made anew for each frame, so it has no past that could shape its output.
      FrameCodec fresh;
      ASSERT_EQ(Hex(fresh.Compress(level, frame.bytes.data(), size, &fromFresh, &howFresh)), Hex(S_OK));
      // The codec is compared as well as the bytes: for a stored frame both outputs are empty, and
      // equal bytes would prove little.
      EXPECT_EQ(howReused, howFresh);
      EXPECT_TRUE(fromReused == fromFresh);
      ++turn;
    }
  }
  // Seven levels times five frames make 35 turns.
  EXPECT_EQ(turn, std::size(levels) * frames.size());
}

// zstd frames made here as an attacker would make them.
std::vector<uint8_t> ZstdFrame(const std::vector<uint8_t>& content, bool withContentSize) {
  // No level is set, so zstd's default applies. Without the content size flag the header does not
  // state the length, and a reader learns it only by decoding.
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, withContentSize ? 1 : 0);
  // ZSTD_compressBound is the worst case for one pass, so the call cannot fail for lack of room.
  std::vector<uint8_t> out(ZSTD_compressBound(content.size()));
  const size_t size = ZSTD_compress2(context, out.data(), out.size(), content.data(), content.size());
  ZSTD_freeCCtx(context);
  EXPECT_FALSE(ZSTD_isError(size));
  // On failure `size` is an error code, a huge number as a size_t, and must not reach resize.
  out.resize(ZSTD_isError(size) ? 0 : size);
  return out;
}

TEST(FrameCodecTest, StoredBytesThatAreNotExactlyTheFrameAreRefused) {
  FrameCodec codec;
  const std::vector<uint8_t> text = Text(20000, 7);
  const auto length = static_cast<uint32_t>(text.size());
  std::vector<uint8_t> frame;
  Codec how = Codec::kStored;
  ASSERT_EQ(Hex(codec.Compress(zarnfs::kLevelDefault, text.data(), length, &frame, &how)), Hex(S_OK));
  ASSERT_EQ(how, Codec::kZstd);
  // 40,000 bytes, twice the length the cases ask for.
  std::vector<uint8_t> twice = text;
  twice.insert(twice.end(), text.begin(), text.end());
  // A skippable frame: 16 bytes zstd would pass over.
  const std::vector<uint8_t> skippable = test_support::Concat(
      {test_support::U32(0x184D2A50), test_support::U32(8), test_support::U64(0)});

  struct Case {
    const char* what;
    Codec codec;
    std::vector<uint8_t> stored;
    uint32_t frameLength;
  };
  // Needs keep to be at most frame.size(). cut(6) leaves the four magic bytes and two more.
  auto cut = [&](size_t keep) { return std::vector<uint8_t>(frame.begin(), frame.begin() + keep); };
  // Works on a copy, since later cases and the checks after the loop need the frame whole. For the
  // damaged magic, the first byte goes from 0x28 to 0x29.
  auto edit = [&](size_t at, uint8_t value) {
    std::vector<uint8_t> bytes = frame;
    bytes[at] = value;
    return bytes;
  };
  // zstd's own one-call decoder accepts several frames in a row and skips skippable ones, so the
  // codec has to insist on one frame itself. A wrong length stated in the header can be seen
  // before decoding; one left out shows only in the output. The last case agrees with its own
  // length, so only the limit can refuse it.
  const Case cases[] = {
      {"nothing", Codec::kZstd, {}, length},
      {"the frame's header only", Codec::kZstd, cut(6), length},
      {"one byte short", Codec::kZstd, cut(frame.size() - 1), length},
      {"a byte after the frame", Codec::kZstd, test_support::Concat({frame, {0}}), length},
      {"the frame twice", Codec::kZstd, test_support::Concat({frame, frame}), length},
      {"a skippable frame after it", Codec::kZstd, test_support::Concat({frame, skippable}), length},
      {"a skippable frame before it", Codec::kZstd, test_support::Concat({skippable, frame}), length},
      {"a damaged magic", Codec::kZstd, edit(0, frame[0] ^ 0x01), length},
      {"a frame length one short", Codec::kZstd, frame, length - 1},
      {"a frame length one more", Codec::kZstd, frame, length + 1},
      {"a frame length of zero", Codec::kZstd, frame, 0},
      {"a frame past the largest", Codec::kZstd, frame, zarnfs::kMaxFrameLength + 1},
      {"a frame that says it holds twice as much", Codec::kZstd, ZstdFrame(twice, true), length},
      {"a frame that does not say and holds twice as much", Codec::kZstd, ZstdFrame(twice, false), length},
      {"a frame that does not say and holds less", Codec::kZstd, ZstdFrame(std::vector<uint8_t>(text.begin(), text.begin() + 100), false), length},
      {"an unknown codec", static_cast<Codec>(2), frame, length},
      {"stored bytes, one short", Codec::kStored, std::vector<uint8_t>(text.begin(), text.end() - 1), length},
      {"stored bytes, one more", Codec::kStored, test_support::Concat({text, {0}}), length},
      {"stored bytes past the largest frame", Codec::kStored,
       std::vector<uint8_t>(zarnfs::kMaxFrameLength + 1, 0), zarnfs::kMaxFrameLength + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> out;
    // Every case answers with the corrupt-file code, even a zero length or an unknown codec,
    // unlike Compress, which answers bad arguments with kInvalidParameter.
    EXPECT_EQ(Hex(DecompressGuarded(codec, c.codec, c.stored, c.frameLength, &out)), Hex(zarnfs::kFileCorrupt));
  }
  // The same frame, whole, and a frame that does not say its length.
  std::vector<uint8_t> out;
  // One codec ran all the cases, so this also shows that no refusal leaves it unusable.
  EXPECT_EQ(Hex(DecompressGuarded(codec, Codec::kZstd, frame, length, &out)), Hex(S_OK));
  EXPECT_TRUE(out == text);
  // A missing length is no reason to refuse: the decoded size matches here.
  EXPECT_EQ(Hex(DecompressGuarded(codec, Codec::kZstd, ZstdFrame(text, false), length, &out)), Hex(S_OK));
  EXPECT_TRUE(out == text);
}

// zstd's frames carry no checksum here (the store hashes every chunk), so a
// damaged byte may decode to other bytes of the same length; what matters
// is that no damage makes the codec write past the frame or crash, and that
// most of it is refused outright.
TEST(FrameCodecTest, EveryDamagedByteIsRefusedOrStaysInsideTheFrame) {
  FrameCodec codec;
  const std::vector<uint8_t> text = Text(6000, 8);
  const auto length = static_cast<uint32_t>(text.size());
  std::vector<uint8_t> frame;
  Codec how = Codec::kStored;
  ASSERT_EQ(Hex(codec.Compress(zarnfs::kLevelBest, text.data(), length, &frame, &how)), Hex(S_OK));
  ASSERT_EQ(how, Codec::kZstd);
  size_t refused = 0;
  for (size_t at = 0; at < frame.size(); ++at) {
    // The lowest bit, the highest bit and all bits. No mask is zero, so the byte really changes
    // each time.
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      std::vector<uint8_t> damaged = frame;
      damaged[at] ^= flip;
      std::vector<uint8_t> out;
      const HRESULT hr = DecompressGuarded(codec, Codec::kZstd, damaged, length, &out);
      if (hr == zarnfs::kFileCorrupt) {
        ++refused;
      } else {
        // A third result code would mean damage is reported as something else, so the test stops
        // there.
        ASSERT_EQ(Hex(hr), Hex(S_OK)) << "byte " << at;
      }
    }
  }
  // More than one in three must be refused: a frame of 1,000 bytes gives 3,000 damaged ones, of
  // which at least 1,001 have to fail.
  EXPECT_GT(refused, frame.size()) << "of " << 3 * frame.size() << " damaged frames";
  // The codec itself still works after all of that.
  std::vector<uint8_t> out;
  EXPECT_EQ(Hex(DecompressGuarded(codec, Codec::kZstd, frame, length, &out)), Hex(S_OK));
  EXPECT_TRUE(out == text);
}

TEST(FrameCodecTest, KnownCodecs) {
  EXPECT_TRUE(zarnfs::IsKnownCodec(0));
  EXPECT_TRUE(zarnfs::IsKnownCodec(1));
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
  for (int value = 2; value < 256; ++value) EXPECT_FALSE(zarnfs::IsKnownCodec(static_cast<uint8_t>(value)));
}

TEST(FrameCodecTest, LevelsByNameAndNumber) {
  // "022" must be read as decimal 22, not as octal 18.
  const struct {
    const char* text;
    int level;
  } named[] = {
      {"none", zarnfs::kLevelNone}, {"fast", zarnfs::kLevelFast},  {"default", zarnfs::kLevelDefault},
      {"best", zarnfs::kLevelBest}, {"0", 0},                       {"1", 1},
      {"19", 19},                   {"022", 22},
  };
  for (const auto& c : named) {
    // Not a valid level, so a call that reports success without writing its result is caught.
    int level = -1;
    EXPECT_EQ(Hex(zarnfs::LevelFromText(c.text, &level)), Hex(S_OK)) << c.text;
    EXPECT_EQ(level, c.level) << c.text;
    EXPECT_TRUE(zarnfs::IsValidLevel(level));
  }
  // Numbers out of range, signs, a trailing space or letter, the wrong case, a hex prefix, and a
  // number too large for 32 bits, which must not wrap into the range.
  for (const char* text : {"", "23", "-1", "+3", "fast ", "Best", "1x", "99999999999", "0x3"}) {
    // A refusal must leave the caller's level alone; 7 is a value none of these texts could give.
    int level = 7;
    EXPECT_EQ(Hex(zarnfs::LevelFromText(text, &level)), Hex(zarnfs::kInvalidParameter)) << text;
    EXPECT_EQ(level, 7) << text;
  }
  int level = 7;
  EXPECT_EQ(Hex(zarnfs::LevelFromText(nullptr, &level)), Hex(zarnfs::kInvalidParameter));
  // Only the order of the named levels is fixed here, not their numbers.
  EXPECT_LT(zarnfs::kLevelFast, zarnfs::kLevelDefault);
  EXPECT_LT(zarnfs::kLevelDefault, zarnfs::kLevelBest);
}

}  // namespace
}  // namespace zarnfs_test
