// Content-defined cuts of a stream: the same cuts however the stream is
// handed over, aligned zero units as zero runs, chunks within their limits,
// and an edit that changes only the chunks around it.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/values.h"
#include "tests/zarnfs/store_fixture.h"
#include "zarnfs/format/errors.h"
#include "zarnfs/format/format.h"
#include "zarnfs/format/hash.h"
#include "zarnfs/write/chunker.h"

namespace zarnfs_test {
namespace {

using zarnfs::ChunkLimits;
using zarnfs::kChunkLimits;
constexpr size_t kUnit = zarnfs::kZeroUnit;

// One piece of the chunker's output. A zero run keeps a value-initialized hash, so two runs of the
// same length compare equal, while data chunks must match in content too.
struct Extent {
  bool zeros;
  uint64_t length;
  zarnfs::Hash128 hash;  // of a data chunk
  bool operator==(const Extent& other) const {
    return zeros == other.zeros && length == other.length && hash == other.hash;
  }
};

// Gives the lengths in a form that can be compared and printed: a 65536-byte chunk followed by
// 1000 zeros is "D65536 Z1000 ", with a space after the last extent as well.
std::string Describe(const std::vector<Extent>& extents) {
  std::string text;
  for (const Extent& e : extents) text += (e.zeros ? "Z" : "D") + std::to_string(e.length) + " ";
  return text;
}

// Keeps what the chunker hands over, and the bytes of the stream it makes
// again from them.
class RecordingSink : public zarnfs::ExtentSink {
 public:
  explicit RecordingSink(bool keepBytes) : keepBytes_(keepBytes) {}
  HRESULT Data(const uint8_t* data, uint32_t size) override {
    EXPECT_GT(size, 0u);
    extents.push_back({false, size, zarnfs::HashContent(data, size)});
    if (keepBytes_) bytes.insert(bytes.end(), data, data + size);
    // The extent is recorded before this check, so the failing one is counted. With failAt 0 the
    // comparison cannot match, since there is at least one extent by now.
    return failAt == extents.size() ? zarnfs::kDiskFull : S_OK;
  }
  HRESULT Zeros(uint64_t length) override {
    EXPECT_GT(length, 0u);
    // Neighbouring zero units have to arrive merged into one run; two runs in a row would make the
    // extents depend on how the zeros were handed over.
    EXPECT_TRUE(extents.empty() || !extents.back().zeros) << "two zero runs in a row";
    extents.push_back({true, length, {}});
    if (keepBytes_) bytes.resize(bytes.size() + length, 0);
    return failAt == extents.size() ? zarnfs::kDiskFull : S_OK;
  }
  std::vector<Extent> extents;
  std::vector<uint8_t> bytes;
  size_t failAt = 0;  // the extent whose hand-over fails (1-based; 0: none)

 private:
  bool keepBytes_;
};

// How a stream is handed to the chunker: the sizes of its pieces.
struct Split {
  const char* what;
  // A plain function pointer, so a lambda given here must not capture anything.
  std::vector<size_t> (*sizes)(size_t total);
};

// For an empty stream this gives one piece of size 0, so Add is called with nothing. The other
// splits give no pieces then, and Finish is the first call the chunker gets.
std::vector<size_t> Whole(size_t total) { return {total}; }
std::vector<size_t> Writes64K(size_t total) {
  std::vector<size_t> sizes;
  for (size_t at = 0; at < total; at += 65536) sizes.push_back(std::min<size_t>(65536, total - at));
  return sizes;
}
// 65536 is not a multiple of 1000, so these pieces straddle the edges of the zero units.
std::vector<size_t> OddWrites(size_t total) {
  std::vector<size_t> sizes;
  for (size_t at = 0; at < total; at += 1000) sizes.push_back(std::min<size_t>(1000, total - at));
  return sizes;
}
std::vector<size_t> RandomPieces(size_t total) {
  // The fixed seed gives the same pieces on each run, so a failure can be repeated.
  std::mt19937 gen(11);
  std::vector<size_t> sizes;
  for (size_t at = 0; at < total;) {
    // The 1 added here keeps a piece from being empty, which would stop the loop from advancing.
    const size_t n = std::min<size_t>(1 + gen() % 300000, total - at);
    sizes.push_back(n);
    at += n;
  }
  return sizes;
}

const Split kSplits[] = {
    {"in one piece", Whole},
    {"in 64 KiB writes", Writes64K},
    {"in writes of 1000 bytes", OddWrites},
    {"in pieces of random sizes", RandomPieces},
};

// Sends the stream through a new chunker in the pieces of `split` and returns the extents. The
// bytes are rebuilt only when `again` is given, which spares the large streams a second copy.
std::vector<Extent> Cut(const std::vector<uint8_t>& stream, const Split& split,
                        const ChunkLimits& limits = kChunkLimits, std::vector<uint8_t>* again = nullptr) {
  RecordingSink sink(again != nullptr);
  zarnfs::Chunker chunker(&sink, limits);
  size_t at = 0;
  for (size_t size : split.sizes(stream.size())) {
    EXPECT_EQ(Hex(chunker.Add(stream.data() + at, size)), Hex(S_OK));
    at += size;
  }
  // The extents are complete only after Finish: until then the chunker may still hold bytes whose
  // cut it has not decided.
  EXPECT_EQ(Hex(chunker.Finish()), Hex(S_OK));
  if (again != nullptr) *again = sink.bytes;
  return sink.extents;
}

// 5 MiB of random data with aligned zero units, zeros that cover no whole
// unit, text and a run of one byte value, ending in a short run of zeros.
std::vector<uint8_t> MixedStream() {
  std::vector<uint8_t> stream = RandomBytes(80 * kUnit, 12);
  auto fill = [&](size_t from, size_t to, uint8_t value) {
    std::fill(stream.begin() + from, stream.begin() + to, value);
  };
  fill(12 * kUnit, 15 * kUnit, 0);                    // three units
  fill(30 * kUnit, 31 * kUnit, 0);                    // one
  // The run starts and ends 5000 bytes into a unit, so units 40 and 43 keep some random bytes and
  // stay data.
  fill(40 * kUnit + 5000, 43 * kUnit + 5000, 0);      // covers units 41 and 42
  fill(50 * kUnit + 100, 51 * kUnit + 50, 0);         // covers none
  fill(55 * kUnit, 62 * kUnit, 'a');                  // one value
  stream.resize(stream.size() + 1000, 0);             // the stream's last, short unit
  return stream;
}

TEST(ChunkerTest, TheCutsDependOnTheBytesAloneNotOnTheirPieces) {
  const std::vector<uint8_t> stream = MixedStream();
  std::vector<uint8_t> again;
  const std::vector<Extent> expected = Cut(stream, kSplits[0], kChunkLimits, &again);
  EXPECT_TRUE(again == stream) << "the extents do not make the stream again";
  for (const Split& split : kSplits) {
    // The lengths are compared first because a mismatch prints them; the next check adds the
    // hashes, which catch chunks of the right size with wrong content.
    EXPECT_EQ(Describe(Cut(stream, split)), Describe(expected)) << split.what;
    EXPECT_TRUE(Cut(stream, split) == expected) << split.what;
  }
  // A byte at a time, over the first 1.5 MiB.
  const std::vector<uint8_t> head(stream.begin(), stream.begin() + 24 * kUnit);
  // The 24 units include the zero run at units 12 to 14, so a run is also found when its bytes
  // arrive one by one.
  const Split bytes = {"a byte at a time", [](size_t total) { return std::vector<size_t>(total, 1); }};
  EXPECT_TRUE(Cut(head, bytes) == Cut(head, kSplits[0]));
}

TEST(ChunkerTest, AlignedZeroUnitsAreZeroRuns) {
  const std::vector<uint8_t> data = RandomBytes(4 * kUnit, 13);
  auto random = [&](size_t size) { return std::vector<uint8_t>(data.begin(), data.begin() + size); };
  auto zeros = [](size_t size) { return std::vector<uint8_t>(size, 0); };
  // The expected lengths follow from 65536-byte units counted from the start of the stream, not of
  // the zeros. With 32 KiB of data, 128 KiB of zeros and 10 bytes, the zeros span 32768 to 163840:
  // unit 0 is half data, unit 1 is all zeros, and the rest, 32768 + 10, is data again, hence
  // "D65536 Z65536 D32778 ". A last unit cut short by the end counts as zeros if all it holds is
  // zero, so 1000 zeros give Z1000, but 999 zeros and a 1 join the data before them as D66536.
  const struct Case {
    const char* what;
    std::vector<uint8_t> stream;
    std::string extents;
  } cases[] = {
      {"nothing", {}, ""},
      {"one zero byte", zeros(1), "Z1 "},
      {"one byte", {7}, "D1 "},
      {"zeros only", zeros(3 * kUnit + 10), "Z196618 "},
      {"data, a zero unit, data", test_support::Concat({random(kUnit), zeros(kUnit), random(72 << 10)}),
       "D65536 Z65536 D73728 "},
      {"zeros that cover no unit stay data",
       test_support::Concat({random(32 << 10), zeros(kUnit), random(32 << 10)}), "D131072 "},
      {"zeros that cover a unit", test_support::Concat({random(32 << 10), zeros(2 * kUnit), random(10)}),
       "D65536 Z65536 D32778 "},
      {"a short data chunk before zeros", test_support::Concat({random(10), zeros(kUnit - 10), zeros(kUnit)}),
       "D65536 Z65536 "},
      {"the last short unit of zeros", test_support::Concat({random(kUnit), zeros(1000)}), "D65536 Z1000 "},
      {"the last short unit with data", test_support::Concat({random(kUnit), zeros(999), {1}}), "D66536 "},
  };
  for (const Case& c : cases) {
    for (const Split& split : kSplits) {
      std::vector<uint8_t> again;
      EXPECT_EQ(Describe(Cut(c.stream, split, kChunkLimits, &again)), c.extents) << c.what << ", " << split.what;
      EXPECT_TRUE(again == c.stream) << c.what << ", " << split.what;
    }
  }
}

TEST(ChunkerTest, ChunksStayWithinTheirLimits) {
  // In the order minimum, average, maximum.
  const ChunkLimits limits[] = {kChunkLimits, {4096, 16384, 65536}, {32 << 10, 128 << 10, 512 << 10},
                                {128 << 10, 512 << 10, 1 << 20}};
  const std::vector<uint8_t> random = RandomBytes(24 << 20, 14);
  // One repeated value offers no varied content to choose cuts from, so here the limits themselves
  // have to hold. It is not 0, which would turn the stream into a zero run.
  const std::vector<uint8_t> oneValue(6 << 20, 'a');
  for (const ChunkLimits& limit : limits) {
    for (const std::vector<uint8_t>* stream : std::initializer_list<const std::vector<uint8_t>*>{&random, &oneValue}) {
      SCOPED_TRACE(std::to_string(limit.minimum) + "/" + std::to_string(limit.average) + "/" +
                   std::to_string(limit.maximum) + (stream == &random ? " random" : " one value"));
      const std::vector<Extent> extents = Cut(*stream, kSplits[1], limit);
      ASSERT_FALSE(extents.empty());
      uint64_t total = 0;
      for (size_t i = 0; i < extents.size(); ++i) {
        EXPECT_FALSE(extents[i].zeros);
        EXPECT_LE(extents[i].length, limit.maximum) << "chunk " << i;
        // The last chunk is whatever the stream has left and may be shorter than the minimum.
        if (i + 1 < extents.size()) {
          EXPECT_GE(extents[i].length, limit.minimum) << "chunk " << i;
        }
        total += extents[i].length;
      }
      // Together with the length checks this shows that no byte was dropped or handed over twice
      // in the count.
      EXPECT_EQ(total, stream->size());
      if (stream == &random) {
        // Normalized chunking keeps chunks near the average.
        const uint64_t mean = total / extents.size();
        // For the limits 4096/16384/65536 the mean must lie between 12288 and 24576.
        EXPECT_GT(mean, limit.average * 3 / 4);
        EXPECT_LT(mean, limit.average * 3 / 2);
      }
    }
  }
}

TEST(ChunkerTest, LimitsMustBeOrdered) {
  // Each refused row departs from an accepted one in a single respect: a minimum of 63 where 64
  // passes, a minimum equal to the average, an average of 200 KiB, which is no power of two, an
  // average equal to the maximum, and a maximum one byte over 1 MiB.
  const struct {
    ChunkLimits limits;
    bool valid;
  } cases[] = {
      {kChunkLimits, true},
      {{64, 128, 256}, true},
      {{63, 128, 256}, false},
      {{64 << 10, 64 << 10, 1 << 20}, false},
      {{64 << 10, 200 << 10, 1 << 20}, false},
      {{64 << 10, 1 << 20, 1 << 20}, false},
      {{64 << 10, 256 << 10, (1 << 20) + 1}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zarnfs::IsValidChunkLimits(c.limits), c.valid)
        << c.limits.minimum << "/" << c.limits.average << "/" << c.limits.maximum;
  }
}

// A large file edited once is stored again only around the edit.
TEST(ChunkerTest, AnEditChangesOnlyTheChunksAroundIt) {
  const std::vector<uint8_t> original = RandomBytes(64 << 20, 15);
  std::set<std::vector<uint8_t>> known;
  // Copied into a vector because the set needs an ordering, which vectors have.
  auto key = [](const zarnfs::Hash128& hash) { return std::vector<uint8_t>(hash.bytes, hash.bytes + 16); };
  const std::vector<Extent> before = Cut(original, kSplits[1]);
  for (const Extent& e : before) known.insert(key(e.hash));

  const size_t middle = (32 << 20) + 12345;
  // An insertion or removal shifts every byte after it, so blocks of a fixed size would all change
  // from there on. Cuts chosen by content have to fall back into step with the original soon after
  // the edit.
  const struct {
    const char* what;
    void (*edit)(std::vector<uint8_t>*, size_t middle);
  } edits[] = {
      {"a byte inserted at the start", [](std::vector<uint8_t>* s, size_t) { s->insert(s->begin(), 0x5A); }},
      {"a byte inserted in the middle",
       [](std::vector<uint8_t>* s, size_t at) { s->insert(s->begin() + static_cast<ptrdiff_t>(at), 0x5A); }},
      {"a byte removed in the middle",
       [](std::vector<uint8_t>* s, size_t at) { s->erase(s->begin() + static_cast<ptrdiff_t>(at)); }},
      {"a byte changed in the middle", [](std::vector<uint8_t>* s, size_t at) { (*s)[at] ^= 0xFF; }},
      {"4 KiB inserted at the start",
       [](std::vector<uint8_t>* s, size_t) { s->insert(s->begin(), 4096, 0x33); }},
  };
  for (const auto& e : edits) {
    std::vector<uint8_t> edited = original;
    e.edit(&edited, middle);
    const std::vector<Extent> after = Cut(edited, kSplits[1]);
    size_t fresh = 0;
    uint64_t freshBytes = 0;
    for (const Extent& extent : after) {
      // A chunk counts as new when its content hash does not occur among the original's chunks,
      // wherever in the stream it now lies.
      if (known.count(key(extent.hash)) == 0) {
        ++fresh;
        freshBytes += extent.length;
      }
    }
    // Two leaves room for the chunk that holds the edit and for a neighbour, in case the cut
    // between them moves. The byte bound below follows from it, as neither may exceed the maximum.
    EXPECT_LE(fresh, 2u) << e.what << ": " << freshBytes << " bytes in new chunks";
    EXPECT_LE(freshBytes, 2u * kChunkLimits.maximum) << e.what;
  }
}

// Where the store cuts is part of its images: a stream cut by another build
// of the store, or on another platform, must be cut at the same places, or
// it would share nothing with them.
TEST(ChunkerTest, TheCutsAreTheStoresOwn) {
  std::mt19937 gen(16);
  std::vector<uint8_t> stream(6 << 20);
  // The C++ standard fixes the output of mt19937 for a given seed, but not that of its
  // distributions, so the bytes are taken straight from the top of each 32-bit value.
  for (uint8_t& byte : stream) byte = static_cast<uint8_t>(gen() >> 24);
  std::string lengths;
  for (const Extent& e : Cut(stream, kSplits[1])) lengths += std::to_string(e.length) + " ";
  // The 22 lengths add up to 6291456, the 6 MiB of the stream; the last, 9058, is the remainder.
  EXPECT_EQ(lengths,
            "443807 285229 364287 271706 277381 288759 316428 304500 329565 273339 99614 228302 339093 "
            "394406 362799 348716 296164 285128 238693 269119 265363 9058 ");
}

TEST(ChunkerTest, TheSinksFailureStopsTheChunker) {
  const std::vector<uint8_t> stream = MixedStream();
  for (size_t failAt : {size_t{1}, size_t{3}, size_t{6}}) {
    RecordingSink sink(false);
    sink.failAt = failAt;
    zarnfs::Chunker chunker(&sink);
    HRESULT hr = S_OK;
    for (size_t at = 0; at < stream.size() && SUCCEEDED(hr); at += 65536) {
      hr = chunker.Add(stream.data() + at, std::min<size_t>(65536, stream.size() - at));
    }
    // A chunk still held back reaches the sink only here, so the failure may come from Finish and
    // not from an Add.
    if (SUCCEEDED(hr)) hr = chunker.Finish();
    EXPECT_EQ(Hex(hr), Hex(zarnfs::kDiskFull)) << failAt;
    // The sink counts the extent it refused, so a larger number would mean that the chunker went
    // on handing over extents within the same call.
    EXPECT_EQ(sink.extents.size(), failAt);
  }
}

}  // namespace
}  // namespace zarnfs_test
