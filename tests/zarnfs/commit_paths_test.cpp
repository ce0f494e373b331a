// The two ways an image is committed: a fresh build lays out every section
// from its tree, an extension keeps its base's sections and appends what it
// adds. Given the same calls, a fresh build and an extension of an empty base
// must give images that read the same, entry by entry and field by field:
// sizes, times, attributes, link counts, buffers, streams, data, holes, the
// order of names, the image's flags, and the result of every call.
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "platform/layout/linux_metadata.h"
#include "tests/zarnfs/store_fixture.h"
#include "zarnfs/format/errors.h"
#include "zarnfs/read/image_content.h"

namespace zarnfs_test {
namespace {

using zarnfs::DirectoryEntry;
using zarnfs::EntryInfo;
using zarnfs::ImageReader;
using zarnfs::NamedStreamInfo;

constexpr uint32_t kSparse = 0x200;
constexpr uint32_t kReparsePoint = 0x400;
// A fixed time, since two builds that read the clock would differ in their time fields.
constexpr int64_t kTime = 132600000000000000ll;

// What an entry is made with, besides its data.
struct Look {
  uint32_t attributes = kArchive;
  uint32_t owner = 0;      // the rid of its descriptor's owner; 0: no descriptor
  uint16_t reparse = 0;    // bytes after the reparse header; 0: no reparse data
  std::string ea;          // the value of one EA "USER.X"; empty: none
  int64_t sizeHint = -1;   // the size ZarnCreateFile is told; -1: the data's
  int64_t time = kTime;
};

// One call of a build and the code it must return.
struct Call {
  // Selects the API call that Run makes; File and Directory both give kEntry and differ in the
  // attributes of their look.
  enum Kind { kEntry, kStream, kLink, kLinux } kind = kEntry;
  // The empty path is the root. For kStream the stream's name follows a colon, so ":root" is a
  // stream of the root itself.
  std::string path;
  std::string other;  // a link's existing entry
  Look look;
  std::vector<uint8_t> bytes;  // data; for kLinux the metadata
  HRESULT expected = S_OK;
};

// Swaps the archive bit for the directory bit and keeps the others, so a look made for files can
// be passed as it is and a junction keeps its reparse bit.
Call Directory(const std::string& path, Look look = {}) {
  look.attributes |= kDirectory;
  look.attributes &= ~kArchive;
  return {Call::kEntry, path, "", look, {}};
}
Call File(const std::string& path, std::vector<uint8_t> bytes = {}, Look look = {}) {
  return {Call::kEntry, path, "", look, std::move(bytes)};
}
Call Stream(const std::string& pathAndName, std::vector<uint8_t> bytes = {}) {
  return {Call::kStream, pathAndName, "", {}, std::move(bytes)};
}
Call Link(const std::string& path, const std::string& existing) { return {Call::kLink, path, existing, {}, {}}; }
Call Linux(const std::string& path, uint32_t mode, std::vector<layout::LinuxAttribute> attributes = {}) {
  std::vector<uint8_t> bytes;
  // Mode 0 leaves the buffer empty. The scripts use that on "d\cleared", which first gets 0100600
  // and then an empty buffer.
  if (mode != 0) {
    bytes = layout::BuildLinuxMetadata(layout::LinuxMetadataHeader{mode, 1000, 100, 0, 0, 0}, attributes);
  }
  return {Call::kLinux, path, "", {}, std::move(bytes)};
}
// Marks a call that must be refused with this code. The script goes on afterwards, so the
// comparison also shows whether a refused call left something behind in one of the two builds.
Call Expect(Call call, HRESULT expected) {
  call.expected = expected;
  return call;
}
// The given attributes replace the default ones, so a look for a directory has to name kDirectory
// here or pass through Directory.
Look Owned(uint32_t owner, uint32_t attributes = kArchive) {
  Look look;
  look.attributes = attributes;
  look.owner = owner;
  return look;
}

// `size` random bytes with zeros over [zeroAt, zeroAt + zeros).
std::vector<uint8_t> WithZeros(size_t size, uint32_t seed, size_t zeroAt, size_t zeros) {
  std::vector<uint8_t> bytes = RandomBytes(size, seed);
  // The range must lie within the buffer: zeroAt + zeros may not exceed size. With size 300000,
  // zeroAt 1000 and zeros 200000, bytes 1000 to 200999 become zero.
  std::fill(bytes.begin() + zeroAt, bytes.begin() + zeroAt + zeros, 0);
  return bytes;
}

struct Script {
  const char* what;
  std::vector<Call> calls;
};

// Makes close to 3000 calls with small data, so that it is the number of entries, names,
// descriptors and links that grows and not the content.
std::vector<Call> ManyEntries() {
  std::vector<Call> calls{Directory("wide", Owned(1))};
  for (int i = 0; i < 1500; ++i) {
    const std::string path = "wide\\entry" + std::to_string(i);
    // Sizes run from 0 to 69 bytes, so some files are empty, and every seventh file has another
    // owner than the rest.
    calls.push_back(File(path, RandomBytes(i % 70, i), Owned(i % 7 == 0 ? 2 : 1)));
    // Every third file gets a mode: entry3 is odd and gets 0100755, entry6 is even and gets
    // 0100644.
    if (i % 3 == 0) calls.push_back(Linux(path, 0100644 | (i % 2 ? 0111 : 0)));
  }
  for (int d = 0; d < 300; ++d) {
    // "tree" itself is not created by a call and exists only as the implied parent of these
    // directories.
    const std::string dir = "tree\\d" + std::to_string(d);
    calls.push_back(Directory(dir, Owned(d % 5 + 1)));
    calls.push_back(File(dir + "\\a", RandomBytes(10, d)));
    calls.push_back(File(dir + "\\b"));
    // The targets are wide\entry0, entry4 and so on up to entry296. They must be made before this
    // loop, as a link to a missing entry is refused.
    if (d % 4 == 0) calls.push_back(Link(dir + "\\c", "wide\\entry" + std::to_string(d)));
  }
  return calls;
}

std::vector<Script> Scripts() {
  // Carries a descriptor, reparse data and an extended attribute at once, so a build that mixes up
  // the three buffers of one entry shows it.
  Look both;
  both.attributes = kArchive | kReparsePoint;
  both.owner = 3;
  both.reparse = 40;
  both.ea = "both";
  Look junction;
  junction.attributes = kDirectory | kReparsePoint;
  junction.reparse = 3000;
  Look eaDirectory;
  eaDirectory.attributes = kDirectory;
  eaDirectory.ea = "directory";
  Look rootLook = Owned(9, kDirectory);
  rootLook.ea = "root";
  // The two hints are wrong on purpose: "told-small" announces 10 bytes and writes 200000,
  // "told-large" announces 1 MiB and writes 10. Both builds must treat the difference between hint
  // and data alike.
  Look small;
  small.sizeHint = 10;
  Look large;
  large.sizeHint = 1 << 20;
  Look sparse;
  sparse.attributes = kArchive | kSparse;
  // Given to "b" after "b\c\d" has already implied it. Naming an implied directory once must
  // succeed, and both builds must then show the same times for it.
  Look later;
  later.time = kTime + 5000;
  // The order of the calls is part of each script, because a call is judged by what came before
  // it. "b" can be made as a directory after it was implied, but then not again as a file.
  // "IMPLIED" is a new entry beside "implied", since names are told apart by case. "p" is only
  // implied by "p\q", so setting its Linux metadata is refused. "exact" and "same-as-exact" use
  // the same seed and size, so the second brings no content that the first did not.
  return {
      {"files, directories and implied parents",
       {Directory("a"), File("a\\x", RandomBytes(100, 1)), File("b\\c\\d", RandomBytes(5, 2)), Directory("b", later),
        Directory("b\\c\\e"), File("top"), Expect(File("a\\x"), zarnfs::kFileExists),
        Expect(Directory("top\\below"), zarnfs::kDirectoryInvalid), Expect(File("b"), zarnfs::kFileExists)}},
      {"names that differ only in case",
       {Directory("Case"), File("Case\\Name", {'A'}), File("Case\\name", {'a'}), File("Case\\NAME", {'N'}),
        File("implied\\f"), Directory("IMPLIED"), Expect(File("Case\\Name"), zarnfs::kFileExists)}},
      {"stream names that differ only in case",
       {File("f", {'f'}), Stream("f:S", {'1'}), Stream("f:s", {'2'}),
        Expect(Stream("f:S", {'3'}), zarnfs::kFileExists)}},
      {"named streams everywhere",
       {Stream(":root", RandomBytes(30, 3)), Directory("d"), Stream("d:of-a-directory", RandomBytes(300, 4)),
        File("d\\f", RandomBytes(10, 5)), Stream("d\\f:empty"), Stream("d\\f:big", RandomBytes(70000, 6)),
        Stream("d\\f:huge", WithZeros(2u << 20, 7, 1u << 20, 128u << 10)),
        Expect(Stream("missing:s", {'x'}), zarnfs::kFileNotFound)}},
      {"hard links",
       {File("t", RandomBytes(5000, 8)), Link("a\\second", "t"), Link("third", "t"), Link("a\\Third", "t"),
        Directory("dir"), Expect(Link("to-dir", "dir"), zarnfs::kAccessDenied),
        Expect(Link("to-nothing", "nothing"), zarnfs::kFileNotFound),
        Expect(Link("third", "t"), zarnfs::kFileExists), File("u", {'u'}), Link("dir\\u", "u")}},
      {"the root's own metadata",
       {Directory("", rootLook), Linux("", 0040700, {{"user.root", {'r'}}}), Stream(":s", {'s'}),
        Expect(Directory(""), zarnfs::kFileExists), File("f")}},
      {"descriptors, reparse data and extended attributes",
       {File("one", {'1'}, Owned(1)), File("two", {'2'}, Owned(2)), File("again", {'3'}, Owned(1)),
        File("both", {}, both), Directory("junction", junction), Directory("with-ea", eaDirectory),
        File("with-ea\\f", {'f'}, both)}},
      {"Linux metadata",
       {Directory("d"), Linux("d", 0040755), File("d\\f", {'f'}), Linux("d\\f", 0100644),
        File("d\\g", {'g'}), Linux("d\\g", 0100644), File("d\\h"), Linux("d\\h", 0104755, {{"trusted.x", RandomBytes(9000, 9)}}),
        File("d\\cleared"), Linux("d\\cleared", 0100600), Linux("d\\cleared", 0), File("d\\twice"),
        Linux("d\\twice", 0100600), Linux("d\\twice", 0100640), File("p\\q"),
        Expect(Linux("p", 0040755), zarnfs::kInvalidState)}},
      {"data: zero runs, chunk edges and shared chunks",
       {File("aligned", WithZeros(3u << 20, 10, 1u << 20, 256u << 10)),
        File("unaligned", WithZeros(300000, 11, 1000, 200000)), File("zeros", std::vector<uint8_t>(1u << 20, 0)),
        File("sparse", WithZeros(2u << 20, 12, 0, (2u << 20) - 100000), sparse),
        File("exact", RandomBytes(1u << 20, 13)), File("one-more", RandomBytes((1u << 20) + 1, 14)),
        File("same-as-exact", RandomBytes(1u << 20, 13)), File("told-small", RandomBytes(200000, 15), small),
        File("told-large", RandomBytes(10, 16), large)}},
      {"many entries: every section in several blocks", ManyEntries()},
  };
}

// Replays one list of calls into two images and compares them through readers. Build sends each
// Call through Run, OpenIn reads the result back, and CompareTrees walks both images in step,
// handing each pair of entries to CompareEntry. The comparison carries one record id per image and
// pairs entries by their place in the tree, so it does not rely on both builds numbering records
// alike.
class CommitPaths : public StoreTest {
 protected:
  // Returns the first failure among the API calls that one Call needs, or the result of the last,
  // which Build holds against the expected code.
  static HRESULT Run(ZarnImageHandle image, const Call& call) {
    switch (call.kind) {
      case Call::kEntry:
        return Entry(image, call);
      case Call::kStream: {
        ZarnStreamHandle stream = nullptr;
        HRESULT hr = ZarnCreateAlternateStream(image, W(call.path).c_str(), static_cast<int64_t>(call.bytes.size()),
                                               &stream);
        if (FAILED(hr)) return hr;
        hr = WriteAll(stream, call.bytes);
        // The stream is closed whether or not the write succeeded, and the write's code is what
        // counts: an open stream would make the later commit fail.
        ZarnCloseStream(stream);
        return hr;
      }
      case Call::kLink:
        // The new name comes first, the existing entry second.
        return ZarnCreateHardLink(image, W(call.path).c_str(), W(call.other).c_str());
      case Call::kLinux:
        return ZarnSetLinuxMetadata(image, W(call.path).c_str(), call.bytes.data(),
                                    static_cast<uint32_t>(call.bytes.size()));
    }
    return E_FAIL;
  }

  static HRESULT Entry(ZarnImageHandle image, const Call& call) {
    const Look& look = call.look;
    ZarnFileMetadata meta = Meta(look.attributes, look.time);
    meta.FileSize = look.sizeHint >= 0 ? look.sizeHint : static_cast<int64_t>(call.bytes.size());
    // The metadata holds plain pointers into these three vectors, so they have to stay alive until
    // ZarnCreateFile has returned. Making them temporaries would leave the pointers dangling.
    const std::vector<uint8_t> sd = look.owner != 0 ? SecurityDescriptor(look.owner) : std::vector<uint8_t>();
    const std::vector<uint8_t> reparse = look.reparse != 0 ? ReparseBuffer(look.reparse) : std::vector<uint8_t>();
    const std::vector<uint8_t> ea = look.ea.empty() ? std::vector<uint8_t>() : EaBuffer("USER.X", look.ea);
    // An absent buffer is passed as null with size 0, because data() of an empty vector need not
    // be null. The cast is there only because the field is not const.
    meta.SecurityDescriptor = sd.empty() ? nullptr : const_cast<uint8_t*>(sd.data());
    meta.SecurityDescriptorSize = static_cast<uint32_t>(sd.size());
    meta.ReparseData = reparse.empty() ? nullptr : const_cast<uint8_t*>(reparse.data());
    meta.ReparseDataSize = static_cast<uint32_t>(reparse.size());
    meta.EaBuffer = ea.empty() ? nullptr : const_cast<uint8_t*>(ea.data());
    meta.EaBufferSize = static_cast<uint32_t>(ea.size());
    ZarnStreamHandle stream = nullptr;
    // Directories take the same path: their data is empty, and the handle they get is closed like
    // a file's.
    HRESULT hr = ZarnCreateFile(image, W(call.path).c_str(), &meta, &stream);
    if (FAILED(hr)) return hr;
    hr = WriteAll(stream, call.bytes);
    ZarnCloseStream(stream);
    return hr;
  }

  // Builds `calls` in `folder` as image "image": fresh, or over an image
  // "empty" made there first with no calls at all.
  void Build(const fs::path& folder, bool overEmptyBase, const std::vector<Call>& calls) {
    fs::create_directories(folder);
    const WideString where = WideOf(folder);
    const WideString base = W("empty"), name = W("image");
    ZarnImageHandle image = nullptr;
    // The base has to be committed and closed before the second ZarnCreateImage can name it. It
    // holds no entries from the script, so whatever the extension shows beyond an empty image
    // comes from the calls.
    if (overEmptyBase) {
      // A failed ASSERT leaves only this function, not the test, so a caller that goes on to read
      // the image should look at HasFatalFailure first.
      ASSERT_EQ(Hex(ZarnCreateImage(where.c_str(), nullptr, base.c_str(), &image)), Hex(S_OK));
      ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
      ZarnCloseImage(image);
    }
    ASSERT_EQ(Hex(ZarnCreateImage(where.c_str(), overEmptyBase ? base.c_str() : nullptr, name.c_str(), &image)),
              Hex(S_OK));
    for (const Call& call : calls) {
      // EXPECT and not ASSERT: after a wrong code the remaining calls still run and report theirs.
      EXPECT_EQ(Hex(Run(image, call)), Hex(call.expected)) << call.path;
    }
    // The commit must succeed even when the script contained refused calls.
    EXPECT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
    ZarnCloseImage(image);
  }

  static std::unique_ptr<ImageReader> OpenIn(const fs::path& folder) {
    std::unique_ptr<ImageReader> reader;
    // Does not end the test on failure, so callers check the pointer before they use it.
    EXPECT_EQ(Hex(ImageReader::Open(WideOf(folder), W("image"), &reader)), Hex(S_OK)) << folder;
    return reader;
  }

  static uint32_t ImageFlags(const fs::path& folder) {
    // Loads the image separately through the reader's Impl, whose flags() gives the value the
    // tests compare.
    zarnfs::ImageReader::Impl image;
    EXPECT_EQ(Hex(image.Load(WideOf(folder), W("image"))), Hex(S_OK));
    return image.flags();
  }

  // Reads the unnamed data when `stream` is null and otherwise the named stream.
  static std::vector<uint8_t> ReadAll(const ImageReader& reader, uint32_t id, const WideString* stream) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buffer(1u << 20);
    for (;;) {
      size_t got = 0;
      // The bytes gathered so far are also the next offset, so a short read is continued where it
      // stopped. A 2 MiB stream needs at least two reads of the 1 MiB buffer and a last one that
      // returns nothing.
      const HRESULT hr = stream == nullptr
                             ? reader.ReadData(id, out.size(), buffer.data(), buffer.size(), &got)
                             : reader.ReadStream(id, *stream, out.size(), buffer.data(), buffer.size(), &got);
      EXPECT_EQ(Hex(hr), Hex(S_OK));
      // Success with no bytes marks the end. After a failure the part already read is returned;
      // the EXPECT above has recorded the error by then.
      if (FAILED(hr) || got == 0) return out;
      out.insert(out.end(), buffer.begin(), buffer.begin() + got);
    }
  }

  // Where the unnamed stream's data and holes begin, in turn.
  static std::vector<uint64_t> Holes(const ImageReader& reader, uint32_t id, uint64_t size) {
    std::vector<uint64_t> edges;
    uint64_t at = 0;
    // The search starts with data and then alternates. For "aligned", with zeros from 1 MiB over
    // 256 KiB, the edges begin 0, 1048576, 1310720. Data at offset 0 is found without moving on,
    // but the flip to holes lets the next search advance.
    bool hole = false;
    while (at < size) {
      uint64_t found = 0;
      // A search that fails ends the list without failing the test; if it fails earlier in one
      // image than in the other, the lists differ and the caller reports that.
      if (FAILED(reader.SeekDataOrHole(id, at, hole, &found))) break;
      edges.push_back(found);
      at = found;
      hole = !hole;
    }
    return edges;
  }

  using Buffer = HRESULT (ImageReader::*)(uint32_t, std::vector<uint8_t>*) const;

  // Compares one entry in everything but its name and children, which CompareTrees handles. The
  // basic calls use ASSERT, so a failure there skips the rest of this entry while the walk goes
  // on.
  static void CompareEntry(const ImageReader& a, uint32_t x, const ImageReader& b, uint32_t y,
                           const std::string& path) {
    EntryInfo p, q;
    ASSERT_EQ(Hex(a.GetEntry(x, &p)), Hex(S_OK)) << path;
    ASSERT_EQ(Hex(b.GetEntry(y, &q)), Hex(S_OK)) << path;
    // Pairs each value with its name, so that a mismatch says which field differs. Both lists come
    // from this one lambda and therefore have the same length and order. A new field of EntryInfo
    // is compared only once it is added here.
    const auto fields = [](const EntryInfo& e) {
      return std::vector<std::pair<const char*, int64_t>>{
          {"attributes", e.attributes},
          {"link count", e.linkCount},
          {"directory", e.isDirectory},
          {"size", static_cast<int64_t>(e.size)},
          {"creation time", e.creationTime},
          {"last write time", e.lastWriteTime},
          {"change time", e.changeTime},
          {"last access time", e.lastAccessTime},
          {"descriptor size", e.securityDescriptorSize},
          {"reparse data size", e.reparseDataSize},
          {"EA size", e.eaBufferSize},
          {"reparse tag", e.reparseTag},
          {"streams", e.streamCount},
          {"children", e.childCount},
          {"Linux metadata size", e.linuxMetadataSize}};
    };
    const auto pf = fields(p), qf = fields(q);
    for (size_t i = 0; i < pf.size(); ++i) EXPECT_EQ(pf[i].second, qf[i].second) << path << ": " << pf[i].first;
    // The four getters share one signature, so a member pointer lets one loop body check them all.
    for (const auto& [what, buffer] : {std::pair<const char*, Buffer>{"descriptor", &ImageReader::GetSecurityDescriptor},
                                       {"reparse data", &ImageReader::GetReparseData},
                                       {"extended attributes", &ImageReader::GetExtendedAttributes},
                                       {"Linux metadata", &ImageReader::GetLinuxMetadata}}) {
      std::vector<uint8_t> u, v;
      EXPECT_EQ(Hex((a.*buffer)(x, &u)), Hex(S_OK)) << path;
      EXPECT_EQ(Hex((b.*buffer)(y, &v)), Hex(S_OK)) << path;
      EXPECT_EQ(u, v) << path << ": " << what;
    }
    std::vector<NamedStreamInfo> ps, qs;
    ASSERT_EQ(Hex(a.ListStreams(x, &ps)), Hex(S_OK)) << path;
    ASSERT_EQ(Hex(b.ListStreams(y, &qs)), Hex(S_OK)) << path;
    // Has to be an ASSERT, because the loop below indexes both lists by the length of the first.
    ASSERT_EQ(ps.size(), qs.size()) << path;
    for (size_t i = 0; i < ps.size(); ++i) {
      // Streams are paired by position, so their order must agree as well as their names.
      EXPECT_TRUE(ps[i].name == qs[i].name) << path << ": stream " << i;
      EXPECT_EQ(ps[i].size, qs[i].size) << path << ": stream " << i;
      EXPECT_EQ(ReadAll(a, x, &ps[i].name), ReadAll(b, y, &qs[i].name)) << path << ": stream " << i;
    }
    // What follows reads the unnamed stream, which is compared for files only.
    if (p.isDirectory) return;
    EXPECT_EQ(ReadAll(a, x, nullptr), ReadAll(b, y, nullptr)) << path << ": data";
    uint64_t u = 0, v = 0;
    EXPECT_EQ(Hex(a.GetStoredSize(x, &u)), Hex(S_OK)) << path;
    EXPECT_EQ(Hex(b.GetStoredSize(y, &v)), Hex(S_OK)) << path;
    // Equal content does not imply equal storage: a build that missed a shared chunk or a zero run
    // would read the same but differ here.
    EXPECT_EQ(u, v) << path << ": stored size";
    // A hole and stored zeros read as the same bytes, so the edges are compared on their own.
    EXPECT_EQ(Holes(a, x, p.size), Holes(b, y, q.size)) << path << ": holes";
  }

  // Both trees from the root, with an explicit stack.
  static void CompareTrees(const ImageReader& a, const ImageReader& b) {
    // Each item holds the ids of one entry in both images and its path for messages. The walk ends
    // because links to directories are refused, so the tree has no cycles; a file with several
    // links is compared once under each name.
    std::vector<std::tuple<uint32_t, uint32_t, std::string>> stack{{a.RootId(), b.RootId(), ""}};
    while (!stack.empty()) {
      // Taken by value, since pop_back destroys the item that a reference would point to.
      const auto [x, y, path] = stack.back();
      stack.pop_back();
      CompareEntry(a, x, b, y, path);
      std::vector<DirectoryEntry> pe, qe;
      // An entry that cannot be listed has no children to push. Whether it is a directory was
      // already compared in CompareEntry.
      if (FAILED(a.ListDirectory(x, &pe))) continue;
      ASSERT_EQ(Hex(b.ListDirectory(y, &qe)), Hex(S_OK)) << path;
      ASSERT_EQ(pe.size(), qe.size()) << path;
      for (size_t i = 0; i < pe.size(); ++i) {
        // Names are matched by index, which checks the order of the listing too. It stops at the
        // first difference, as the ids after it would pair unrelated entries.
        ASSERT_TRUE(pe[i].name == qe[i].name) << path << ": entry " << i;
        stack.emplace_back(pe[i].recordId, qe[i].recordId, path + "\\" + os::NarrowForDisplay(pe[i].name));
      }
    }
  }
};

TEST_F(CommitPaths, AFreshBuildAndAnExtensionOfAnEmptyBaseReadTheSame) {
  for (const Script& script : Scripts()) {
    SCOPED_TRACE(script.what);
    const fs::path fresh = dir_ / "fresh", extended = dir_ / "extended";
    // All scripts share the test's one directory, so the folders of the previous script must go
    // before the same image names are created again.
    fs::remove_all(fresh);
    fs::remove_all(extended);
    Build(fresh, false, script.calls);
    Build(extended, true, script.calls);
    // Catches an ASSERT that failed inside Build, which would otherwise leave an image missing for
    // the steps below.
    if (HasFatalFailure()) return;
    const auto a = OpenIn(fresh);
    const auto b = OpenIn(extended);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(ImageFlags(fresh), ImageFlags(extended));
    EXPECT_EQ(a->RecordCount(), b->RecordCount());
    CompareTrees(*a, *b);
    zarnfs::ImageSummary s, t;
    ASSERT_EQ(Hex(a->Summarize(&s)), Hex(S_OK));
    ASSERT_EQ(Hex(b->Summarize(&t)), Hex(S_OK));
    // The base images are left out of the tuples because they are the one part meant to differ:
    // none for the fresh build, exactly "empty" for the extension.
    EXPECT_EQ(std::make_tuple(s.entries, s.records, s.logicalBytes, s.storedBytes, s.zeroBytes),
              std::make_tuple(t.entries, t.records, t.logicalBytes, t.storedBytes, t.zeroBytes));
    EXPECT_TRUE(s.baseImages.empty());
    ASSERT_EQ(t.baseImages.size(), 1u);
    EXPECT_TRUE(t.baseImages[0] == W("empty"));
    EXPECT_EQ(Hex(a->Verify()), Hex(S_OK));
    EXPECT_EQ(Hex(b->Verify()), Hex(S_OK));
  }
}

TEST_F(CommitPaths, TheCaseFlagIsSetByEitherKindOfName) {
  // The flag is what a reader checks before it trusts names to differ in
  // case: both paths set it for entry names and for stream names alike, and
  // leave it off otherwise.
  const std::vector<std::pair<std::vector<Call>, uint32_t>> cases = {
      {{File("a"), File("b")}, 0},
      {{File("a"), File("A")}, zarnfs::kFlagCaseSensitiveNames},
      {{File("a"), Stream("a:s", {'1'}), Stream("a:S", {'2'})}, zarnfs::kFlagCaseSensitiveNames},
  };
  // The whole flags value is compared, so a case also fails if some other flag is set in either
  // image.
  for (const auto& [calls, flags] : cases) {
    const fs::path fresh = dir_ / "fresh", extended = dir_ / "extended";
    fs::remove_all(fresh);
    fs::remove_all(extended);
    Build(fresh, false, calls);
    Build(extended, true, calls);
    // The last call's path names the case in a failure: "b", "A" or "a:S".
    EXPECT_EQ(ImageFlags(fresh), flags) << calls.back().path;
    EXPECT_EQ(ImageFlags(extended), flags) << calls.back().path;
  }
}

TEST_F(CommitPaths, EveryCallAfterTheCommitIsRefused) {
  for (const bool overEmptyBase : {false, true}) {
    SCOPED_TRACE(overEmptyBase ? "extension" : "fresh");
    const fs::path folder = dir_ / (overEmptyBase ? "extended" : "fresh");
    fs::create_directories(folder);
    const WideString where = WideOf(folder);
    const WideString base = W("empty"), name = W("image");
    ZarnImageHandle image = nullptr;
    if (overEmptyBase) {
      ASSERT_EQ(Hex(ZarnCreateImage(where.c_str(), nullptr, base.c_str(), &image)), Hex(S_OK));
      ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
      ZarnCloseImage(image);
    }
    ASSERT_EQ(Hex(ZarnCreateImage(where.c_str(), overEmptyBase ? base.c_str() : nullptr, name.c_str(), &image)),
              Hex(S_OK));
    ASSERT_EQ(Hex(Run(image, File("kept", RandomBytes(3000, 1)))), Hex(S_OK));
    // A stream still open holds the commit back; closed, its data is in.
    ZarnFileMetadata meta = Meta(kArchive);
    // Matches the two bytes of "hi" written below.
    meta.FileSize = 2;
    ZarnStreamHandle open = nullptr;
    ASSERT_EQ(Hex(ZarnCreateFile(image, W("late").c_str(), &meta, &open)), Hex(S_OK));
    ASSERT_EQ(Hex(ZarnWriteStream(open, "hi", 2)), Hex(S_OK));
    // The refused commit must leave the image usable, since the same handle is committed
    // successfully right after the stream is closed.
    EXPECT_EQ(Hex(ZarnCommitImage(image)), Hex(zarnfs::kInvalidState));
    ZarnCloseStream(open);
    ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));

    // Covers every kind of call that Run knows. The stream, the link and the metadata refer to
    // "kept", which exists, so the code they return comes from the commit and not from a missing
    // entry.
    for (const Call& call : {File("after", {'x'}), Directory("after-dir"), Stream("kept:s", {'s'}), Link("again", "kept"),
                             Linux("kept", 0100644)}) {
      EXPECT_EQ(Hex(Run(image, call)), Hex(zarnfs::kInvalidState)) << call.path;
    }
    // A second commit is refused in the same way as the other calls.
    EXPECT_EQ(Hex(ZarnCommitImage(image)), Hex(zarnfs::kInvalidState));
    ZarnCloseImage(image);

    const auto reader = OpenIn(folder);
    ASSERT_TRUE(reader);
    // The same size and seed give the same bytes again, so the content needs no copy kept from the
    // build.
    EXPECT_EQ(ReadData(*reader, "kept"), RandomBytes(3000, 1));
    EXPECT_EQ(ReadData(*reader, "late"), std::vector<uint8_t>({'h', 'i'}));
    EntryInfo root;
    // Record 0 is read as the root.
    ASSERT_EQ(Hex(reader->GetEntry(0, &root)), Hex(S_OK));
    // Only "kept" and "late" may be there: a higher count would mean that one of the refused calls
    // had still added its entry.
    EXPECT_EQ(root.childCount, 2u);
    EXPECT_EQ(Hex(reader->Verify()), Hex(S_OK));
  }
}

}  // namespace
}  // namespace zarnfs_test
