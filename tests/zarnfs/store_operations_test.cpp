// The operations: what they store, how they refuse, and round trips
// through the reader.
#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/layout/linux_metadata.h"
#include "store_fixture.h"

namespace zarnfs_test {
namespace {

using zarnfs::DirectoryEntry;
using zarnfs::EntryInfo;
using zarnfs::NamedStreamInfo;

// These are Win32 error codes wrapped as HRESULTs: 0x8007 in the high half marks a failure of the
// Win32 facility, and the low half is the error number, so 0x80070002 is error 2, file not found.
// The tests compare exact codes because callers tell a missing file (2) from a missing parent (3),
// and a file that is no image (0x0B) from a damaged one (0x570).
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002u);
constexpr HRESULT kPathNotFound = static_cast<HRESULT>(0x80070003u);
constexpr HRESULT kBadFormat = static_cast<HRESULT>(0x8007000Bu);
constexpr HRESULT kExists = static_cast<HRESULT>(0x80070050u);
constexpr HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT kInvalidName = static_cast<HRESULT>(0x8007007Bu);
constexpr HRESULT kCorrupt = static_cast<HRESULT>(0x80070570u);
constexpr HRESULT kInvalidState = static_cast<HRESULT>(0x8007139Fu);

class StoreOperations : public StoreTest {};

// Builds one image with every kind of content the operations take, commits and closes it, then
// opens it afresh, so whatever is compared below has gone through the file on disk and not through
// state left in the builder.
TEST_F(StoreOperations, RoundTripKeepsEveryFieldAndByte) {
  ZarnImageHandle image = nullptr;
  ASSERT_EQ(Hex(Create(nullptr, "img", &image)), Hex(S_OK));
  const auto sdA = SecurityDescriptor(18);
  const auto ea = EaBuffer("USER.NOTE", "hello");
  const auto reparse = ReparseBuffer(20);
  ZarnFileMetadata root = Meta(kDirectory, 1000);
  root.SecurityDescriptor = const_cast<uint8_t*>(sdA.data());
  root.SecurityDescriptorSize = static_cast<uint32_t>(sdA.size());
  ZarnStreamHandle s = nullptr;
  // An empty path names the root directory. Creating it explicitly gives the root its own times
  // and descriptor; the creation time of 1000 is looked for again after reopening.
  ASSERT_EQ(Hex(ZarnCreateFile(image, W("").c_str(), &root, &s)), Hex(S_OK));
  ZarnCloseStream(s);
  ASSERT_EQ(Hex(PutDir(image, "Docs")), Hex(S_OK));
  // The sizes run from nothing through one byte and exactly 64 KiB to just over 1 MiB and a full 3
  // MiB. The last path uses a forward slash, which must lead to the same directory as the
  // backslashes.
  const std::vector<std::pair<std::string, size_t>> files = {
      {"Docs\\empty.txt", 0}, {"Docs\\one", 1}, {"Docs\\chunk", 65536},
      {"Docs\\mega", (1u << 20) + 5}, {"Docs/big.bin", 3u << 20}};
  // The seed sets both a file's bytes and its times, so a mix-up between two files shows in
  // either. The metadata is built before seed++ runs: the first file gets creation time 2001 and
  // the bytes of seed 1.
  uint32_t seed = 1;
  for (const auto& [path, size] : files) {
    ZarnFileMetadata m = Meta(kArchive, 2000 + seed);
    m.SecurityDescriptor = const_cast<uint8_t*>(sdA.data());
    m.SecurityDescriptorSize = static_cast<uint32_t>(sdA.size());
    m.FileSize = static_cast<int64_t>(size);
    ASSERT_EQ(Hex(Put(image, path, RandomBytes(size, seed++), m)), Hex(S_OK)) << path;
  }
  // 0x420 is the archive bit 0x20 together with 0x400, the Windows attribute that marks a reparse
  // point.
  ZarnFileMetadata link = Meta(0x420);
  link.ReparseData = const_cast<uint8_t*>(reparse.data());
  link.ReparseDataSize = static_cast<uint32_t>(reparse.size());
  link.EaBuffer = const_cast<uint8_t*>(ea.data());
  link.EaBufferSize = static_cast<uint32_t>(ea.size());
  ASSERT_EQ(Hex(Put(image, "Docs\\link", {}, link)), Hex(S_OK));
  // The stream Zone.Identifier is created before empty, the reverse of the order in which the
  // listing is expected to return them.
  ASSERT_EQ(Hex(PutStream(image, "Docs\\one:Zone.Identifier", RandomBytes(300, 77))), Hex(S_OK));
  ASSERT_EQ(Hex(PutStream(image, "Docs\\one:empty", {})), Hex(S_OK));
  // Nothing stands before the colon, so this stream belongs to the root directory.
  ASSERT_EQ(Hex(PutStream(image, ":rootstream", RandomBytes(10, 78))), Hex(S_OK));
  // The new name comes first and the existing file second. Swapping them would ask for a link to a
  // name that does not exist yet.
  ASSERT_EQ(Hex(ZarnCreateHardLink(image, W("other name").c_str(), W("Docs\\mega").c_str())), Hex(S_OK));
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  ZarnCloseImage(image);

  auto reader = Open("img");
  ASSERT_TRUE(reader);
  EXPECT_EQ(Hex(reader->Verify()), Hex(S_OK));
  // Restarting the seed replays the sequence used for writing, so the list must be walked in the
  // same order and the seed raised once per file, at the end of the body.
  seed = 1;
  for (const auto& [path, size] : files) {
    EXPECT_EQ(ReadData(*reader, path), RandomBytes(size, seed)) << path;
    uint32_t id = 0;
    ASSERT_EQ(Hex(reader->Lookup(W(path), &id)), Hex(S_OK));
    EntryInfo info;
    ASSERT_EQ(Hex(reader->GetEntry(id, &info)), Hex(S_OK));
    EXPECT_EQ(info.size, size);
    EXPECT_EQ(info.attributes, kArchive);
    // Meta spreads the four times one unit apart from the value it is given, so two time fields
    // swapped in the format or the reader would fail here. For the first file they are 2001, 2002,
    // 2003 and 2004.
    EXPECT_EQ(info.creationTime, 2000 + seed);
    EXPECT_EQ(info.lastWriteTime, 2001 + seed);
    EXPECT_EQ(info.changeTime, 2002 + seed);
    EXPECT_EQ(info.lastAccessTime, 2003 + seed);
    std::vector<uint8_t> sd;
    reader->GetSecurityDescriptor(id, &sd);
    EXPECT_EQ(sd, sdA);
    ++seed;
  }
  EntryInfo rootInfo;
  reader->GetEntry(reader->RootId(), &rootInfo);
  EXPECT_TRUE(rootInfo.isDirectory);
  EXPECT_EQ(rootInfo.creationTime, 1000);
  EXPECT_EQ(ReadData(*reader, "", "rootstream"), RandomBytes(10, 78));

  uint32_t id = 0;
  ASSERT_EQ(Hex(reader->Lookup(W("Docs\\link"), &id)), Hex(S_OK));
  std::vector<uint8_t> bytes;
  reader->GetReparseData(id, &bytes);
  EXPECT_EQ(bytes, reparse);
  reader->GetExtendedAttributes(id, &bytes);
  EXPECT_EQ(bytes, ea);
  EntryInfo linkInfo;
  reader->GetEntry(id, &linkInfo);
  // The expected tag is the one Windows uses for symbolic links; the reader reports it beside the
  // raw reparse bytes checked above.
  EXPECT_EQ(linkInfo.reparseTag, 0xA000000Cu);

  ASSERT_EQ(Hex(reader->Lookup(W("Docs\\one"), &id)), Hex(S_OK));
  std::vector<NamedStreamInfo> streams;
  reader->ListStreams(id, &streams);
  ASSERT_EQ(streams.size(), 2u);
  // Streams are listed by upper-cased name: EMPTY sorts before ZONE.IDENTIFIER. By exact units the
  // order would be reversed, since 'Z' (0x5A) is less than 'e' (0x65).
  EXPECT_EQ(streams[0].name, W("empty"));
  EXPECT_EQ(streams[0].size, 0u);
  EXPECT_EQ(streams[1].name, W("Zone.Identifier"));
  // The stream is asked for in lower case, so stream names, like paths, are found without regard
  // to case when one name matches.
  EXPECT_EQ(ReadData(*reader, "Docs\\one", "zone.identifier"), RandomBytes(300, 77));

  uint32_t a = 0, b = 0;
  reader->Lookup(W("Docs\\mega"), &a);
  reader->Lookup(W("OTHER NAME"), &b);
  // Equal ids mean that both names lead to one record, which is why the link count of 2 can be
  // read through either of them.
  EXPECT_EQ(a, b);
  EntryInfo mega;
  reader->GetEntry(a, &mega);
  EXPECT_EQ(mega.linkCount, 2u);

  std::vector<DirectoryEntry> entries;
  ASSERT_EQ(Hex(reader->Lookup(W("docs"), &id)), Hex(S_OK));
  reader->ListDirectory(id, &entries);
  std::vector<WideString> names;
  for (const auto& e : entries) names.push_back(e.name);
  // Names come back sorted, not in order of creation. Named streams are not directory entries, and
  // the hard link "other name" sits in the root, so six names remain.
  EXPECT_EQ(names, (std::vector<WideString>{W("big.bin"), W("chunk"), W("empty.txt"), W("link"),
                                            W("mega"), W("one")}));
}

// Reads of one file at offsets chosen around its inner boundaries and its end, each compared with
// the bytes that were written.
TEST_F(StoreOperations, ReadsAtAnyOffset) {
  ZarnImageHandle image = nullptr;
  ASSERT_EQ(Hex(Create(nullptr, "img", &image)), Hex(S_OK));
  std::vector<uint8_t> data = RandomBytes(3u << 20, 5);
  std::fill(data.begin() + 1000000, data.begin() + 1500000, 0);  // a zero run inside
  ASSERT_EQ(Hex(Put(image, "f", data)), Hex(S_OK));
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  ZarnCloseImage(image);
  auto reader = Open("img");
  ASSERT_TRUE(reader);
  uint32_t id = 0;
  reader->Lookup(W("f"), &id);
  // {65535, 2} straddles 64 KiB. {999990, 20} takes ten random bytes and ten zeros. {1048570, 10}
  // crosses 1 MiB after six bytes, inside the zero run. {1400000, 300000} starts in the run and
  // leaves it at 1500000. The next three touch the end of the data, and the last reads the whole
  // file in one call.
  const std::vector<std::pair<uint64_t, size_t>> reads = {
      {0, 1}, {65535, 2}, {999990, 20}, {1048570, 10}, {1400000, 300000}, {data.size() - 3, 10},
      {data.size(), 5}, {data.size() + 100, 5}, {0, data.size()}};
  for (const auto& [offset, length] : reads) {
    std::vector<uint8_t> buffer(length);
    size_t got = 0;
    // Reading at or past the end is not an error: the call returns S_OK and reports through got
    // how much there was.
    ASSERT_EQ(Hex(reader->ReadData(id, offset, buffer.data(), length, &got)), Hex(S_OK));
    // The offset is compared with the size first because the subtraction is unsigned and would
    // wrap for an offset past the end. Three bytes before the end, a request for 10 expects 3.
    const size_t expected = offset >= data.size() ? 0 : std::min<size_t>(length, data.size() - offset);
    ASSERT_EQ(got, expected) << offset;
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, data.begin() + offset)) << offset;
  }
}

// Goes through the ways a build can be refused before it starts, and checks at the end that none
// of them left a file under the requested name.
TEST_F(StoreOperations, CreateImageRefusesMissingAndBadBases) {
  // The handle starts as a non-null dummy, so finding nullptr afterwards proves that the failing
  // call cleared it.
  ZarnImageHandle image = reinterpret_cast<ZarnImageHandle>(1);
  EXPECT_EQ(Hex(Create("missing", "new", &image)), Hex(kNotFound));
  EXPECT_EQ(image, nullptr);
  // Random bytes and a three-byte file both count as "not an image". The short one also checks
  // that a base smaller than any header is refused in the same way.
  WriteWholeFile(dir_ / "notimage", RandomBytes(5000, 3));
  EXPECT_EQ(Hex(Create("notimage", "new", &image)), Hex(kBadFormat));
  WriteWholeFile(dir_ / "tiny", {1, 2, 3});
  EXPECT_EQ(Hex(Create("tiny", "new", &image)), Hex(kBadFormat));
  ASSERT_EQ(Hex(Create(nullptr, "good", &image)), Hex(S_OK));
  ASSERT_EQ(Hex(Put(image, "a", {1, 2, 3})), Hex(S_OK));
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  ZarnCloseImage(image);
  auto bytes = ReadWholeFile(dir_ / "good");
  // One flipped bit near the end leaves the start of the file intact, so it is still recognised as
  // an image and must be reported as corrupt, not as a bad format.
  bytes[bytes.size() - 3] ^= 0x40;
  WriteWholeFile(dir_ / "damaged", bytes);
  EXPECT_EQ(Hex(Create("damaged", "new", &image)), Hex(kCorrupt));
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(Hex(Create(nullptr, "bad:name", &image)), Hex(kInvalidName));
  // The case differs from the folder's real name, zarnfs.data, so the comparison has to ignore
  // case. On a volume that ignores case the image and the folder would collide.
  EXPECT_EQ(Hex(Create(nullptr, "ZarnFS.Data", &image)), Hex(kInvalidName)) << "the data folder's name";
  EXPECT_EQ(Hex(Create(nullptr, "x.zarn-tmp-1", &image)), Hex(kInvalidName)) << "gc would take it for a temporary";
  const WideString missingDir = Dir() + W("/nowhere");
  // A missing store directory gives "path not found", whereas a missing base inside an existing
  // directory gave "file not found" above.
  EXPECT_EQ(Hex(ZarnCreateImage(missingDir.c_str(), nullptr, W("x").c_str(), &image)), Hex(kPathNotFound));
  EXPECT_EQ(Hex(ZarnCreateImage(Dir().c_str(), nullptr, W("x").c_str(), nullptr)), Hex(kInvalidArg));
  EXPECT_FALSE(fs::exists(dir_ / "new"));
}

// A folder whose data the build could not write fails at the start, before
// any entry is written, rather than at the first chunk of some file.
TEST_F(StoreOperations, CreateImageRefusesAFolderItsDataCannotGoInto) {
  WriteWholeFile(dir_ / "zarnfs.data", {1});
  ZarnImageHandle image = reinterpret_cast<ZarnImageHandle>(1);
  // The code is the system's for a path through a file (ENOTDIR on Linux).
  EXPECT_TRUE(FAILED(Create(nullptr, "img", &image))) << "zarnfs.data is a file";
  EXPECT_EQ(image, nullptr);
  fs::remove(dir_ / "zarnfs.data");
  ASSERT_EQ(Hex(Create(nullptr, "img", &image)), Hex(S_OK));
  EXPECT_TRUE(fs::is_directory(dir_ / "zarnfs.data"));
  // While the image is written, only the lock on its name is there.
  EXPECT_EQ(DataFileCount(), 0u) << "the folder's check leaves nothing behind";
  ZarnCloseImage(image);
}

TEST_F(StoreOperations, RefusesNamesWindowsCannotHold) {
  ZarnImageHandle image = nullptr;
  ASSERT_EQ(Hex(Create(nullptr, "img", &image)), Hex(S_OK));
  // The list covers reserved characters, the dot names, empty components (a doubled, leading or
  // trailing backslash), a control character and a component of 256 units. "dir\.." shows that the
  // check applies to later components as well as the first.
  const std::vector<std::string> bad = {"a<b", "a>b", "a:b", "a\"b", "a|b", "a?b", "a*b", ".", "..",
                                        "dir\\..", "a\\\\b", "\\lead", "trail\\", std::string("a\x01", 2),
                                        std::string(256, 'n')};
  for (const std::string& name : bad) {
    EXPECT_EQ(Hex(Put(image, name, {1})), Hex(kInvalidName)) << name;
  }
  // 255 units is the longest component accepted, one less than the name refused in the list.
  EXPECT_EQ(Hex(Put(image, std::string(255, 'n'), {1})), Hex(S_OK));
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  ZarnCloseImage(image);
  auto reader = Open("img");
  ASSERT_TRUE(reader);
  EntryInfo root;
  reader->GetEntry(0, &root);
  // The one child is the 255-unit name. A count above 1 would mean that a refused path such as
  // "dir\.." had already created its parent.
  EXPECT_EQ(root.childCount, 1u);
}

// Each case damages one buffer of an otherwise acceptable record. The file must be refused with
// the code for that kind of buffer, and the image must stay as empty as it was.
TEST_F(StoreOperations, RefusesMalformedRecordsAndChangesNothing) {
  ZarnImageHandle image = nullptr;
  ASSERT_EQ(Hex(Create(nullptr, "img", &image)), Hex(S_OK));
  auto sd = SecurityDescriptor(1);
  auto notSelfRelative = sd;
  // Byte 3 is the high half of the descriptor's control field, which holds the self-relative flag
  // 0x8000. Clearing it declares a descriptor made of pointers, which cannot be stored as bytes.
  notSelfRelative[3] = 0;
  auto ownerOutside = sd;
  // Bytes 4 to 7 hold the offset of the owner SID, low byte first; the new value points beyond the
  // end of the buffer.
  ownerOutside[4] = 200;
  auto daclTooLong = sd;
  daclTooLong[34] = 100;
  auto ea = EaBuffer("A", "value");
  auto eaNextOutside = ea;
  // An extended attribute entry begins with the offset of the next entry. 64 leads past the end of
  // this single-entry buffer.
  eaNextOutside[0] = 64;
  auto eaValueOutside = ea;
  // Bytes 6 and 7 hold the length of the attribute's value. The text "value" has 5 bytes, so a
  // claim of 50 runs out of the buffer.
  eaValueOutside[6] = 50;
  auto reparse = ReparseBuffer(16);
  auto reparseShort = reparse;
  // Byte 4 starts the data length in the reparse header, so the header now promises 40 bytes, more
  // than the buffer carries.
  reparseShort[4] = 40;
  struct Case {
    const char* what;
    std::vector<uint8_t> sd, ea, reparse;
    HRESULT expected;
  };
  // The three codes are the Win32 errors for an invalid security descriptor (0x53A), an
  // inconsistent attribute list (0xFF) and invalid reparse data (0x1128). Ten bytes of descriptor
  // are refused because the fixed header alone takes 20.
  const std::vector<Case> cases = {
      {"sd not self-relative", notSelfRelative, {}, {}, static_cast<HRESULT>(0x8007053Au)},
      {"sd owner outside", ownerOutside, {}, {}, static_cast<HRESULT>(0x8007053Au)},
      {"sd dacl too long", daclTooLong, {}, {}, static_cast<HRESULT>(0x8007053Au)},
      {"sd too short", std::vector<uint8_t>(sd.begin(), sd.begin() + 10), {}, {}, static_cast<HRESULT>(0x8007053Au)},
      {"ea next outside", {}, eaNextOutside, {}, static_cast<HRESULT>(0x800700FFu)},
      {"ea value outside", {}, eaValueOutside, {}, static_cast<HRESULT>(0x800700FFu)},
      {"reparse shorter than header says", {}, {}, reparseShort, static_cast<HRESULT>(0x80071128u)},
      {"reparse without header", {}, {}, {1, 2, 3}, static_cast<HRESULT>(0x80071128u)},
  };
  for (const Case& c : cases) {
    ZarnFileMetadata m = Meta(kArchive);
    // An absent buffer is passed as null with size 0, so a case is judged by the one buffer it
    // sets and not by an empty one beside it.
    m.SecurityDescriptor = c.sd.empty() ? nullptr : const_cast<uint8_t*>(c.sd.data());
    m.SecurityDescriptorSize = static_cast<uint32_t>(c.sd.size());
    m.EaBuffer = c.ea.empty() ? nullptr : const_cast<uint8_t*>(c.ea.data());
    m.EaBufferSize = static_cast<uint32_t>(c.ea.size());
    m.ReparseData = c.reparse.empty() ? nullptr : const_cast<uint8_t*>(c.reparse.data());
    m.ReparseDataSize = static_cast<uint32_t>(c.reparse.size());
    ZarnStreamHandle s = reinterpret_cast<ZarnStreamHandle>(1);
    // The path has a parent that does not exist yet. Checking the record has to come before
    // creating implied parents, or "dir" would remain after the refusal and show in the root's
    // child count.
    EXPECT_EQ(Hex(ZarnCreateFile(image, W("dir\\f").c_str(), &m, &s)), Hex(c.expected)) << c.what;
    EXPECT_EQ(s, nullptr) << c.what;
  }
  ZarnFileMetadata nullBuffer = Meta(kArchive);
  // A size without a buffer is a wrong call rather than a malformed descriptor, so it gives the
  // invalid argument code.
  nullBuffer.SecurityDescriptorSize = 20;
  ZarnStreamHandle s = nullptr;
  EXPECT_EQ(Hex(ZarnCreateFile(image, W("f").c_str(), &nullBuffer, &s)), Hex(kInvalidArg));
  ZarnFileMetadata fileRoot = Meta(kArchive);
  // The root can be created only as a directory; metadata without the directory attribute is
  // refused.
  EXPECT_EQ(Hex(ZarnCreateFile(image, W("").c_str(), &fileRoot, &s)), Hex(kInvalidArg));
  // Refusals do not spoil the build: the image still commits, as an empty one.
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  ZarnCloseImage(image);
  auto reader = Open("img");
  ASSERT_TRUE(reader);
  EntryInfo root;
  reader->GetEntry(0, &root);
  EXPECT_EQ(root.childCount, 0u) << "a refused record left an entry (or its parent) behind";
}

// One name is taken once; names that differ only in case are entries of their
// own (as NTFS holds POSIX-namespace names). A lookup takes the exact name,
// else the one name equal to it without regard to case.
TEST_F(StoreOperations, PathsAndNamesFollowVolumeRules) {
  ZarnImageHandle image = nullptr;
  ASSERT_EQ(Hex(Create(nullptr, "img", &image)), Hex(S_OK));
  // A, A\B and A\B\C are not created first; the builder makes them as implied parents of the file.
  ASSERT_EQ(Hex(Put(image, "A\\B\\C\\file.TXT", {7})), Hex(S_OK));
  EXPECT_EQ(Hex(Put(image, "A\\B\\C\\file.TXT", {8})), Hex(kExists));
  EXPECT_EQ(Hex(Put(image, "a\\b\\c\\FILE.txt", {8})), Hex(S_OK)) << "parents found without regard to case";
  // A file cannot serve as a parent. The builder reports this as error 267 (0x10B), an invalid
  // directory name, while the reader reports the same situation as "path not found" further down.
  EXPECT_EQ(Hex(Put(image, "A\\B\\C\\file.TXT\\under", {8})), Hex(static_cast<HRESULT>(0x8007010Bu)));
  EXPECT_EQ(Hex(Put(image, "A\\B", {1})), Hex(kExists)) << "a file over an implied parent would drop entries";
  ASSERT_EQ(Hex(PutDir(image, "A\\B")), Hex(S_OK)) << "an implied parent may still be created";
  EXPECT_EQ(Hex(PutDir(image, "A\\B")), Hex(kExists));
  // Case folding has to reach beyond ASCII: these two names fold alike but differ in their units,
  // so both are stored, and repeating one of them exactly is refused.
  ASSERT_EQ(Hex(Put(image, "\xC3\xA9t\xC3\xA9", {1})), Hex(S_OK));     // "été"
  ASSERT_EQ(Hex(Put(image, "\xC3\x89T\xC3\x89", {2})), Hex(S_OK));     // "ÉTÉ"
  EXPECT_EQ(Hex(Put(image, "\xC3\x89T\xC3\x89", {2})), Hex(kExists));
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  ZarnCloseImage(image);
  constexpr size_t kHeaderFlags = 28;
  // The flag matters to readers: where case-only names exist, one folded match no longer settles a
  // lookup.
  EXPECT_EQ(ReadWholeFile(dir_ / "img")[kHeaderFlags], 1u) << "the image says it holds case-only names";
  auto reader = Open("img");
  ASSERT_TRUE(reader);
  EXPECT_EQ(ReadData(*reader, "A/B/C/file.TXT"), std::vector<uint8_t>{7});
  EXPECT_EQ(ReadData(*reader, "a/b/c/FILE.txt"), std::vector<uint8_t>{8});
  uint32_t id = 0;
  // The name asked for mixes the two stored ones, so no exact match exists and two folded matches
  // do. The lookup reports "not found" instead of picking one.
  EXPECT_EQ(Hex(reader->Lookup(W("\xC3\x89t\xC3\xA9"), &id)), Hex(kNotFound)) << "two names fold alike: neither";
  EXPECT_EQ(Hex(reader->Lookup(W("a\\b\\c\\File.txt"), &id)), Hex(kNotFound));
  ASSERT_EQ(Hex(reader->Lookup(W("a\\b\\c"), &id)), Hex(S_OK)) << "the one name that folds alike";
  std::vector<DirectoryEntry> entries;
  reader->ListDirectory(id, &entries);
  ASSERT_EQ(entries.size(), 2u);
  // Both names upper-case to FILE.TXT, so the exact units decide: 'F' (0x46) comes before 'f'
  // (0x66).
  EXPECT_EQ(entries[0].name, W("FILE.txt")) << "upper-cased units, then exact units";
  EXPECT_EQ(entries[1].name, W("file.TXT"));
  ASSERT_EQ(Hex(reader->Lookup(W("a"), &id)), Hex(S_OK));
  reader->ListDirectory(id, &entries);
  // A single child shows that creating A\B explicitly took over the implied directory and did not
  // add a second one beside it.
  ASSERT_EQ(entries.size(), 1u);
  EntryInfo info;
  reader->GetEntry(entries[0].recordId, &info);
  EXPECT_TRUE(info.isDirectory);
  EXPECT_EQ(info.creationTime, Meta(kDirectory).CreationTime);
  // A missing or unusable parent gives "path not found"; if only the last component is missing,
  // the answer is "not found". A file used as a parent falls in the first group.
  EXPECT_EQ(Hex(reader->Lookup(W("missing\\x"), &id)), Hex(kPathNotFound));
  EXPECT_EQ(Hex(reader->Lookup(W("a\\missing"), &id)), Hex(kNotFound));
  EXPECT_EQ(Hex(reader->Lookup(W("a\\b\\c\\FILE.txt\\x"), &id)), Hex(kPathNotFound));
}

// Entries arriving in no particular order of directories, revisited in
// another case and at other depths: each lands in its own directory once,
// and every directory lists its names in order.
TEST_F(StoreOperations, EntriesInterleavedAcrossDirectoriesLandWhereTheirPathsSay) {
  constexpr int kDirectories = 30;
  constexpr int kFiles = 50;
  ZarnImageHandle image = nullptr;
  ASSERT_EQ(Hex(Create(nullptr, "img", &image)), Hex(S_OK));
  // The file number is the outer loop, so consecutive entries land in different directories and
  // each directory is revisited 50 times.
  for (int f = 0; f < kFiles; ++f) {
    for (int d = 0; d < kDirectories; ++d) {
      // Even files spell the parents Top\d and odd ones TOP\D, and every third directory gets one
      // more level. For f = 1 and d = 3 the path is TOP\D3\deep\f1, which must join the directory
      // that f = 0 made as Top\d3\deep.
      const std::string dir = (f % 2 == 0 ? "Top\\d" : "TOP\\D") + std::to_string(d);
      const std::string path = dir + (d % 3 == 0 ? "\\deep\\f" : "\\f") + std::to_string(f);
      // The two bytes of content are the directory and file numbers, so an entry filed in the
      // wrong place can be recognised when it is read back.
      ASSERT_EQ(Hex(Put(image, path, {static_cast<uint8_t>(d), static_cast<uint8_t>(f)})), Hex(S_OK))
          << path;
    }
  }
  // Directory 7 has no "deep" level, as 7 % 3 is 1. Its parents are found by folding and f3
  // matches exactly, so the name is taken.
  EXPECT_EQ(Hex(Put(image, "top\\d7\\f3", {0})), Hex(kExists));
  EXPECT_EQ(Hex(Put(image, "top\\d7\\f3\\x", {0})), Hex(static_cast<HRESULT>(0x8007010Bu)));
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  ZarnCloseImage(image);

  auto reader = Open("img");
  ASSERT_TRUE(reader);
  uint32_t top = 0;
  ASSERT_EQ(Hex(reader->Lookup(W("top"), &top)), Hex(S_OK));
  std::vector<DirectoryEntry> dirs;
  reader->ListDirectory(top, &dirs);
  // Thirty and not sixty: the spellings TOP\D found the directories made as Top\d.
  ASSERT_EQ(dirs.size(), static_cast<size_t>(kDirectories));
  for (int d = 0; d < kDirectories; ++d) {
    const std::string dir = "top\\d" + std::to_string(d) + (d % 3 == 0 ? "\\deep" : "");
    uint32_t id = 0;
    ASSERT_EQ(Hex(reader->Lookup(W(dir), &id)), Hex(S_OK)) << dir;
    std::vector<DirectoryEntry> files;
    reader->ListDirectory(id, &files);
    ASSERT_EQ(files.size(), static_cast<size_t>(kFiles)) << dir;
    // Order is by text, so f10 comes before f2. The names share the lower-case f, so comparing
    // exact units gives the same order as comparing upper-cased ones.
    for (size_t i = 1; i < files.size(); ++i) EXPECT_LT(files[i - 1].name, files[i].name) << dir;
    for (int f = 0; f < kFiles; f += 7) {
      // The upper-case F matches no stored name exactly, so these reads also exercise the folded
      // lookup within a directory of 50 entries.
      const std::string path = dir + "\\F" + std::to_string(f);
      EXPECT_EQ(ReadData(*reader, path), (std::vector<uint8_t>{static_cast<uint8_t>(d), static_cast<uint8_t>(f)}))
          << path;
    }
  }
}

TEST_F(StoreOperations, StreamsTakeOneToSixtyFourKiBAndKeepWhatWasWritten) {
  ZarnImageHandle image = nullptr;
  ASSERT_EQ(Hex(Create(nullptr, "img", &image)), Hex(S_OK));
  ZarnFileMetadata m = Meta(kArchive);
  m.FileSize = 1000;  // declared; only 3 bytes come
  ZarnStreamHandle s = nullptr;
  ASSERT_EQ(Hex(ZarnCreateFile(image, W("f").c_str(), &m, &s)), Hex(S_OK));
  std::vector<uint8_t> big(65537, 1);
  // A write takes 1 to 65536 bytes from a non-null buffer. The refused calls must neither store
  // anything nor close the stream, since the three bytes written next are all that the file holds
  // when read back.
  EXPECT_EQ(Hex(ZarnWriteStream(s, big.data(), 0)), Hex(kInvalidArg));
  EXPECT_EQ(Hex(ZarnWriteStream(s, big.data(), 65537)), Hex(kInvalidArg));
  EXPECT_EQ(Hex(ZarnWriteStream(s, nullptr, 3)), Hex(kInvalidArg));
  EXPECT_EQ(Hex(ZarnWriteStream(s, big.data(), 3)), Hex(S_OK));
  // The next entry or stream waits for this one to close.
  ZarnStreamHandle other = nullptr;
  EXPECT_EQ(Hex(ZarnCreateFile(image, W("g").c_str(), &m, &other)), Hex(kInvalidState));
  EXPECT_EQ(Hex(ZarnCreateAlternateStream(image, W("f:s").c_str(), 1, &other)), Hex(kInvalidState));
  // Commit is refused too while a stream is open, yet the build goes on: once the stream is
  // closed, more streams are added and the later commit succeeds.
  EXPECT_EQ(Hex(ZarnCommitImage(image)), Hex(kInvalidState));
  ZarnCloseStream(s);
  ASSERT_EQ(Hex(PutStream(image, "f:s", std::vector<uint8_t>(65536, 2))), Hex(S_OK));
  EXPECT_EQ(Hex(PutStream(image, "f:s", {1})), Hex(kExists));
  ASSERT_EQ(Hex(PutStream(image, "f:S", {4})), Hex(S_OK)) << "a stream name that differs in case is its own";
  // The builder answers "not found" whether the file or its parent is missing, unlike the reader's
  // lookup, which tells the two apart.
  EXPECT_EQ(Hex(PutStream(image, "missing:s", {1})), Hex(kNotFound));
  EXPECT_EQ(Hex(PutStream(image, "dir\\missing:s", {1})), Hex(kNotFound));
  // A stream path needs exactly one colon with a name after it: no colon, nothing behind it or a
  // second colon makes the name invalid.
  EXPECT_EQ(Hex(PutStream(image, "f", {1})), Hex(kInvalidName));
  EXPECT_EQ(Hex(PutStream(image, "f:", {1})), Hex(kInvalidName));
  EXPECT_EQ(Hex(PutStream(image, "f:a:b", {1})), Hex(kInvalidName));
  ZarnStreamHandle neg = nullptr;
  EXPECT_EQ(Hex(ZarnCreateAlternateStream(image, W("f:t").c_str(), -1, &neg)), Hex(kInvalidArg));
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  // An image is committed once; a second commit on the same handle is refused as a wrong state.
  EXPECT_EQ(Hex(ZarnCommitImage(image)), Hex(kInvalidState));
  ZarnCloseImage(image);
  auto reader = Open("img");
  ASSERT_TRUE(reader);
  // The file's length is what was written, 3 bytes. The declared 1000 neither pads it nor makes
  // the close or the commit fail.
  EXPECT_EQ(ReadData(*reader, "f"), std::vector<uint8_t>(3, 1));
  EXPECT_EQ(ReadData(*reader, "f", "s"), std::vector<uint8_t>(65536, 2));
  EXPECT_EQ(ReadData(*reader, "f", "S"), std::vector<uint8_t>{4});
  uint32_t id = 0;
  reader->Lookup(W("f"), &id);
  uint8_t b;
  size_t got;
  EXPECT_EQ(Hex(reader->ReadStream(id, W("nope"), 0, &b, 1, &got)), Hex(kNotFound));
}

// The data of a stream is stored in pieces that travel in batches; a stream
// is made room for by the size it was created with, which may be wrong.
TEST_F(StoreOperations, StreamsOfAnyDeclaredSizeKeepTheirBytesAmongMany) {
  // Each case pairs a real size with a declared one: far too small, far too large, zero and exact.
  // The declared size may guide how room is set aside but must not change the bytes that come
  // back.
  struct Case {
    const char* path;
    size_t size;
    int64_t declared;
  } cases[] = {
      {"grown", (3u << 20) + 12345, 10},  // outgrows the room made for every piece
      {"shrunk", 100, 5 << 20},
      {"undeclared", (1u << 20) + 1, 0},
      {"exact", 2u << 20, 2 << 20},
  };
  ZarnImageHandle image = nullptr;
  ASSERT_EQ(Hex(Create(nullptr, "img", &image)), Hex(S_OK));
  std::vector<std::pair<std::string, std::vector<uint8_t>>> written;
  // Each file takes its own seed, so a piece that ends up in another file's place gives a mismatch
  // even where the sizes agree.
  uint32_t seed = 100;
  // Keeps the bytes of each file beside its path, so that the check after reopening covers the
  // small files as well as the four cases.
  auto put = [&](const std::string& path, size_t size, int64_t declared) {
    ZarnFileMetadata m = Meta(kArchive);
    m.FileSize = declared;
    written.emplace_back(path, RandomBytes(size, seed++));
    return Put(image, path, written.back().second, m);
  };
  for (const Case& c : cases) {
    // Small files before each one leave its batch part full.
    for (int i = 0; i < 7; ++i) {
      // Seven files of about 300000 bytes come to roughly 2.1 MB. The sizes differ by one byte
      // each, so the pieces do not line up on a common boundary.
      const std::string path = std::string(c.path) + "-before" + std::to_string(i);
      ASSERT_EQ(Hex(put(path, 300000 + i, 300000 + i)), Hex(S_OK)) << path;
    }
    ASSERT_EQ(Hex(put(c.path, c.size, c.declared)), Hex(S_OK)) << c.path;
  }
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  ZarnCloseImage(image);
  auto reader = Open("img");
  ASSERT_TRUE(reader);
  for (const auto& [path, data] : written) EXPECT_EQ(ReadData(*reader, path), data) << path;
}

TEST_F(StoreOperations, HardLinksShareOneRecord) {
  ZarnImageHandle image = nullptr;
  ASSERT_EQ(Hex(Create(nullptr, "img", &image)), Hex(S_OK));
  ASSERT_EQ(Hex(Put(image, "d\\file", RandomBytes(5000, 9))), Hex(S_OK));
  ASSERT_EQ(Hex(PutDir(image, "e")), Hex(S_OK));
  // The existing file is found without regard to case, and the link joins its record under the new
  // name.
  ASSERT_EQ(Hex(ZarnCreateHardLink(image, W("e\\second").c_str(), W("D\\FILE").c_str())), Hex(S_OK));
  // A link creates the missing parents of its new name just as a file does; "new" exists nowhere
  // before this call.
  ASSERT_EQ(Hex(ZarnCreateHardLink(image, W("new\\third").c_str(), W("d\\file").c_str())), Hex(S_OK));
  EXPECT_EQ(Hex(ZarnCreateHardLink(image, W("x").c_str(), W("d\\missing").c_str())), Hex(kNotFound));
  EXPECT_EQ(Hex(ZarnCreateHardLink(image, W("x").c_str(), W("nodir\\missing").c_str())), Hex(kNotFound));
  // E resolves to the directory e, where "second" is already taken, so a link cannot replace an
  // existing name.
  EXPECT_EQ(Hex(ZarnCreateHardLink(image, W("E\\second").c_str(), W("d\\file").c_str())), Hex(kExists));
  // Directories take no hard links; the code is Win32 error 5, access denied.
  EXPECT_EQ(Hex(ZarnCreateHardLink(image, W("e\\dirlink").c_str(), W("d").c_str())),
            Hex(static_cast<HRESULT>(0x80070005u)));
  EXPECT_EQ(Hex(ZarnCreateHardLink(image, W("bad|name").c_str(), W("d\\file").c_str())), Hex(kInvalidName));
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  ZarnCloseImage(image);
  auto reader = Open("img");
  ASSERT_TRUE(reader);
  uint32_t a = 0, b = 0, c = 0;
  reader->Lookup(W("d\\file"), &a);
  reader->Lookup(W("e\\second"), &b);
  reader->Lookup(W("new\\third"), &c);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  EntryInfo info;
  reader->GetEntry(a, &info);
  // The count is the original name plus the two links that succeeded; the refused ones must not
  // have raised it.
  EXPECT_EQ(info.linkCount, 3u);
  EXPECT_EQ(ReadData(*reader, "e\\second"), RandomBytes(5000, 9));
  zarnfs::ImageSummary summary;
  ASSERT_EQ(Hex(reader->Summarize(&summary)), Hex(S_OK));
  EXPECT_EQ(summary.storedBytes, 5000u) << "one copy of the data for three names";
}

TEST_F(StoreOperations, BuffersAreCopiedBeforeCreateFileReturns) {
  ZarnImageHandle image = nullptr;
  ASSERT_EQ(Hex(Create(nullptr, "img", &image)), Hex(S_OK));
  auto sd = SecurityDescriptor(9);
  auto ea = EaBuffer("K", "v");
  auto reparse = ReparseBuffer(4);
  // The originals are overwritten below, so the expected values need copies of their own.
  const auto sdCopy = sd, eaCopy = ea, reparseCopy = reparse;
  ZarnFileMetadata m = Meta(kArchive);
  m.SecurityDescriptor = sd.data();
  m.SecurityDescriptorSize = static_cast<uint32_t>(sd.size());
  m.EaBuffer = ea.data();
  m.EaBufferSize = static_cast<uint32_t>(ea.size());
  m.ReparseData = reparse.data();
  m.ReparseDataSize = static_cast<uint32_t>(reparse.size());
  ZarnStreamHandle s = nullptr;
  ASSERT_EQ(Hex(ZarnCreateFile(image, W("f").c_str(), &m, &s)), Hex(S_OK));
  // The overwrite falls between create and close. A builder that kept the caller's pointers and
  // read them at close or commit would store 0xCC bytes.
  std::fill(sd.begin(), sd.end(), 0xCC);
  std::fill(ea.begin(), ea.end(), 0xCC);
  std::fill(reparse.begin(), reparse.end(), 0xCC);
  ZarnCloseStream(s);
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  ZarnCloseImage(image);
  auto reader = Open("img");
  ASSERT_TRUE(reader);
  uint32_t id = 0;
  reader->Lookup(W("f"), &id);
  std::vector<uint8_t> got;
  reader->GetSecurityDescriptor(id, &got);
  EXPECT_EQ(got, sdCopy);
  reader->GetExtendedAttributes(id, &got);
  EXPECT_EQ(got, eaCopy);
  reader->GetReparseData(id, &got);
  EXPECT_EQ(got, reparseCopy);
}

TEST_F(StoreOperations, SecurityDescriptorsAreStoredOnce) {
  ZarnImageHandle image = nullptr;
  ASSERT_EQ(Hex(Create(nullptr, "img", &image)), Hex(S_OK));
  const auto sd = SecurityDescriptor(500);
  // The files are empty, so the image's size comes from records, names and the shared descriptor,
  // and file data cannot blur the measurement.
  for (int i = 0; i < 200; ++i) {
    ZarnFileMetadata m = Meta(kArchive);
    m.SecurityDescriptor = const_cast<uint8_t*>(sd.data());
    m.SecurityDescriptorSize = static_cast<uint32_t>(sd.size());
    ASSERT_EQ(Hex(Put(image, "f" + std::to_string(i), {}, m)), Hex(S_OK));
  }
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  ZarnCloseImage(image);
  const uint64_t size = fs::file_size(dir_ / "img");
  // 200 records and names; a copy of the descriptor each would add 8 KB.
  EXPECT_LT(size, 336u + 200u * (96u + 16u + 8u) + 1000u);
}

TEST_F(StoreOperations, CloseWithoutCommitLeavesNothing) {
  ZarnImageHandle image = nullptr;
  ASSERT_EQ(Hex(Create(nullptr, "img", &image)), Hex(S_OK));
  // 3 MiB is enough data for the build to have something to clean up when the handle is closed
  // without a commit.
  ASSERT_EQ(Hex(Put(image, "f", RandomBytes(3u << 20, 4))), Hex(S_OK));
  ZarnCloseImage(image);
  EXPECT_FALSE(fs::exists(dir_ / "img"));
  EXPECT_EQ(DataFileCount(), 0u);
  size_t files = 0;
  // Only regular files directly in the store directory are counted, so the data folder itself may
  // stay; DataFileCount looks at the data separately.
  for (const auto& e : fs::directory_iterator(dir_)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 0u);
}

TEST_F(StoreOperations, BadHandlesAreRefused) {
  ZarnStreamHandle s = nullptr;
  ZarnFileMetadata m = Meta(kArchive);
  EXPECT_EQ(Hex(ZarnCreateFile(nullptr, W("f").c_str(), &m, &s)), Hex(static_cast<HRESULT>(0x80070006u)));
  EXPECT_EQ(Hex(ZarnWriteStream(nullptr, "x", 1)), Hex(static_cast<HRESULT>(0x80070006u)));
  EXPECT_EQ(Hex(ZarnCommitImage(nullptr)), Hex(static_cast<HRESULT>(0x80070006u)));
  EXPECT_EQ(Hex(ZarnCreateHardLink(nullptr, W("a").c_str(), W("b").c_str())), Hex(static_cast<HRESULT>(0x80070006u)));
  EXPECT_EQ(Hex(ZarnSetLinuxMetadata(nullptr, W("a").c_str(), nullptr, 0)), Hex(static_cast<HRESULT>(0x80070006u)));
  ZarnCloseStream(nullptr);
  ZarnCloseImage(nullptr);
  ZarnImageHandle image = nullptr;
  ASSERT_EQ(Hex(Create(nullptr, "img", &image)), Hex(S_OK));
  EXPECT_EQ(Hex(ZarnCreateFile(image, nullptr, &m, &s)), Hex(kInvalidArg));
  EXPECT_EQ(Hex(ZarnCreateFile(image, W("f").c_str(), nullptr, &s)), Hex(kInvalidArg));
  EXPECT_EQ(Hex(ZarnCreateFile(image, W("f").c_str(), &m, nullptr)), Hex(kInvalidArg));
  ZarnCloseImage(image);
}

// Linux metadata: taken for an entry of this build with no stream open,
// checked, copied, replaced by a second call and dropped by an empty one;
// an entry created again over one that had some has none until it is given.
TEST_F(StoreOperations, LinuxMetadataGoesToAnEntryOfThisBuild) {
  const std::vector<uint8_t> linux = layout::BuildLinuxMetadata(
      layout::LinuxMetadataHeader{0100640, 1000, 100, 0, 0, 0}, {{"user.a", {1}}, {"trusted.b", {}}});
  const std::vector<uint8_t> other = layout::BuildLinuxMetadata(
      layout::LinuxMetadataHeader{0040755, 0, 0, 0, 0, 0}, {});
  auto set = [](ZarnImageHandle image, const char* path, const std::vector<uint8_t>& bytes) {
    return ZarnSetLinuxMetadata(image, W(path).c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()));
  };
  ZarnImageHandle image = nullptr;
  ASSERT_EQ(Hex(Create(nullptr, "img", &image)), Hex(S_OK));
  ZarnFileMetadata m = Meta(kArchive);
  ZarnStreamHandle stream = nullptr;
  ASSERT_EQ(Hex(ZarnCreateFile(image, W("d\\f").c_str(), &m, &stream)), Hex(S_OK));
  EXPECT_EQ(Hex(set(image, "d\\f", linux)), Hex(kInvalidState)) << "a stream is open";
  ZarnCloseStream(stream);
  std::vector<uint8_t> copy = linux;
  EXPECT_EQ(Hex(set(image, "d\\f", copy)), Hex(S_OK));
  std::fill(copy.begin(), copy.end(), 0xEE);  // the store kept its own copy
  EXPECT_EQ(Hex(set(image, "d\\missing", linux)), Hex(kNotFound));
  EXPECT_EQ(Hex(set(image, "d", other)), Hex(kInvalidState)) << "a directory only implied by a path";
  const std::vector<uint8_t> truncated(linux.begin(), linux.end() - 1);
  EXPECT_EQ(Hex(set(image, "d\\f", truncated)), Hex(kInvalidArg));
  std::vector<uint8_t> twice = layout::BuildLinuxMetadata(layout::LinuxMetadataHeader{}, {{"user.a", {}}, {"user.a", {}}});
  EXPECT_EQ(Hex(set(image, "d\\f", twice)), Hex(kInvalidArg));
  EXPECT_EQ(Hex(ZarnSetLinuxMetadata(image, W("d\\f").c_str(), nullptr, 4)), Hex(kInvalidArg));
  const std::vector<uint8_t> huge(ZARNFS_MAX_LINUX_METADATA + 1, 0);
  EXPECT_EQ(Hex(set(image, "d\\f", huge)), Hex(static_cast<HRESULT>(0x800700DFu)));
  ASSERT_EQ(Hex(Put(image, "g", RandomBytes(10, 1))), Hex(S_OK));
  EXPECT_EQ(Hex(set(image, "g", linux)), Hex(S_OK));
  EXPECT_EQ(Hex(ZarnSetLinuxMetadata(image, W("g").c_str(), nullptr, 0)), Hex(S_OK)) << "dropped";
  ASSERT_EQ(Hex(Put(image, "h", RandomBytes(10, 2))), Hex(S_OK));
  EXPECT_EQ(Hex(set(image, "h", linux)), Hex(S_OK));
  EXPECT_EQ(Hex(set(image, "h", other)), Hex(S_OK)) << "replaced";
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  ZarnCloseImage(image);

  auto reader = Open("img");
  ASSERT_TRUE(reader);
  auto linuxOf = [&](const zarnfs::ImageReader& r, const char* path) {
    uint32_t id = 0;
    std::vector<uint8_t> bytes;
    EXPECT_EQ(Hex(r.Lookup(W(path), &id)), Hex(S_OK)) << path;
    EXPECT_EQ(Hex(r.GetLinuxMetadata(id, &bytes)), Hex(S_OK)) << path;
    return bytes;
  };
  EXPECT_EQ(linuxOf(*reader, "d\\f"), linux);
  EXPECT_TRUE(linuxOf(*reader, "g").empty());
  EXPECT_EQ(linuxOf(*reader, "h"), other);
  EXPECT_TRUE(linuxOf(*reader, "d").empty());

  // Extended: the base's entries keep theirs and take none from this
  // build, and one created again has only what it is given.
  ASSERT_EQ(Hex(Create("img", "img", &image)), Hex(S_OK));
  EXPECT_EQ(Hex(set(image, "d\\f", other)), Hex(kInvalidState)) << "an entry of the base";
  ASSERT_EQ(Hex(Put(image, "h", RandomBytes(10, 3))), Hex(S_OK));
  ASSERT_EQ(Hex(Put(image, "new", RandomBytes(10, 4))), Hex(S_OK));
  EXPECT_EQ(Hex(set(image, "new", linux)), Hex(S_OK));
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  ZarnCloseImage(image);
  reader = Open("img");
  ASSERT_TRUE(reader);
  EXPECT_EQ(linuxOf(*reader, "d\\f"), linux);
  EXPECT_TRUE(linuxOf(*reader, "h").empty());
  EXPECT_EQ(linuxOf(*reader, "new"), linux);
  EXPECT_EQ(Hex(reader->Verify()), Hex(S_OK));
}

// Eight threads share one reader without a lock of their own, so ReadData has to bear concurrent
// calls on the same object.
TEST_F(StoreOperations, ConcurrentReadersSeeTheSameBytes) {
  ZarnImageHandle image = nullptr;
  ASSERT_EQ(Hex(Create(nullptr, "img", &image)), Hex(S_OK));
  const auto data = RandomBytes(4u << 20, 21);
  ASSERT_EQ(Hex(Put(image, "f", data)), Hex(S_OK));
  ASSERT_EQ(Hex(PutStream(image, "f:s", RandomBytes(300000, 22))), Hex(S_OK));
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  ZarnCloseImage(image);
  auto reader = Open("img");
  ASSERT_TRUE(reader);
  uint32_t id = 0;
  ASSERT_EQ(reader->Lookup(W("f"), &id), S_OK);
  // Threads count their failures in an atomic, and the test makes a single check once they have
  // finished.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing t; the rest is
    // captured by reference and outlives the threads, which are joined before the function ends.
    threads.emplace_back([&, t] {
      // Seeding with the thread number gives each thread its own sequence of reads, the same on
      // every run.
      std::mt19937 gen(static_cast<uint32_t>(t));
      std::vector<uint8_t> buffer(200000);
      for (int i = 0; i < 200; ++i) {
        // The offset stays below the file's size, so a correct read returns at least one byte; the
        // length runs from 1 to 200000 and is cut short near the end of the file.
        const uint64_t offset = gen() % data.size();
        const size_t length = 1 + gen() % buffer.size();
        size_t got = 0;
        if (reader->ReadData(id, offset, buffer.data(), length, &got) != S_OK ||
            got != std::min<size_t>(length, data.size() - offset) ||
            !std::equal(buffer.begin(), buffer.begin() + got, data.begin() + offset)) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

#if !defined(_WIN32)
TEST_F(StoreOperations, TakesTheDirectoryInTheStoresLinuxForm) {
  WideString storeForm = Dir();
  // Turns the directory into a path written with backslashes, which Linux itself would treat as
  // ordinary name characters. Both the builder and OpenPath have to translate it.
  std::replace(storeForm.begin(), storeForm.end(), WCHAR('/'), WCHAR('\\'));
  ZarnImageHandle image = nullptr;
  ASSERT_EQ(Hex(ZarnCreateImage(storeForm.c_str(), nullptr, W("img").c_str(), &image)), Hex(S_OK));
  ASSERT_EQ(Hex(Put(image, "a/b", {5})), Hex(S_OK));
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  ZarnCloseImage(image);
  std::unique_ptr<zarnfs::ImageReader> reader;
  ASSERT_EQ(Hex(zarnfs::ImageReader::OpenPath(storeForm + W("\\img"), &reader)), Hex(S_OK));
  EXPECT_EQ(ReadData(*reader, "a\\b"), std::vector<uint8_t>{5});
}
#endif

// Aligned 64 KiB blocks of zeros take no space: the stored size leaves them
// out and a walk from data to hole finds each run; the end counts as a hole.
TEST_F(StoreOperations, StoredSizeAndHolesFollowTheRunsOfZeros) {
  constexpr uint64_t kBlock = 64u << 10;
  struct Case {
    const char* name;
    std::string blocks;  // 'd' a block of data, '0' one of zeros
    uint64_t tail;       // bytes of data after the blocks
    std::vector<std::pair<uint64_t, uint64_t>> runs;  // [start, end) of data, in blocks and bytes
  };
  const Case cases[] = {
      {"empty", "", 0, {}},
      {"zeros only", "0000000000000000000000000000000000", 0, {}},
      {"data only", "ddd", 7, {{0, 3 * kBlock + 7}}},
      {"zeros first", "0000000000000000000dd", 0, {{19 * kBlock, 21 * kBlock}}},
      {"zeros between, across a megabyte", "dd00000000000000000000d0d", 0,
       {{0, 2 * kBlock}, {22 * kBlock, 23 * kBlock}, {24 * kBlock, 25 * kBlock}}},
      {"zeros last", "d000000000000000000000", 0, {{0, kBlock}}},
      {"a short tail after zeros", "00", 100, {{2 * kBlock, 2 * kBlock + 100}}},
  };
  ZarnImageHandle image = nullptr;
  ASSERT_EQ(Hex(Create(nullptr, "img", &image)), Hex(S_OK));
  uint32_t seed = 1;
  for (const Case& c : cases) {
    std::vector<uint8_t> data;
    for (char b : c.blocks) {
      const auto block = b == 'd' ? RandomBytes(kBlock, seed++) : std::vector<uint8_t>(kBlock, 0);
      data.insert(data.end(), block.begin(), block.end());
    }
    const auto tail = RandomBytes(c.tail, seed++);
    data.insert(data.end(), tail.begin(), tail.end());
    ASSERT_EQ(Hex(Put(image, c.name, data)), Hex(S_OK)) << c.name;
  }
  ASSERT_EQ(Hex(PutDir(image, "dir")), Hex(S_OK));
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  ZarnCloseImage(image);
  auto reader = Open("img");
  ASSERT_TRUE(reader);
  constexpr HRESULT kEnd = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t id = 0;
    ASSERT_EQ(reader->Lookup(W(c.name), &id), S_OK);
    const uint64_t size = c.blocks.size() * kBlock + c.tail;
    uint64_t expected = 0;
    for (const auto& [start, end] : c.runs) expected += end - start;
    uint64_t stored = ~0ull;
    ASSERT_EQ(Hex(reader->GetStoredSize(id, &stored)), Hex(S_OK));
    EXPECT_EQ(stored, expected);
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    uint64_t at = 0, data = 0, hole = 0;
    while (at < size) {
      const HRESULT hr = reader->SeekDataOrHole(id, at, false, &data);
      if (hr == kEnd) break;
      ASSERT_EQ(Hex(hr), Hex(S_OK));
      ASSERT_EQ(Hex(reader->SeekDataOrHole(id, data, true, &hole)), Hex(S_OK));
      runs.emplace_back(data, hole);
      at = hole;
    }
    EXPECT_EQ(runs, c.runs);
    // From inside a run, and at or past the end.
    for (const auto& [start, end] : c.runs) {
      ASSERT_EQ(Hex(reader->SeekDataOrHole(id, start + 1, false, &data)), Hex(S_OK));
      EXPECT_EQ(data, start + 1);
      ASSERT_EQ(Hex(reader->SeekDataOrHole(id, start + 1, true, &hole)), Hex(S_OK));
      EXPECT_EQ(hole, end);
    }
    EXPECT_EQ(Hex(reader->SeekDataOrHole(id, size, false, &data)), Hex(kEnd));
    EXPECT_EQ(Hex(reader->SeekDataOrHole(id, size, true, &hole)), Hex(kEnd));
  }
  uint32_t dir = 0;
  ASSERT_EQ(reader->Lookup(W("dir"), &dir), S_OK);
  uint64_t stored = 0;
  EXPECT_EQ(Hex(reader->GetStoredSize(dir, &stored)), Hex(HRESULT_FROM_WIN32(ERROR_DIRECTORY)));
  EXPECT_EQ(Hex(reader->GetStoredSize(reader->RecordCount(), &stored)), Hex(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER)));
}

TEST_F(StoreOperations, ProgressReportsEntriesAndBytes) {
  struct Seen {
    uint64_t entries = 0, bytes = 0, calls = 0;
  } seen;
  ZarnSetProgressCallback(
      [](uint64_t entries, uint64_t bytes, void* context) {
        auto* s = static_cast<Seen*>(context);
        s->entries = entries;
        s->bytes = bytes;
        ++s->calls;
        return 0;
      },
      &seen);
  ZarnImageHandle image = nullptr;
  ASSERT_EQ(Hex(Create(nullptr, "img", &image)), Hex(S_OK));
  ASSERT_EQ(Hex(Put(image, "a", RandomBytes(3u << 20, 1))), Hex(S_OK));
  ASSERT_EQ(Hex(Put(image, "b", {1})), Hex(S_OK));
  ZarnCloseImage(image);
  ZarnSetProgressCallback(nullptr, nullptr);
  EXPECT_EQ(seen.entries, 2u);
  EXPECT_EQ(seen.bytes, 3u << 20);
  EXPECT_GE(seen.calls, 4u);
}

// A progress callback that asks to stop cancels the build where it is: the
// call that reported fails with ERROR_CANCELLED, so does every later one and
// the commit, and closing the image leaves nothing, an extension's base
// untouched.
TEST_F(StoreOperations, AProgressCallbackThatAsksToStopCancelsTheBuild) {
  constexpr HRESULT kCancelled = HRESULT_FROM_WIN32(ERROR_CANCELLED);
  struct Stop {
    uint64_t afterEntries = ~0ull, afterBytes = ~0ull;
    bool now = false;
  };
  struct Case {
    const char* what;
    Stop stop;
    const char* failingStep;
  };
  const Case cases[] = {
      {"at an entry", {2, ~0ull, false}, "second entry"},
      {"in a file's data", {~0ull, 2u << 20, false}, "data"},
      {"before the commit", {~0ull, ~0ull, true}, "commit"},
  };
  ZarnImageHandle base = nullptr;
  ASSERT_EQ(Hex(Create(nullptr, "img", &base)), Hex(S_OK));
  ASSERT_EQ(Hex(Put(base, "old", RandomBytes(1000, 9))), Hex(S_OK));
  ASSERT_EQ(Hex(ZarnCommitImage(base)), Hex(S_OK));
  ZarnCloseImage(base);
  const auto baseBytes = ReadWholeFile(dir_ / "img");
  const size_t dataFiles = DataFileCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stop stop = c.stop;
    stop.now = false;  // set just before the commit
    ZarnSetProgressCallback(
        [](uint64_t entries, uint64_t bytes, void* context) {
          const auto* s = static_cast<Stop*>(context);
          return s->now || entries >= s->afterEntries || bytes >= s->afterBytes ? 1 : 0;
        },
        &stop);
    ZarnImageHandle image = nullptr;
    ASSERT_EQ(Hex(Create("img", "img", &image)), Hex(S_OK));
    const HRESULT first = Put(image, "a", {1});
    const HRESULT second = Put(image, "b", RandomBytes(5u << 20, 2));
    if (std::string(c.failingStep) == "second entry") {
      EXPECT_EQ(Hex(first), Hex(S_OK));
      ZarnStreamHandle stream = nullptr;
      ZarnFileMetadata meta = Meta(kArchive);
      EXPECT_EQ(Hex(second), Hex(kCancelled));
      EXPECT_EQ(Hex(ZarnCreateFile(image, W("c").c_str(), &meta, &stream)), Hex(kCancelled));
      EXPECT_EQ(Hex(ZarnCreateHardLink(image, W("d").c_str(), W("a").c_str())), Hex(kCancelled));
    } else if (std::string(c.failingStep) == "data") {
      EXPECT_EQ(Hex(first), Hex(S_OK));
      EXPECT_EQ(Hex(second), Hex(kCancelled));
    } else {
      EXPECT_EQ(Hex(first), Hex(S_OK));
      EXPECT_EQ(Hex(second), Hex(S_OK));
    }
    stop.now = c.stop.now;
    EXPECT_EQ(Hex(ZarnCommitImage(image)), Hex(kCancelled));
    ZarnCloseImage(image);
    ZarnSetProgressCallback(nullptr, nullptr);
    EXPECT_EQ(ReadWholeFile(dir_ / "img"), baseBytes);
    EXPECT_EQ(DataFileCount(), dataFiles);
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) names.push_back(e.path().filename().string());
    for (const std::string& name : names) EXPECT_EQ(name.find("zarn-tmp"), std::string::npos) << name;
    auto reader = Open("img");
    ASSERT_TRUE(reader);
    EXPECT_EQ(Hex(reader->Verify()), Hex(S_OK));
    EXPECT_EQ(ReadData(*reader, "old"), RandomBytes(1000, 9));
  }
}

}  // namespace
}  // namespace zarnfs_test
