// Damaged and hostile images: every one gives a clear code at open, never a
// crash. Hostile ones carry valid checksums, so only the structure checks can
// stop them.
#include <cstring>
#include <functional>

#include "format.h"
#include "hash.h"
#include "store_fixture.h"

namespace zarnfs_test {
namespace {

using namespace zarnfs;

constexpr HRESULT kCorrupt = static_cast<HRESULT>(0x80070570u);
constexpr HRESULT kBadFormat = static_cast<HRESULT>(0x8007000Bu);

// The sections of an image file, to change and write back with fresh checksums.
struct EditableImage {
  ImageHeader header;
  std::vector<PackRef> packs;
  std::vector<ChunkRef> chunks;
  std::vector<ExtentRef> extents;
  std::vector<StreamRef> streams;
  std::vector<BlobRef> security;
  std::vector<RecordRef> records;
  std::vector<EntryRef> entries;
  std::vector<BlobRef> lineage;
  std::vector<uint8_t> blobs;

  template <typename T>
  void Take(const std::vector<uint8_t>& file, Section s, std::vector<T>* out) {
    const SectionRef& ref = header.sections[s];
    out->resize(ref.count);
    if (ref.size > 0) std::memcpy(out->data(), file.data() + ref.offset, ref.size);
  }
  explicit EditableImage(const std::vector<uint8_t>& file) {
    std::memcpy(&header, file.data(), sizeof header);
    Take(file, kSectionPacks, &packs);
    Take(file, kSectionChunks, &chunks);
    Take(file, kSectionExtents, &extents);
    Take(file, kSectionStreams, &streams);
    Take(file, kSectionSecurity, &security);
    Take(file, kSectionRecords, &records);
    Take(file, kSectionEntries, &entries);
    Take(file, kSectionLineage, &lineage);
    Take(file, kSectionBlobs, &blobs);
  }
  template <typename T>
  void Place(std::vector<uint8_t>* file, const std::vector<T>& items, Section s) {
    while (file->size() % 8 != 0) file->push_back(0);
    SectionRef& ref = header.sections[s];
    ref.offset = file->size();
    ref.size = items.size() * sizeof(T);
    ref.count = items.size();
    const auto* p = reinterpret_cast<const uint8_t*>(items.data());
    file->insert(file->end(), p, p + ref.size);
    ref.checksum = Checksum(p, ref.size);
  }
  std::vector<uint8_t> Bytes() {
    std::vector<uint8_t> file(sizeof header, 0);
    Place(&file, packs, kSectionPacks);
    Place(&file, chunks, kSectionChunks);
    Place(&file, extents, kSectionExtents);
    Place(&file, streams, kSectionStreams);
    Place(&file, security, kSectionSecurity);
    Place(&file, records, kSectionRecords);
    Place(&file, entries, kSectionEntries);
    Place(&file, lineage, kSectionLineage);
    Place(&file, blobs, kSectionBlobs);
    header.fileSize = file.size();
    header.checksum = Checksum(&header, offsetof(ImageHeader, checksum));
    std::memcpy(file.data(), &header, sizeof header);
    return file;
  }
  BlobRef AddName(const std::string& name) {
    const WideString w = W(name);
    BlobRef ref{static_cast<uint32_t>(blobs.size()), static_cast<uint32_t>(w.size())};
    const auto* p = reinterpret_cast<const uint8_t*>(w.data());
    blobs.insert(blobs.end(), p, p + w.size() * 2);
    return ref;
  }
};

class HostileImages : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ZarnImageHandle image = nullptr;
    ASSERT_EQ(Create(nullptr, "good", &image), S_OK);
    const auto sd = SecurityDescriptor(3);
    ZarnFileMetadata m = Meta(kArchive);
    m.SecurityDescriptor = const_cast<uint8_t*>(sd.data());
    m.SecurityDescriptorSize = static_cast<uint32_t>(sd.size());
    ASSERT_EQ(Put(image, "d\\a", RandomBytes(70000, 1), m), S_OK);
    ASSERT_EQ(Put(image, "d\\b", RandomBytes(10, 2)), S_OK);
    ASSERT_EQ(Put(image, "e\\c", std::vector<uint8_t>(200000, 0)), S_OK);
    ASSERT_EQ(PutStream(image, "d\\b:s", RandomBytes(10, 3)), S_OK);
    ASSERT_EQ(ZarnCreateHardLink(image, W("e\\l").c_str(), W("d\\b").c_str()), S_OK);
    ASSERT_EQ(ZarnCommitImage(image), S_OK);
    ZarnCloseImage(image);
    good_ = ReadWholeFile(dir_ / "good");
  }

  HRESULT OpenBytes(const std::vector<uint8_t>& bytes) {
    WriteWholeFile(dir_ / "probe", bytes);
    std::unique_ptr<ImageReader> reader;
    const HRESULT hr = ImageReader::Open(Dir(), W("probe"), &reader);
    EXPECT_EQ(reader == nullptr, FAILED(hr));
    return hr;
  }

 public:
  uint32_t RecordOf(const EditableImage& image, const std::string& name) {
    for (const EntryRef& e : image.entries) {
      WideString n(e.name.length, WCHAR(0));
      std::memcpy(n.data(), image.blobs.data() + e.name.offset, e.name.length * 2);
      if (n == W(name)) return e.record;
    }
    ADD_FAILURE() << name;
    return 0;
  }

  std::vector<uint8_t> good_;
};

TEST_F(HostileImages, TheUnchangedImageOpens) {
  EXPECT_EQ(Hex(OpenBytes(good_)), Hex(S_OK));
  EXPECT_EQ(Hex(OpenBytes(EditableImage(good_).Bytes())), Hex(S_OK)) << "the editor itself keeps images valid";
}

TEST_F(HostileImages, EveryTruncationIsRefused) {
  for (size_t length = 0; length < good_.size(); length += (length < 400 ? 1 : 7)) {
    const HRESULT hr = OpenBytes(std::vector<uint8_t>(good_.begin(), good_.begin() + length));
    ASSERT_TRUE(hr == kCorrupt || hr == kBadFormat) << length << " " << Hex(hr);
  }
}

TEST_F(HostileImages, EveryFlippedByteIsRefused) {
  for (size_t at = 0; at < good_.size(); ++at) {
    auto bytes = good_;
    bytes[at] ^= 0x01;
    const HRESULT hr = OpenBytes(bytes);
    ASSERT_TRUE(hr == kCorrupt || hr == kBadFormat) << at << " " << Hex(hr);
  }
}

TEST_F(HostileImages, StructuralAttacksAreRefused) {
  struct Case {
    const char* what;
    std::function<void(EditableImage&, HostileImages&)> edit;
  };
  const std::vector<Case> cases = {
      {"a name Windows cannot hold",
       [](EditableImage& im, HostileImages&) { im.entries[0].name = im.AddName("a:b"); }},
      {"a name with a separator",
       [](EditableImage& im, HostileImages&) { im.entries[0].name = im.AddName("x\\y"); }},
      {"a dot name", [](EditableImage& im, HostileImages&) { im.entries[0].name = im.AddName(".."); }},
      {"two entries of one name in a directory",
       [](EditableImage& im, HostileImages& t) {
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
         const uint32_t d = t.RecordOf(im, "d"), b = t.RecordOf(im, "b");
         im.entries[im.records[t.RecordOf(im, "e")].firstChild + 1].record = d;  // "e\l" names d
         im.records[b].linkCount = 1;
       }},
      {"a record out of range", [](EditableImage& im, HostileImages&) { im.entries[0].record = 999; }},
      {"a link count that lies",
       [](EditableImage& im, HostileImages& t) { im.records[t.RecordOf(im, "b")].linkCount = 1; }},
      {"a size that overflows",
       [](EditableImage& im, HostileImages& t) {
         RecordRef& r = im.records[t.RecordOf(im, "a")];
         r.size = ~0ull;
         im.extents[r.firstExtent].length = ~0ull - 5;
       }},
      {"extents that leave a gap",
       [](EditableImage& im, HostileImages& t) {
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
      {"a stream shared by two records",
       [](EditableImage& im, HostileImages& t) {
         RecordRef& a = im.records[t.RecordOf(im, "a")];
         a.firstStream = im.records[t.RecordOf(im, "b")].firstStream;
         a.streamCount = 1;
       }},
      // Found by fuzzing: an empty reference far outside the heap.
      {"an empty EA reference outside the heap",
       [](EditableImage& im, HostileImages& t) {
         im.records[t.RecordOf(im, "a")].ea = BlobRef{16777216u, 0};
       }},
      {"a section that overlaps the header",
       [](EditableImage& im, HostileImages&) { im.header.sections[kSectionBlobs].offset = 8; }},
      {"a reparse buffer shorter than it says",
       [](EditableImage& im, HostileImages& t) {
         RecordRef& r = im.records[t.RecordOf(im, "a")];
         r.reparse = BlobRef{static_cast<uint32_t>(im.blobs.size()), 8};
         const uint8_t reparse[8] = {0x0C, 0, 0, 0xA0, 50, 0, 0, 0};
         im.blobs.insert(im.blobs.end(), reparse, reparse + 8);
       }},
  };
  for (const Case& c : cases) {
    EditableImage image(good_);
    c.edit(image, *this);
    std::vector<uint8_t> bytes = image.Bytes();
    if (std::string(c.what) == "a section that overlaps the header") {
      // Re-point after layout, with a fresh header checksum.
      ImageHeader h;
      std::memcpy(&h, bytes.data(), sizeof h);
      h.sections[kSectionBlobs].offset = 8;
      h.checksum = Checksum(&h, offsetof(ImageHeader, checksum));
      std::memcpy(bytes.data(), &h, sizeof h);
    }
    EXPECT_EQ(Hex(OpenBytes(bytes)), Hex(kCorrupt)) << c.what;
  }
  // A data file that is not there is missing, not damaged.
  EditableImage image(good_);
  image.packs[0].id[0] ^= 1;
  EXPECT_EQ(Hex(OpenBytes(image.Bytes())), Hex(static_cast<HRESULT>(0x80070002u))) << "a data file that is not there";
}

// Names that differ only in case are read only from an image whose header
// says it holds them; a reader refuses flags it does not know.
TEST_F(HostileImages, CaseOnlyNamesNeedTheirFlag) {
  struct Case {
    const char* what;
    const char* first;
    const char* second;
    uint32_t flags;
    HRESULT expected;
  };
  const Case cases[] = {
      {"case-only names without the flag", "B", "b", 0, kCorrupt},
      {"case-only names with the flag", "B", "b", kFlagCaseSensitiveNames, S_OK},
      {"case-only names out of exact order", "b", "B", kFlagCaseSensitiveNames, kCorrupt},
      {"one name twice with the flag", "b", "b", kFlagCaseSensitiveNames, kCorrupt},
      {"plain names with the flag", "a", "b", kFlagCaseSensitiveNames, S_OK},
      {"a flag no reader knows", "a", "b", 0x2, kBadFormat},
  };
  for (const Case& c : cases) {
    EditableImage image(good_);
    const RecordRef& dir = image.records[RecordOf(image, "d")];
    image.entries[dir.firstChild].name = image.AddName(c.first);
    image.entries[dir.firstChild + 1].name = image.AddName(c.second);
    image.header.flags = c.flags;
    EXPECT_EQ(Hex(OpenBytes(image.Bytes())), Hex(c.expected)) << c.what;
  }
  EXPECT_EQ(EditableImage(good_).header.flags, 0u) << "an image without such names keeps flags 0";
}

}  // namespace
}  // namespace zarnfs_test
