// Damaged and hostile images: every one gives a clear code at open, never a
// crash. Hostile ones carry valid checksums, so only the structure checks can
// stop them. Every table runs on an image of version 3 and on the same image
// laid out as version 2 (without its Linux section).
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "zarnfs/format/format.h"
#include "zarnfs/format/hash.h"
#include "zarnfs/data/data_file.h"
#include "platform/layout/linux_metadata.h"
#include "editable_image.h"
#include "store_fixture.h"

namespace zarnfs_test {
namespace {

using namespace zarnfs;

// Damage to the structure gives this code. kBadFormat is for an image that asks for a version or
// flag the reader does not know. The truncation and flip tests accept either, because one changed
// byte may land in any header field.
constexpr HRESULT kCorrupt = static_cast<HRESULT>(0x80070570u);
// The Win32 bad-format error (11) as an HRESULT.
constexpr HRESULT kBadFormat = static_cast<HRESULT>(0x8007000Bu);

// Reads the file's data, or the named stream when `stream` is not null, in pieces of at most 64
// KiB and drops the bytes; only success and progress matter. The buffer is static and shared by
// all calls, so this must not run on two threads at once.
HRESULT ReadWhole(const ImageReader& reader, uint32_t id, const WideString* stream, uint64_t size) {
  static uint8_t buffer[1 << 16];
  for (uint64_t offset = 0; offset < size;) {
    size_t got = 0;
    const HRESULT hr = stream == nullptr ? reader.ReadData(id, offset, buffer, sizeof buffer, &got)
                                         : reader.ReadStream(id, *stream, offset, buffer, sizeof buffer, &got);
    if (FAILED(hr)) return hr;
    // Success with no bytes before `size` would leave `offset` where it is and loop forever, so it
    // counts as a failure.
    if (got == 0) return E_FAIL;
    offset += got;
  }
  return S_OK;
}

// The stored size and every run of data and hole, as du and a SEEK_DATA /
// SEEK_HOLE walk through the mount ask for them.
HRESULT WalkHoles(const ImageReader& reader, uint32_t id, uint64_t size) {
  uint64_t stored = 0;
  HRESULT hr = reader.GetStoredSize(id, &stored);
  if (FAILED(hr)) return hr;
  // E_FAIL marks a broken promise of the reader. It is neither S_OK nor kCorrupt, so it fails
  // whichever of the two a test expects.
  if (stored > size) return E_FAIL;
  constexpr HRESULT kEnd = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
  // Each round starts at `offset`, finds the next data, then the hole after it, and goes on from
  // that hole. A file of data only takes one round: data at 0, hole at `size`.
  for (uint64_t offset = 0; offset < size;) {
    uint64_t data = 0;
    hr = reader.SeekDataOrHole(id, offset, false, &data);
    // No more data from here on is the normal end of a file whose tail is a hole.
    if (hr == kEnd) break;
    if (FAILED(hr)) return hr;
    // Data may start at `offset` itself but must lie inside the file.
    if (data < offset || data >= size) return E_FAIL;
    if (FAILED(hr = reader.SeekDataOrHole(id, data, true, &offset))) return hr;
    // The hole must lie strictly after the data, or the loop would not move on. It may equal
    // `size`, as the end of the file counts as a hole.
    if (offset <= data || offset > size) return E_FAIL;
  }
  return S_OK;
}

// Uses everything an image holds, as a mount would, and gives the first
// failure. A walk that does not end (a cycle let through) gives E_FAIL.
HRESULT UseEverything(const ImageReader& reader) {
  // A depth-first walk with its own stack, so a deep or cyclic tree cannot exhaust the call stack.
  std::vector<uint32_t> stack{reader.RootId()};
  size_t visits = 0;
  HRESULT hr;
  while (!stack.empty()) {
    // The good image needs eight visits: the root, d, e, a, b, c, t, and b again through e\l. A
    // count past 1000 therefore means a cycle, and the limit turns an endless walk into a failed
    // test.
    if (++visits > 1000) return E_FAIL;
    const uint32_t id = stack.back();
    stack.pop_back();
    EntryInfo info;
    std::vector<uint8_t> bytes;
    if (FAILED(hr = reader.GetEntry(id, &info))) return hr;
    if (FAILED(hr = reader.GetSecurityDescriptor(id, &bytes))) return hr;
    if (FAILED(hr = reader.GetReparseData(id, &bytes))) return hr;
    if (FAILED(hr = reader.GetExtendedAttributes(id, &bytes))) return hr;
    if (FAILED(hr = reader.GetLinuxMetadata(id, &bytes))) return hr;
    std::vector<NamedStreamInfo> streams;
    if (FAILED(hr = reader.ListStreams(id, &streams))) return hr;
    for (const auto& s : streams) {
      // The size comes from the listing, so a listed size that the stream's data cannot fill shows
      // up as a failed read.
      if (FAILED(hr = ReadWhole(reader, id, &s.name, s.size))) return hr;
    }
    if (!info.isDirectory) {
      if (FAILED(hr = ReadWhole(reader, id, nullptr, info.size))) return hr;
      if (FAILED(hr = WalkHoles(reader, id, info.size))) return hr;
      // Files have no children to list, and directories skip the data reads above.
      continue;
    }
    std::vector<DirectoryEntry> entries;
    if (FAILED(hr = reader.ListDirectory(id, &entries))) return hr;
    for (const auto& e : entries) {
      uint32_t found = 0;
      if (FAILED(hr = reader.LookupChild(id, e.name, &found))) return hr;
      // Listing and lookup are separate calls into the reader and must agree on the record behind
      // each name.
      if (found != e.recordId) return E_FAIL;
      stack.push_back(e.recordId);
    }
  }
  return S_OK;
}

// Fixture that builds one good image, derives its version 2 form, and gives each test copies to
// damage. The probe file is written next to the data files, so a changed image still finds its
// data.
class HostileImages : public StoreTest {
 protected:
  // The tree holds one instance of each feature the edits need: a security descriptor on d\a,
  // Linux metadata and a stream on d\b, a hard link, a file of zeros and a compressed file. The
  // tests rely on these names and on their sorted order, so adding an entry can shift what
  // `firstChild + 1` means.
  void SetUp() override {
    StoreTest::SetUp();
    ZarnImageHandle image = nullptr;
    ASSERT_EQ(Create(nullptr, "good", &image), S_OK);
    const auto sd = SecurityDescriptor(3);
    ZarnFileMetadata m = Meta(kArchive);
    m.SecurityDescriptor = const_cast<uint8_t*>(sd.data());
    m.SecurityDescriptorSize = static_cast<uint32_t>(sd.size());
    // More than the 65536 bytes of ReadWhole's buffer, so reading it takes at least two calls. The
    // gap case also edits this file's second extent.
    ASSERT_EQ(Put(image, "d\\a", RandomBytes(70000, 1), m), S_OK);
    ASSERT_EQ(Put(image, "d\\b", RandomBytes(10, 2)), S_OK);
    // The same header and attributes are built again in LinuxMetadataComesBackWhereItWasGiven, so
    // change both together.
    const std::vector<uint8_t> linux = layout::BuildLinuxMetadata(
        layout::LinuxMetadataHeader{0100644, 1000, 100, 0, 0, 0},
        {{"security.capability", {1, 2, 3, 4}}, {"user.note", {'h', 'i'}}});
    ASSERT_EQ(ZarnSetLinuxMetadata(image, W("d\\b").c_str(), linux.data(), static_cast<uint32_t>(linux.size())),
              S_OK);
    ASSERT_EQ(Put(image, "e\\c", std::vector<uint8_t>(200000, 0)), S_OK);
    ASSERT_EQ(PutStream(image, "d\\b:s", RandomBytes(10, 3)), S_OK);
    // Text, whose frame is stored compressed.
    std::vector<uint8_t> text;
    // The lines repeat after 89 of them, that is every 1592 bytes (10 lines of 17 and 79 of 18),
    // which makes the text compress well. The loop stops at the first whole line that reaches
    // 100000 bytes.
    for (int i = 0; text.size() < 100000; ++i) {
      const std::string line = "line " + std::to_string(i % 89) + " of a text\n";
      text.insert(text.end(), line.begin(), line.end());
    }
    ASSERT_EQ(Put(image, "e\\t", text), S_OK);
    // Gives the record of d\b a second name, e\l. The link count cases and the second-name case
    // build on this.
    ASSERT_EQ(ZarnCreateHardLink(image, W("e\\l").c_str(), W("d\\b").c_str()), S_OK);
    ASSERT_EQ(ZarnCommitImage(image), S_OK);
    ZarnCloseImage(image);
    // Read after commit and close, and set before Edit() below, which parses good_.
    good_ = ReadWholeFile(dir_ / "good");
    goods_[kFormatVersion] = good_;
    EditableImage asVersion2 = Edit();
    asVersion2.MakeVersion2();
    goods_[kFormatVersion2] = asVersion2.Bytes();
  }

  // Runs `body` once on the good image of each version: good_ and Edit()
  // are then that image's.
  void ForEachVersion(const std::function<void()>& body) {
    // Version 3 comes last, so after a full run version_ and good_ are back to the values SetUp
    // left.
    for (uint32_t version : {kFormatVersion2, kFormatVersion}) {
      SCOPED_TRACE("version " + std::to_string(version));
      version_ = version;
      good_ = goods_[version];
      body();
      // A failed ASSERT inside `body` returns from the lambda only. Without this check the next
      // version would still run, perhaps on a data file the failed test had left damaged.
      if (HasFatalFailure()) return;
    }
  }
  bool HasLinuxSection() const { return version_ != kFormatVersion2; }

  // Opens without using anything, so a refusal seen here must come from ImageReader::Open itself.
  HRESULT OpenBytes(const std::vector<uint8_t>& bytes) {
    WriteWholeFile(dir_ / "probe", bytes);
    std::unique_ptr<ImageReader> reader;
    const HRESULT hr = ImageReader::Open(Dir(), W("probe"), &reader);
    // Open must set the reader exactly when it succeeds: a reader beside an error, or none beside
    // success, fails the test.
    EXPECT_EQ(reader == nullptr, FAILED(hr));
    return hr;
  }

  // The first failure of opening the image and of using all of it.
  HRESULT OpenAndUse(const std::vector<uint8_t>& bytes) {
    WriteWholeFile(dir_ / "probe", bytes);
    std::unique_ptr<ImageReader> reader;
    const HRESULT hr = ImageReader::Open(Dir(), W("probe"), &reader);
    return FAILED(hr) ? hr : UseEverything(*reader);
  }

  // Parses good_ afresh on each call, so the edits of one case never reach the next.
  EditableImage Edit() const { return EditableImage(dir_ / "zarnfs.data", good_); }

 public:
  // Finds a record by the last part of its path, taking the first entry that matches, so names
  // must be unique across the tree. Call it before renaming or redirecting the entry it looks for.
  // An unknown name is reported as a failure and gives 0, which is the root.
  uint32_t RecordOf(const EditableImage& image, const std::string& name) {
    for (const EntryRef& e : image.entries) {
      WideString n(e.name.length, WCHAR(0));
      // Name lengths count 16-bit units, hence the factor of 2. The heap is plain bytes, so the
      // name is copied out rather than read in place.
      std::memcpy(n.data(), image.blobs.data() + e.name.offset, e.name.length * 2);
      if (n == W(name)) return e.record;
    }
    ADD_FAILURE() << name;
    return 0;
  }

  std::vector<uint8_t> good_;
  uint32_t version_ = kFormatVersion;
  std::map<uint32_t, std::vector<uint8_t>> goods_;
};

// The control for the other tests: if the good image or an unedited pass through the editor
// failed, their refusals would prove nothing.
TEST_F(HostileImages, TheUnchangedImageOpens) {
  ForEachVersion([&] {
    // Compares only the first byte of the field, which is enough for a small version number stored
    // low byte first.
    ASSERT_EQ(good_[offsetof(ImageHeaderV3, version)], version_);
    EXPECT_EQ(Hex(OpenAndUse(good_)), Hex(S_OK));
    EXPECT_EQ(Hex(OpenAndUse(Edit().Bytes())), Hex(S_OK)) << "the editor itself keeps images valid";
  });
}

TEST_F(HostileImages, EveryTruncationIsRefused) {
  ForEachVersion([&] {
    // Tries each length from 0 to 400, then each seventh: 407, 414 and so on. The full length is
    // never reached, as it would rightly open.
    for (size_t length = 0; length < good_.size(); length += (length < 400 ? 1 : 7)) {
      const HRESULT hr = OpenBytes(std::vector<uint8_t>(good_.begin(), good_.begin() + length));
      ASSERT_TRUE(hr == kCorrupt || hr == kBadFormat) << length << " " << Hex(hr);
    }
  });
}

TEST_F(HostileImages, EveryFlippedByteIsRefused) {
  ForEachVersion([&] {
    // Only the image file is changed here; the data files have their own test below. Each byte has
    // its lowest bit turned over, so it is sure to differ.
    for (size_t at = 0; at < good_.size(); ++at) {
      auto bytes = good_;
      bytes[at] ^= 0x01;
      const HRESULT hr = OpenBytes(bytes);
      ASSERT_TRUE(hr == kCorrupt || hr == kBadFormat) << at << " " << Hex(hr);
    }
  });
}

// A metadata block is checked against its hash before any of its bytes is
// used: every flipped byte of every block is refused where it is used.
TEST_F(HostileImages, EveryFlippedByteOfAMetadataBlockIsRefusedOnUse) {
  ForEachVersion([&] {
    const EditableImage image = Edit();
    size_t flips = 0;
    // These blocks lie in data files, outside the image file, so good_ stays as it is and the
    // damage goes into the data file on disk.
    for (const ChunkRef& block : image.table) {
      const fs::path dataFile = image.folder / os::NarrowForDisplay(DataFileName(image.dataFiles[block.dataFile]));
      const auto good = ReadWholeFile(dataFile);
      // Taken before any flip, as the reference for the check on compressed frames.
      const std::vector<uint8_t> original = image.ChunkBytes(block);
      // Every stored byte of the block's frame, compressed or not. A flip
      // the codec does not see (a compressed frame's window size, say) is
      // no damage only if the block still decompresses to its own bytes.
      for (uint64_t at = block.offset; at < block.offset + block.storedLength; ++at) {
        auto bytes = good;
        bytes[at] ^= 0x01;
        WriteWholeFile(dataFile, bytes);
        const HRESULT hr = OpenAndUse(good_);
        // A flip in an uncompressed block (codec 0) gets no such allowance: S_OK there falls
        // through to the check for kCorrupt and fails.
        if (hr == S_OK && block.codec != 0) {
          ASSERT_EQ(image.ChunkBytes(block), original) << "byte " << at << " of " << dataFile;
          continue;
        }
        ASSERT_EQ(Hex(hr), Hex(kCorrupt)) << "byte " << at << " of " << dataFile;
        ++flips;
      }
      // Blocks can share a data file, so it must be whole again before the next block is tried.
      WriteWholeFile(dataFile, good);
    }
    // Guards against a loop that finds few or no bytes to flip and so passes without testing much.
    EXPECT_GT(flips, 500u);
  });
}

TEST_F(HostileImages, StructuralAttacksAreRefused) {
  ForEachVersion([&] {
    struct Case {
      const char* what;
      // The fixture is passed along so that an edit can find records with RecordOf.
      std::function<void(EditableImage&, HostileImages&)> edit;
      bool linux = false;  // an edit of the Linux section, which version 2 has not
      bool frames = false;  // an edit of frame fields, which version 2 has not
    };
    // The chunk of "e\\t", the one compressed frame of the image.
    auto compressed = [](EditableImage& im) -> ChunkRef& {
      // Returns a reference, so that a case can change the chunk in place. The fallback to the
      // first chunk only keeps the code valid after the failure is reported.
      for (ChunkRef& chunk : im.chunks) {
        if (chunk.codec != 0) return chunk;
      }
      ADD_FAILURE() << "no compressed frame";
      return im.chunks[0];
    };
    const std::vector<Case> cases = {
        {"a name Windows cannot hold",
         [](EditableImage& im, HostileImages&) { im.entries[0].name = im.AddName("a:b"); }},
        {"a name with a separator",
         [](EditableImage& im, HostileImages&) { im.entries[0].name = im.AddName("x\\y"); }},
        {"a dot name", [](EditableImage& im, HostileImages&) { im.entries[0].name = im.AddName(".."); }},
        {"two entries of one name in a directory",
         [](EditableImage& im, HostileImages& t) {
           // The children of d become "a" and "A", which are one name when case is ignored.
           const uint32_t d = t.RecordOf(im, "d");
           const RecordRef& dir = im.records[d];
           im.entries[dir.firstChild + 1].name = im.AddName("A");
         }},
        {"names out of order",
         [](EditableImage& im, HostileImages& t) {
           const RecordRef& dir = im.records[t.RecordOf(im, "d")];
           std::swap(im.entries[dir.firstChild], im.entries[dir.firstChild + 1]);
         }},
        {"a directory that contains itself",
         [](EditableImage& im, HostileImages& t) {
           const uint32_t d = t.RecordOf(im, "d");
           im.entries[im.records[d].firstChild].record = d;
         }},
        {"a directory that contains the root",
         [](EditableImage& im, HostileImages& t) {
           im.entries[im.records[t.RecordOf(im, "d")].firstChild].record = 0;
         }},
        {"two directories that contain each other",
         [](EditableImage& im, HostileImages& t) {
           const uint32_t d = t.RecordOf(im, "d"), e = t.RecordOf(im, "e");
           im.entries[im.records[d].firstChild].record = e;
           im.entries[im.records[e].firstChild].record = d;
         }},
        {"a directory with a second name (a hard link to it)",
         [](EditableImage& im, HostileImages& t) {
           // The children of e sort as c, l, t, so `firstChild + 1` is e\l. The link count of b
           // drops to 1 to match its one remaining name; otherwise the image could be refused for
           // that count instead of for the directory's second name.
           const uint32_t d = t.RecordOf(im, "d"), b = t.RecordOf(im, "b");
           im.entries[im.records[t.RecordOf(im, "e")].firstChild + 1].record = d;  // "e\l" names d
           im.records[b].linkCount = 1;
         }},
        {"a record out of range", [](EditableImage& im, HostileImages&) { im.entries[0].record = 999; }},
        {"a link count of none",
         [](EditableImage& im, HostileImages& t) { im.records[t.RecordOf(im, "b")].linkCount = 0; }},
        {"a directory that names another as its parent",
         [](EditableImage& im, HostileImages& t) { im.records[t.RecordOf(im, "d")].parent = t.RecordOf(im, "e"); }},
        {"a directory named by two entries",
         [](EditableImage& im, HostileImages& t) {
           im.entries[im.records[0].firstChild + 1].record = t.RecordOf(im, "d");
         }},
        {"a directory that names the wrong entry",
         [](EditableImage& im, HostileImages& t) { im.records[t.RecordOf(im, "d")].firstExtent += 1; }},
        {"a root with a parent", [](EditableImage& im, HostileImages&) { im.records[0].parent = 1; }},
        {"a size that overflows",
         [](EditableImage& im, HostileImages& t) {
           // The first extent is 2^64 - 6 bytes long, so adding six more bytes in 64 bits wraps to
           // 0. A plain sum compared with the size would go wrong here.
           RecordRef& r = im.records[t.RecordOf(im, "a")];
           r.size = ~0ull;
           im.extents[r.firstExtent].length = ~0ull - 5;
         }},
        {"extents that leave a gap",
         [](EditableImage& im, HostileImages& t) {
           // The second extent now starts one byte late, which leaves one byte of the file that no
           // extent covers.
           im.extents[im.records[t.RecordOf(im, "a")].firstExtent + 1].streamOffset += 1;
         }},
        {"an extent range past the table",
         [](EditableImage& im, HostileImages& t) {
           im.records[t.RecordOf(im, "a")].firstExtent = 0xFFFFFFF0u;
         }},
        {"a chunk past its data file",
         [](EditableImage& im, HostileImages&) { im.chunks[0].offset = 1ull << 40; }},
        {"a chunk offset that wraps",
         [](EditableImage& im, HostileImages&) { im.chunks[0].offset = ~0ull - 2; }},
        {"a name past the heap",
         [](EditableImage& im, HostileImages&) { im.entries[0].name.offset = 0xFFFFFFF0u; }},
        {"a child range past the table",
         [](EditableImage& im, HostileImages&) { im.records[0].childCount = 1000; }},
        {"a file with children",
         [](EditableImage& im, HostileImages& t) { im.records[t.RecordOf(im, "a")].childCount = 1; }},
        {"a root that is a file", [](EditableImage& im, HostileImages&) { im.records[0].attributes = 0x20; }},
        {"a security index out of range",
         [](EditableImage& im, HostileImages& t) { im.records[t.RecordOf(im, "a")].security = 5; }},
        {"a damaged security descriptor",
         [](EditableImage& im, HostileImages&) { im.blobs[im.security[0].offset + 4] = 0xF0; }},
        {"a stream range past the table",
         [](EditableImage& im, HostileImages& t) { im.records[t.RecordOf(im, "a")].streamCount = 5; }},
        {"stream names out of order",
         [](EditableImage& im, HostileImages& t) {
           im.streams[im.records[t.RecordOf(im, "b")].firstStream].name = im.AddName("a:b");
         }},
        {"a chunk in a data file not listed",
         [](EditableImage& im, HostileImages&) { im.chunks[0].dataFile = 7; }},
        {"a data extent longer than its chunk",
         [](EditableImage& im, HostileImages& t) {
           // Both the extent and the file size grow from 10 to 11, so they still agree with each
           // other and only the chunk's length contradicts them.
           RecordRef& r = im.records[t.RecordOf(im, "b")];
           im.extents[r.firstExtent].length += 1;
           r.size += 1;
         }},
        // Found by fuzzing: an empty reference far outside the heap.
        {"an empty EA reference outside the heap",
         [](EditableImage& im, HostileImages& t) {
           // A length of 0 does not excuse the offset: it must still lie within the heap.
           im.records[t.RecordOf(im, "a")].ea = BlobRef{16777216u, 0};
         }},
        {"a Linux reference past the heap",
         [](EditableImage& im, HostileImages& t) { im.linuxRefs[t.RecordOf(im, "b")].offset = 0xFFFFFFF0u; }, true},
        {"an empty Linux reference outside the heap",
         [](EditableImage& im, HostileImages& t) { im.linuxRefs[t.RecordOf(im, "b")] = BlobRef{16777216u, 0}; }, true},
        {"Linux metadata with an attribute more than it holds",
         [](EditableImage& im, HostileImages& t) {
           im.blobs[im.linuxRefs[t.RecordOf(im, "b")].offset + offsetof(layout::LinuxMetadataHeader, attributeCount)]++;
         }, true},
        {"Linux metadata with a value longer than it holds",
         [](EditableImage& im, HostileImages& t) {
           im.blobs[im.linuxRefs[t.RecordOf(im, "b")].offset + sizeof(layout::LinuxMetadataHeader)] = 0x40;
         }, true},
        {"Linux metadata shorter than its header",
         [](EditableImage& im, HostileImages& t) { im.linuxRefs[t.RecordOf(im, "b")].length = 20; }, true},
        {"a Linux attribute name twice",
         [](EditableImage& im, HostileImages& t) {
           // "user.note" after "user.note".
           const std::vector<uint8_t> twice = layout::BuildLinuxMetadata(
               layout::LinuxMetadataHeader{0100644, 1000, 100, 0, 0, 0}, {{"user.note", {1}}, {"user.note", {2}}});
           // The offset is the heap's size before the insert, so the reference must be made first.
           im.linuxRefs[t.RecordOf(im, "b")] =
               BlobRef{static_cast<uint32_t>(im.blobs.size()), static_cast<uint32_t>(twice.size())};
           im.blobs.insert(im.blobs.end(), twice.begin(), twice.end());
         }, true},
        {"a Linux section longer than the records",
         [](EditableImage& im, HostileImages&) { im.linuxRefs.resize(im.records.size() + 1); }, true},
        {"a chunk of a codec no reader knows",
         [](EditableImage& im, HostileImages&) { im.chunks[0].codec = 7; }, false, true},
        {"a chunk that runs past its frame",
         [](EditableImage& im, HostileImages&) {
           // Puts the chunk's end one byte past the frame. With a frame of 100 and a chunk of 30,
           // the offset becomes 71 and the end 101.
           im.chunks[0].frameOffset = im.chunks[0].frameLength - im.chunks[0].length + 1;
         }, false, true},
        {"a frame longer than any frame",
         [](EditableImage& im, HostileImages&) { im.chunks[0].frameLength = (4u << 20) + 1; }, false, true},
        {"a frame of no stored bytes",
         [](EditableImage& im, HostileImages&) { im.chunks[0].storedLength = 0; }, false, true},
        {"a chunk entry's reserved bytes set",
         [](EditableImage& im, HostileImages&) { im.chunks[0].reserved[2] = 1; }, false, true},
        {"a stored frame longer than its stored bytes",
         [](EditableImage& im, HostileImages&) {
           // Codec 0 keeps the bytes as they are, so both lengths must be equal. Setting the codec
           // here makes the case hold whatever the first chunk used.
           im.chunks[0].codec = 0;
           im.chunks[0].frameLength = im.chunks[0].storedLength + 1;
         }, false, true},
        {"a compressed frame that gives fewer bytes than it says",
         [compressed](EditableImage& im, HostileImages&) { compressed(im).frameLength += 1; }, false, true},
        {"compressed bytes taken as stored",
         [compressed](EditableImage& im, HostileImages&) { compressed(im).codec = 0; }, false, true},
        {"a compressed frame read from one byte on",
         [compressed](EditableImage& im, HostileImages&) {
           // Moving the start and shortening by the same byte keeps the frame's end in place. The
           // range stays inside the data file, so the range check cannot be what refuses it.
           compressed(im).offset += 1;
           compressed(im).storedLength -= 1;
         }, false, true},
        {"a reparse buffer shorter than it says",
         [](EditableImage& im, HostileImages& t) {
           // The length field after the four-byte tag says 50 bytes follow, but the buffer ends
           // with its 8-byte header.
           RecordRef& r = im.records[t.RecordOf(im, "a")];
           r.reparse = BlobRef{static_cast<uint32_t>(im.blobs.size()), 8};
           const uint8_t reparse[8] = {0x0C, 0, 0, 0xA0, 50, 0, 0, 0};
           im.blobs.insert(im.blobs.end(), reparse, reparse + 8);
         }},
    };
    for (const Case& c : cases) {
      // Version 3 has both the Linux section and the frame fields, so one test covers both marks.
      if ((c.linux || c.frames) && !HasLinuxSection()) continue;
      EditableImage image = Edit();
      c.edit(image, *this);
      // Exactly kCorrupt is wanted. A cycle stopped by the visit limit gives E_FAIL and so fails
      // the case.
      EXPECT_EQ(Hex(OpenAndUse(image.Bytes())), Hex(kCorrupt)) << c.what;
    }
    // A data file that is not there is missing, not damaged.
    EditableImage image = Edit();
    // One changed bit in the id makes the image ask for a data file that does not exist, which
    // must give the file-not-found code.
    image.dataFiles[0].id[0] ^= 1;
    EXPECT_EQ(Hex(OpenAndUse(image.Bytes())), Hex(static_cast<HRESULT>(0x80070002u))) << "a data file that is not there";
  });
}

// The header and block table are checked whole at open.
TEST_F(HostileImages, BlockTableAttacksAreRefusedAtOpen) {
  ForEachVersion([&] {
    struct Case {
      const char* what;
      std::function<void(EditableImage&)> edit;
      bool frames = false;  // an edit of frame fields, which version 2 has not
    };
    // Each case breaks one rule of the table or header. The wrapping offset, 2^64 - 3, passes 64
    // bits once a length of 3 or more is added, so a check on the sum alone would take it for a
    // small position.
    const std::vector<Case> cases = {
        {"a block past its data file", [](EditableImage& im) { im.table[0].offset = 1ull << 40; }},
        {"a block offset that wraps", [](EditableImage& im) { im.table[0].offset = ~0ull - 2; }},
        {"a block inside the data file's header", [](EditableImage& im) { im.table[0].offset = 4; }},
        {"a block shorter than its section", [](EditableImage& im) { im.table[0].length -= 1; }},
        {"a block in a data file not listed", [](EditableImage& im) { im.table[0].dataFile = 9; }},
        {"a block of a codec no reader knows", [](EditableImage& im) { im.table[0].codec = 2; }, true},
        {"a block frame of nothing", [](EditableImage& im) { im.table[0].frameLength = 0; }, true},
        {"a section with a block too few",
         [](EditableImage& im) { im.header.sections[kSectionBlobs].blockCount -= 1; }},
        {"a section whose blocks are not the next ones",
         [](EditableImage& im) { im.header.sections[kSectionRecords].firstBlock += 1; }},
        {"a section size that is not whole elements",
         [](EditableImage& im) { im.header.sections[kSectionRecords].size -= 1; }},
        {"a data file section that is not empty",
         [](EditableImage& im) { im.header.sections[kSectionDataFiles].count = 1; }},
        {"a root that is not record 0", [](EditableImage& im) { im.header.rootRecord = 1; }},
    };
    for (const Case& c : cases) {
      if (c.frames && version_ == kFormatVersion2) continue;
      EditableImage image = Edit();
      // The order counts: Layout first, then the edit to the table and header, then Seal for the
      // final bytes. A layout after the edit could replace the very fields under test.
      image.Layout();
      c.edit(image);
      EXPECT_EQ(Hex(OpenBytes(image.Seal())), Hex(kCorrupt)) << c.what;
    }
    EditableImage image = Edit();
    image.Layout();
    image.header.flags = 0x80;
    EXPECT_EQ(Hex(OpenBytes(image.Seal())), Hex(kBadFormat)) << "a flag no reader knows";
    // A fresh copy, so that the unknown flag is gone and the version alone must cause the refusal.
    image = Edit();
    image.Layout();
    image.header.version = kFormatVersion + 1;
    EXPECT_EQ(Hex(OpenBytes(image.Seal())), Hex(kBadFormat)) << "a version no reader knows";
  });
}

// The Linux metadata comes back as it was given, and only for its record;
// version 2 has none.
TEST_F(HostileImages, LinuxMetadataComesBackWhereItWasGiven) {
  ForEachVersion([&] {
    WriteWholeFile(dir_ / "probe", good_);
    std::unique_ptr<ImageReader> reader;
    ASSERT_EQ(ImageReader::Open(Dir(), W("probe"), &reader), S_OK);
    const EditableImage image = Edit();
    const std::vector<uint8_t> expected = layout::BuildLinuxMetadata(
        layout::LinuxMetadataHeader{0100644, 1000, 100, 0, 0, 0},
        {{"security.capability", {1, 2, 3, 4}}, {"user.note", {'h', 'i'}}});
    // Goes over all records, not just b, to show that no other record picks up its metadata.
    for (uint32_t id = 0; id < reader->RecordCount(); ++id) {
      std::vector<uint8_t> bytes;
      EntryInfo info;
      ASSERT_EQ(reader->GetLinuxMetadata(id, &bytes), S_OK);
      ASSERT_EQ(reader->GetEntry(id, &info), S_OK);
      // The size given with the entry must match what the separate read returns, including 0 for
      // none.
      EXPECT_EQ(info.linuxMetadataSize, bytes.size());
      EXPECT_EQ(bytes, id == RecordOf(image, "b") && HasLinuxSection() ? expected : std::vector<uint8_t>()) << id;
    }
    // The section ends with the last record that has Linux metadata.
    EXPECT_EQ(image.linuxRefs.size(), HasLinuxSection() ? RecordOf(image, "b") + 1u : 0u);
  });
}

// Names that differ only in case are read only from an image whose header
// says it holds them; a reader refuses flags it does not know.
TEST_F(HostileImages, CaseOnlyNamesNeedTheirFlag) {
  ForEachVersion([&] {
    struct Case {
      const char* what;
      const char* first;
      const char* second;
      uint32_t flags;
      HRESULT expected;
    };
    // Exact order goes by character value, so "B" (0x42) comes before "b" (0x62). The flag allows
    // names that differ in case but does not demand them, and an exact duplicate stays refused.
    const Case cases[] = {
        {"case-only names without the flag", "B", "b", 0, kCorrupt},
        {"case-only names with the flag", "B", "b", kFlagCaseSensitiveNames, S_OK},
        {"case-only names out of exact order", "b", "B", kFlagCaseSensitiveNames, kCorrupt},
        {"one name twice with the flag", "b", "b", kFlagCaseSensitiveNames, kCorrupt},
        {"plain names with the flag", "a", "b", kFlagCaseSensitiveNames, S_OK},
        {"a flag no reader knows", "a", "b", 0x2, kBadFormat},
    };
    for (const Case& c : cases) {
      EditableImage image = Edit();
      // The directory is looked up before its two children, a and b, are renamed in place.
      const RecordRef& dir = image.records[RecordOf(image, "d")];
      image.entries[dir.firstChild].name = image.AddName(c.first);
      image.entries[dir.firstChild + 1].name = image.AddName(c.second);
      image.header.flags = c.flags;
      EXPECT_EQ(Hex(OpenAndUse(image.Bytes())), Hex(c.expected)) << c.what;
    }
    // Checked on an unedited copy, since the loop above changes the flags only in its own copies.
    EXPECT_EQ(Edit().header.flags, 0u) << "an image without such names keeps flags 0";
  });
}

}  // namespace
}  // namespace zarnfs_test
