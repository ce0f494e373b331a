// The exact bytes the store writes. Images are built through the C API from
// fixed metadata only (no clock and no file system reaches them), and every
// file of the folder (the image files and the data files, by name) must hash
// to the value in the tables below. A change of the writer that changes one
// byte of an image fails here; the tables change only when the bytes are
// meant to. On a mismatch the test prints the folder's table as it found it.
#include <map>
#include <string>
#include <vector>

#include "platform/layout/linux_metadata.h"
#include "tests/zarnfs/store_fixture.h"
#include "version1_images.h"
#include "version2_images.h"
#include "zarnfs/format/hash.h"

namespace zarnfs_test {
namespace {

constexpr uint32_t kSparse = 0x200;
constexpr uint32_t kReparsePoint = 0x400;
constexpr int64_t kTime = 132500000000000000ll;

using Hashes = std::map<std::string, std::string>;

// The high half of each byte comes first, so 0xfd becomes "fd". Lower case matters, as the tables
// are compared as text.
std::string HexOf(const zarnfs::Hash128& hash) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : hash.bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

// `uid` fills two header fields in a row. The device numbers stay zero except for the one device
// entry, which passes 1 and 3.
std::vector<uint8_t> Linux(uint32_t mode, uint32_t uid, std::vector<layout::LinuxAttribute> attributes = {},
                           uint32_t major = 0, uint32_t minor = 0) {
  return layout::BuildLinuxMetadata(layout::LinuxMetadataHeader{mode, uid, uid, major, minor, 0}, attributes);
}

// Each test fills the folder with BuildFresh or CopyIn, may extend an image, and ends with
// ExpectHashes. The helpers use fatal asserts, which leave only the helper: the test then still
// compares the folder, so the helper's failure is the one to read first.
class GoldenImages : public StoreTest {
 protected:
  // Every file the images of the folder are made of, by its name below the
  // folder; leases and locks belong to running processes, not to images.
  Hashes FolderHashes() const {
    // An ordered map, so the order in which the file system lists files affects neither the
    // comparison nor the printed table.
    Hashes out;
    // Just these two folders are listed, without going deeper. The data folder must exist by now,
    // or the iterator throws.
    for (const fs::path& folder : {dir_, dir_ / ZARNFS_DATA_FOLDER}) {
      for (const auto& file : fs::directory_iterator(folder)) {
        // The listing of dir_ also yields the data folder itself, which is skipped here.
        if (!file.is_regular_file()) continue;
        const std::vector<uint8_t> bytes = ReadWholeFile(file.path());
        // The generic form has forward slashes on Windows too, matching keys such as
        // "zarnfs.data/name.zpk".
        const std::string name = fs::relative(file.path(), dir_).generic_string();
        out[name] = HexOf(zarnfs::HashContent(bytes.data(), bytes.size()));
      }
    }
    return out;
  }

  // Compares in both directions: the first pass finds missing and changed files, the second finds
  // files nobody expected. The checks are non-fatal, so one run reports every difference.
  void ExpectHashes(const Hashes& expected) const {
    const Hashes found = FolderHashes();
    std::string table;
    // Written in the syntax of the tables in the tests, so the output can be pasted in when the
    // bytes are meant to change.
    for (const auto& [name, hash] : found) table += "      {\"" + name + "\", \"" + hash + "\"},\n";
    for (const auto& [name, hash] : expected) {
      const auto it = found.find(name);
      EXPECT_TRUE(it != found.end()) << name << ": missing, expected " << hash;
      if (it != found.end()) {
        EXPECT_EQ(it->second, hash) << name << ": the bytes changed";
      }
    }
    for (const auto& [name, hash] : found) {
      EXPECT_TRUE(expected.count(name)) << name << ": not expected (" << hash << ")";
    }
    // HasFailure covers the whole test so far, so a failed step while building prints the table
    // too.
    if (HasFailure()) ADD_FAILURE() << "the folder holds:\n" << table;
  }

  // `meta` is a copy, and its FileSize is overwritten with the length of `data`. Callers need not
  // set it, and directories and other entries without data get zero.
  HRESULT Entry(ZarnImageHandle image, const std::string& path, ZarnFileMetadata meta,
                const std::vector<uint8_t>& data = {}) {
    meta.FileSize = static_cast<int64_t>(data.size());
    return Put(image, path, data, meta);
  }
  static HRESULT SetLinux(ZarnImageHandle image, const std::string& path, const std::vector<uint8_t>& metadata) {
    return ZarnSetLinuxMetadata(image, W(path).c_str(), metadata.data(), static_cast<uint32_t>(metadata.size()));
  }
  static HRESULT Link(ZarnImageHandle image, const std::string& link, const std::string& existing) {
    return ZarnCreateHardLink(image, W(link).c_str(), W(existing).c_str());
  }
  // Must come before the hashing, which reads the finished files from disk.
  void Commit(ZarnImageHandle image) {
    ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
    ZarnCloseImage(image);
  }

  // The data folder is made first, for the files whose path lies in it and for FolderHashes, which
  // lists it. The overload below does the same for the other element type.
  void CopyIn(const std::vector<Version1File>& files) {
    fs::create_directories(dir_ / ZARNFS_DATA_FOLDER);
    for (const Version1File& file : files) WriteWholeFile(dir_ / file.path, file.bytes);
  }
  void CopyIn(const std::vector<Version2File>& files) {
    fs::create_directories(dir_ / ZARNFS_DATA_FOLDER);
    for (const Version2File& file : files) WriteWholeFile(dir_ / file.path, file.bytes);
  }

  // The fresh image "img": every kind of thing an image holds.
  void BuildFresh() {
    // The metadata structs hold bare pointers into these vectors, so the vectors live until the
    // end of the function, past every call that uses them.
    const std::vector<uint8_t> sd1 = SecurityDescriptor(1), sd2 = SecurityDescriptor(2),
                               sd3 = SecurityDescriptor(3);
    const std::vector<uint8_t> reparse = ReparseBuffer(12), longReparse = ReparseBuffer(3000);
    const std::vector<uint8_t> ea = EaBuffer("USER.NOTE", "value"), dirEa = EaBuffer("USER.DIR", "d");
    // A null `sd` leaves the descriptor fields as Meta made them. The step moves the time by ten
    // units: step 4999 gives kTime + 49990.
    auto meta = [](uint32_t attributes, const std::vector<uint8_t>* sd, int64_t step = 0) {
      ZarnFileMetadata m = Meta(attributes, kTime + step * 10);
      if (sd != nullptr) {
        m.SecurityDescriptor = const_cast<uint8_t*>(sd->data());
        m.SecurityDescriptorSize = static_cast<uint32_t>(sd->size());
      }
      return m;
    };
    ZarnImageHandle image = nullptr;
    // A null base starts from nothing; ExtendInPlace names "img" as both base and target.
    ASSERT_EQ(Hex(Create(nullptr, "img", &image)), Hex(S_OK));
    // The empty path is the root directory.
    ASSERT_EQ(Hex(Entry(image, "", meta(kDirectory, &sd1))), Hex(S_OK));
    ASSERT_EQ(Hex(SetLinux(image, "", Linux(0040755, 0))), Hex(S_OK));

    // One directory of 5,000 names: every section spans several blocks.
    ASSERT_EQ(Hex(Entry(image, "big", meta(kDirectory, &sd1))), Hex(S_OK));
    // The remainders mix the properties in a fixed pattern. File 21 has descriptor sd2 (21 % 7 is
    // 0), 21 bytes of data and Linux metadata with uid 1 (21 % 3 is 0, 21 % 5 is 1). Every
    // fiftieth file is empty.
    for (uint32_t i = 0; i < 5000; ++i) {
      const std::string path = "big\\name" + std::to_string(i);
      ASSERT_EQ(Hex(Entry(image, path, meta(kArchive, i % 7 == 0 ? &sd2 : &sd1, i), RandomBytes(i % 50, i))),
                Hex(S_OK));
      if (i % 3 == 0) {
        ASSERT_EQ(Hex(SetLinux(image, path, Linux(0100644, i % 5))), Hex(S_OK));
      }
    }

    // Names that differ only in case, and named streams.
    ASSERT_EQ(Hex(Entry(image, "Case", meta(kDirectory, &sd3))), Hex(S_OK));
    // Each of the three holds a different byte, so folding or swapping the names would change what
    // is written.
    ASSERT_EQ(Hex(Entry(image, "Case\\Name", meta(kArchive, &sd1), {'A'})), Hex(S_OK));
    ASSERT_EQ(Hex(Entry(image, "Case\\name", meta(kArchive, &sd1), {'a'})), Hex(S_OK));
    ASSERT_EQ(Hex(Entry(image, "Case\\NAME", meta(kArchive, &sd1), {'N'})), Hex(S_OK));
    ASSERT_EQ(Hex(PutStream(image, "Case\\Name:first", RandomBytes(300, 1))), Hex(S_OK));
    ASSERT_EQ(Hex(PutStream(image, "Case\\Name:second", RandomBytes(70000, 2))), Hex(S_OK));

    // Large data: a zero run inside, and a sparse file that is mostly holes.
    ASSERT_EQ(Hex(Entry(image, "data", meta(kDirectory, &sd1))), Hex(S_OK));
    // 3 MiB of noise with 256 KiB of zeros from offset 1 MiB, bytes 1048576 to 1310719.
    // FreshOverAnExistingName builds the same content again, so size, seed and run must stay equal
    // in both places.
    std::vector<uint8_t> large = RandomBytes(3u << 20, 3);
    std::fill(large.begin() + (1u << 20), large.begin() + (1u << 20) + (256u << 10), 0);
    ASSERT_EQ(Hex(Entry(image, "data\\large.bin", meta(kArchive, &sd2), large)), Hex(S_OK));
    // 2 MiB in all, with 100,000 bytes of noise at offset 1 MiB. The zeros are passed in like any
    // other data, and FileSize counts them.
    std::vector<uint8_t> sparse(2u << 20, 0);
    const std::vector<uint8_t> island = RandomBytes(100000, 4);
    std::copy(island.begin(), island.end(), sparse.begin() + (1u << 20));
    ASSERT_EQ(Hex(Entry(image, "data\\sparse.bin", meta(kArchive | kSparse, &sd2), sparse)), Hex(S_OK));

    // Hard links, reparse data, EAs and the Linux kinds of file.
    ASSERT_EQ(Hex(Entry(image, "links", meta(kDirectory, &sd1))), Hex(S_OK));
    ASSERT_EQ(Hex(Entry(image, "links\\target", meta(kArchive, &sd3), RandomBytes(5000, 5))), Hex(S_OK));
    // With the next link the file has three names, one of them in another directory.
    ASSERT_EQ(Hex(Link(image, "links\\second", "links\\target")), Hex(S_OK));
    ASSERT_EQ(Hex(Link(image, "Case\\third", "links\\target")), Hex(S_OK));
    // A reparse point on a file, with a short buffer and no data; the junction below puts a
    // 3,000-byte buffer on a directory.
    ZarnFileMetadata link = meta(kArchive | kReparsePoint, &sd1);
    link.ReparseData = const_cast<uint8_t*>(reparse.data());
    link.ReparseDataSize = static_cast<uint32_t>(reparse.size());
    ASSERT_EQ(Hex(Entry(image, "links\\symbolic", link)), Hex(S_OK));
    ZarnFileMetadata junction = meta(kDirectory | kReparsePoint, &sd1);
    junction.ReparseData = const_cast<uint8_t*>(longReparse.data());
    junction.ReparseDataSize = static_cast<uint32_t>(longReparse.size());
    ASSERT_EQ(Hex(Entry(image, "links\\junction", junction)), Hex(S_OK));
    ZarnFileMetadata withEa = meta(kArchive, &sd1);
    withEa.EaBuffer = const_cast<uint8_t*>(ea.data());
    withEa.EaBufferSize = static_cast<uint32_t>(ea.size());
    ASSERT_EQ(Hex(Entry(image, "links\\ea", withEa, {'e'})), Hex(S_OK));
    ZarnFileMetadata dirWithEa = meta(kDirectory, &sd2);
    dirWithEa.EaBuffer = const_cast<uint8_t*>(dirEa.data());
    dirWithEa.EaBufferSize = static_cast<uint32_t>(dirEa.size());
    // This directory carries both kinds of extended attribute: the EA buffer here and a Linux
    // attribute in the next call.
    ASSERT_EQ(Hex(Entry(image, "linux", dirWithEa)), Hex(S_OK));
    // The modes are octal, as in stat: 004 is a directory, 001 a fifo, 002 a character device and
    // 010 a regular file. The 4 in 0104755 is the setuid bit.
    ASSERT_EQ(Hex(SetLinux(image, "linux", Linux(0041777, 0, {{"user.note", {'n'}}}))), Hex(S_OK));
    ASSERT_EQ(Hex(Entry(image, "linux\\fifo", meta(kArchive, &sd1))), Hex(S_OK));
    ASSERT_EQ(Hex(SetLinux(image, "linux\\fifo", Linux(0010600, 1000))), Hex(S_OK));
    ASSERT_EQ(Hex(Entry(image, "linux\\null", meta(kArchive, &sd1))), Hex(S_OK));
    ASSERT_EQ(Hex(SetLinux(image, "linux\\null", Linux(0020666, 0, {}, 1, 3))), Hex(S_OK));
    ASSERT_EQ(Hex(Entry(image, "linux\\tool", meta(kArchive, &sd1), RandomBytes(900, 6))), Hex(S_OK));
    // Two attributes of a few bytes beside one of 20,000, so small and large values meet in one
    // entry.
    ASSERT_EQ(Hex(SetLinux(image, "linux\\tool",
                           Linux(0104755, 0,
                                 {{"security.capability", {1, 0, 0, 2, 0, 0x20, 0, 0}},
                                  {"system.posix_acl_access", {2, 0, 0, 0, 1, 0, 6, 0, 0xff, 0xff, 0xff, 0xff}},
                                  {"trusted.x", RandomBytes(20000, 7)}}))),
              Hex(S_OK));

    // A deep path.
    std::string deep = "deep";
    ASSERT_EQ(Hex(Entry(image, deep, meta(kDirectory, &sd1))), Hex(S_OK));
    // Each turn appends to the path and creates that directory, so a parent is there before its
    // child. The step gives every level its own time.
    for (int level = 0; level < 30; ++level) {
      deep += "\\level" + std::to_string(level);
      ASSERT_EQ(Hex(Entry(image, deep, meta(kDirectory, &sd1, level))), Hex(S_OK));
    }
    ASSERT_EQ(Hex(Entry(image, deep + "\\leaf", meta(kArchive, &sd1), {'l'})), Hex(S_OK));
    Commit(image);
  }

  // Extends "img" in place: a file in a middle block replaced, a name added
  // to the big directory, a subtree dropped, a hard link and a stream added.
  void ExtendInPlace() {
    ZarnImageHandle image = nullptr;
    // Needs the "img" that BuildFresh committed.
    ASSERT_EQ(Hex(Create("img", "img", &image)), Hex(S_OK));
    // This file was empty before, as 2500 % 50 is 0; now it has 4,000 bytes and no descriptor
    // passed with it.
    ASSERT_EQ(Hex(Entry(image, "big\\name2500", Meta(kArchive, kTime + 1000), RandomBytes(4000, 8))), Hex(S_OK));
    ASSERT_EQ(Hex(Entry(image, "big\\added", Meta(kArchive, kTime + 1001), RandomBytes(10, 9))), Hex(S_OK));
    // A file takes the place of a directory, which is what drops level1 to level29 and the leaf.
    ASSERT_EQ(Hex(Entry(image, "deep\\level0", Meta(kArchive, kTime + 1002), {'x'})), Hex(S_OK));
    // The link's target comes from the base image and was not written in this session.
    ASSERT_EQ(Hex(Link(image, "big\\large.bin", "data\\large.bin")), Hex(S_OK));
    ASSERT_EQ(Hex(PutStream(image, "Case\\name:added", RandomBytes(100, 10))), Hex(S_OK));
    Commit(image);
  }

  // Extends an image of an older version in place.
  void ExtendOld(const char* name) {
    // `name` has to be one of the images CopyIn placed. All changes go into a new directory, and
    // none of them names an old entry.
    ZarnImageHandle image = nullptr;
    ASSERT_EQ(Hex(Create(name, name, &image)), Hex(S_OK));
    ASSERT_EQ(Hex(Entry(image, "added", Meta(kDirectory, kTime))), Hex(S_OK));
    ASSERT_EQ(Hex(Entry(image, "added\\file", Meta(kArchive, kTime + 1), RandomBytes(200000, 11))), Hex(S_OK));
    ASSERT_EQ(Hex(SetLinux(image, "added\\file", Linux(0100600, 7))), Hex(S_OK));
    ASSERT_EQ(Hex(PutStream(image, "added\\file:s", RandomBytes(40, 12))), Hex(S_OK));
    ASSERT_EQ(Hex(Link(image, "added\\again", "added\\file")), Hex(S_OK));
    Commit(image);
  }
};

TEST_F(GoldenImages, Fresh) {
  BuildFresh();
  ExpectHashes({
      {"img", "fd6ca7315fea208141e4908066597f45"},
      {"zarnfs.data/06bf92694ec4b2bbc5172825af7ae956.zpk", "de31a3f2104e5d7a918c4fe836a42bb1"},
  });
}

// The first data file has the same hash as in Fresh: extending writes a second one beside it and
// leaves the first as it was.
TEST_F(GoldenImages, ExtendedInPlace) {
  BuildFresh();
  ExtendInPlace();
  ExpectHashes({
      {"img", "95717fd7dbe3d34f4dd6f17d7c471bf9"},
      {"zarnfs.data/06bf92694ec4b2bbc5172825af7ae956.zpk", "de31a3f2104e5d7a918c4fe836a42bb1"},
      {"zarnfs.data/3aaab0f471f1ac6de65cda920ed855ef.zpk", "01bc6bbcdebe8f5505b036821f7d357e"},
  });
}

// Only "rich" is extended. "img" and "next" are listed because ExpectHashes fails on any file it
// was not told of.
TEST_F(GoldenImages, ExtendedOverVersion1) {
  CopyIn(Version1Files());
  ExtendOld("rich");
  ExpectHashes({
      {"img", "dc3252a97a37e8b370a6b679f38532d5"},
      {"next", "17dc57d166a4675f7d4592b8f06aabea"},
      {"rich", "486eb0660c8ec6ebe6a31a64927c2592"},
      {"zarnfs.data/6f1a981dfd1c106a775085d1bff3b00d.zpk", "7cba1cb02238c5697dbb46334b06032e"},
      {"zarnfs.data/80965c291d58aa8ed2f872639e018489.zpk", "08fb0efc15db3094bf5c1be45c59a91e"},
      {"zarnfs.data/c71f9a775b74fece3055fc4a139a576d.zpk", "64e77c272d5424ada556f049ec538d6a"},
      {"zarnfs.data/cf7e2a5be9db125f3ebd67146a9cfb50.zpk", "097fdd468decf1f8f00ca025b384c596"},
  });
}

TEST_F(GoldenImages, ExtendedOverVersion2) {
  CopyIn(Version2Files());
  ExtendOld("plain");
  ExpectHashes({
      {"plain", "7f4d2122f835a8b94c140b5938ecc1c7"},
      {"zarnfs.data/1e50c14b7e7b3e6458b8c17be63ccff0.zpk", "8dd6e9f8fa03beb3af8cea3103d1175f"},
      {"zarnfs.data/e9cf8f45e57eeb535ce72101ec6db63b.zpk", "c4696e3b20b25a76971e807a1ceeb75f"},
  });
}

TEST_F(GoldenImages, FreshOverAnExistingName) {
  BuildFresh();
  // The option is set without an image handle, so it applies to whatever is created until it is
  // cleared.
  ASSERT_EQ(Hex(ZarnSetImageOption(ZARN_OPTION_FRESH_IMAGE, 1)), Hex(S_OK));
  ZarnImageHandle image = nullptr;
  const HRESULT created = Create("img", "img", &image);
  // Cleared before the result is checked: a failed assert leaves the test, and the option would
  // stay on for the tests that follow.
  ZarnSetImageOption(ZARN_OPTION_FRESH_IMAGE, 0);
  ASSERT_EQ(Hex(created), Hex(S_OK));
  ASSERT_EQ(Hex(Entry(image, "data", Meta(kDirectory, kTime))), Hex(S_OK));
  // The same bytes as data\large.bin in BuildFresh.
  std::vector<uint8_t> large = RandomBytes(3u << 20, 3);
  std::fill(large.begin() + (1u << 20), large.begin() + (1u << 20) + (256u << 10), 0);
  ASSERT_EQ(Hex(Entry(image, "data\\large.bin", Meta(kArchive, kTime), large)), Hex(S_OK));
  ASSERT_EQ(Hex(Entry(image, "new", Meta(kArchive, kTime), {'n'})), Hex(S_OK));
  Commit(image);
  // The earlier data file is still in the folder with its hash from Fresh, although "img" was made
  // anew over it.
  ExpectHashes({
      {"img", "1e257f080870ccad3ea69417415603d1"},
      {"zarnfs.data/06bf92694ec4b2bbc5172825af7ae956.zpk", "de31a3f2104e5d7a918c4fe836a42bb1"},
      {"zarnfs.data/7a4431bf41a43325762bbf35c95a450e.zpk", "ae09abe7a3b5bd9dbafd515d76a1257d"},
  });
}

}  // namespace
}  // namespace zarnfs_test
