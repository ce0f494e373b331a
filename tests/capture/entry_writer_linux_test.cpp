// WriteEntry on real Linux entries through the platform's stand-ins and the
// real image store, read back through the store's reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "capture/entry_writer.h"
#include "capture/store_calls.h"
#include "capture/extended_attributes.h"
#include "platform/layout/ea.h"
#include "platform/seam.h"
#include "tests/capture/capture_fixture.h"
#include "tests/support/fake_ntfs_attributes.h"
#include "tests/support/temp_tree.h"
#include "zarnfs/reader.h"

namespace capture_test {
namespace {

using test_support::FakeNtfsAttributes;
using test_support::TempTree;
using test_support::WinPathOf;

// Preset for the attributes output. A WriteEntry that succeeded without setting it would leave
// this pattern, which the comparisons with the stored entry would then expose.
constexpr DWORD kUntouched = 0xA5A5A5A5;
// ACCESS_SYSTEM_SECURITY is the right that reading a SACL needs; GENERIC_READ alone doesn't
// include it.
constexpr DWORD kEntryAccess = GENERIC_READ | ACCESS_SYSTEM_SECURITY;
// Backup semantics let CreateFileW open directories, and the reparse flag opens a link itself
// instead of its target. Without the latter the direct answers for a link would describe another
// file.
constexpr DWORD kEntryFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

WideString Wide(const std::string& text) {
  WideString out;
  EXPECT_TRUE(os::Utf8ToWide(text, &out));
  return out;
}

// What the platform itself answers for an entry, to compare with the image.
struct DirectAnswers {
  std::vector<uint8_t> securityDescriptor;
  std::vector<uint8_t> reparseData;
  std::vector<uint8_t> extendedAttributes;
};

// Opens the entry, collects its descriptor, reparse data and extended attributes, and closes it
// again. Tests call it before WriteEntry, and the link test once more afterwards, to have bytes to
// compare with those read from the image. If the open fails, the answers stay empty and the test
// is marked as failed.
DirectAnswers AskDirectly(const WideString& path) {
  DirectAnswers answers;
  HANDLE file = os::CreateFileW(path.c_str(), kEntryAccess, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, kEntryFlags, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  if (file == INVALID_HANDLE_VALUE) return answers;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_EQ(os::GetSecurityInfo(file, SE_FILE_OBJECT, 0x9F, nullptr, nullptr, nullptr, nullptr,
                                &descriptor),
            0u);
  if (descriptor != nullptr) {
    const auto* bytes = static_cast<const uint8_t*>(descriptor);
    // The descriptor belongs to the caller and must go back through LocalFree, so its bytes are
    // copied out first.
    answers.securityDescriptor.assign(bytes, bytes + os::GetSecurityDescriptorLength(descriptor));
    os::LocalFree(descriptor);
  }
  // 16384 bytes is the largest reparse buffer Windows allows. For an entry that is no reparse
  // point the call fails and reparseData stays empty, which is not an error here.
  std::vector<uint8_t> reparse(16384);
  DWORD returned = 0;
  if (os::DeviceIoControl(file, FSCTL_GET_REPARSE_POINT, nullptr, 0, reparse.data(), 16384,
                          &returned, nullptr)) {
    reparse.resize(returned);
    answers.reparseData = reparse;
  }
  answers.extendedAttributes = pelorin::GetExtendedAttributes(file);
  os::CloseHandle(file);
  return answers;
}

class WriteEntryOnLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts with a new image of its own. The ASSERT stops the test at once if it can't
    // be created, since the later steps need the handle.
    ASSERT_EQ(store::ZarnCreateImage(images.WinPath().c_str(), nullptr, WIDE("capture.zarn"), &image),
              S_OK);
  }
  void TearDown() override {
    // Still set only when a test ended before Commit closed the image; Commit clears the handle so
    // that it isn't closed twice.
    if (image != nullptr) store::ZarnCloseImage(image);
  }

  // Takes the path in Linux form and turns '/' into '\\', as WriteEntry is given Windows paths:
  // "a/b" goes in as "a\\b". An empty path means the tree's root. The source root is that of tree
  // in every call.
  HRESULT Write(const WideString& imageRoot, const std::string& relativePath, DWORD* attributes) {
    WideString relative = Wide(relativePath);
    for (WCHAR& c : relative) {
      if (c == u'/') c = u'\\';
    }
    return pelorin::WriteEntry(image, tree.WinPath(), imageRoot, relative, *attributes);
  }

  // Commits and closes the image, then opens it for reading.
  void Commit() {
    // Ends the writing phase: commit, close, then open the same file through the reader. Writes
    // must come before this call and the reader helpers after it, because reader is null until
    // then and image is null from then on.
    ASSERT_EQ(store::ZarnCommitImage(image), S_OK);
    store::ZarnCloseImage(image);
    image = nullptr;
    ASSERT_EQ(zarnfs::ImageReader::Open(images.WinPath(), WIDE("capture.zarn"), &reader), S_OK);
  }

  // Looks the path up from the image's root, with backslashes between the parts, and gives the
  // stored metadata. The record id in it is what Data, Stream and Security take.
  zarnfs::EntryInfo Entry(const WideString& path) {
    uint32_t id = 0;
    zarnfs::EntryInfo info;
    EXPECT_EQ(reader->Lookup(path, &id), S_OK) << Narrow(path);
    EXPECT_EQ(reader->GetEntry(id, &info), S_OK);
    return info;
  }

  std::string Data(uint32_t id) {
    std::string data;
    std::vector<char> chunk(100000);
    size_t got = 0;
    do {
      // The size gathered so far is the next offset, and a read of 0 bytes ends the loop. 70000
      // bytes delivered in one piece therefore take two calls, one at offset 0 and one at 70000.
      EXPECT_EQ(reader->ReadData(id, data.size(), chunk.data(), chunk.size(), &got), S_OK);
      data.append(chunk.data(), got);
    } while (got > 0);
    return data;
  }

  std::string Stream(uint32_t id, const WideString& name) {
    // One read from offset 0, so a stream's text is seen up to 4096 bytes; the streams written by
    // these tests are much shorter.
    std::vector<char> buffer(4096);
    size_t got = 0;
    EXPECT_EQ(reader->ReadStream(id, name, 0, buffer.data(), buffer.size(), &got), S_OK);
    return std::string(buffer.data(), got);
  }

  std::vector<uint8_t> Security(uint32_t id) {
    std::vector<uint8_t> bytes;
    EXPECT_EQ(reader->GetSecurityDescriptor(id, &bytes), S_OK);
    return bytes;
  }

  TempTree tree;
  // A tree apart from the source tree, so that the image file never shows up among the entries
  // being captured.
  TempTree images;
  ZarnImageHandle image = nullptr;
  std::unique_ptr<zarnfs::ImageReader> reader;
  // Installed as the module's load would do, so failures that leave as exceptions behave as they
  // do there.
  ScopedExceptionHook exceptionHook;
};

TEST_F(WriteEntryOnLinuxTest, FileWithItsDataTimesAndSecurity) {
  const std::string data = Pattern(70000);
  tree.WriteFile("f", data);
  // A day ahead of the clock, so a time set from it can't coincide with the birth time the file
  // got from WriteFile a moment ago.
  const int64_t future = static_cast<int64_t>(std::time(nullptr)) + 86400;
  tree.SetTimes("f", future, 1000000000, 123456700);
  // Taken after SetTimes, because setting times moves a file's change time on Linux, and before
  // WriteEntry, so the image is compared with the state it was given.
  const TempTree::Times before = tree.TimesOf("f");
  const DirectAnswers direct = AskDirectly(WinPathOf(tree.Path("f")));
  DWORD attributes = kUntouched;

  ASSERT_EQ(Write(WIDE(""), "f", &attributes), S_OK);
  Commit();

  const zarnfs::EntryInfo entry = Entry(WIDE("f"));
  // Just two bits are checked by value; the whole word is then compared with what WriteEntry
  // returned, which leaves room for other bits the platform may report.
  EXPECT_EQ(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_NE(attributes & FILE_ATTRIBUTE_ARCHIVE, 0u);
  EXPECT_EQ(entry.attributes, attributes);
  EXPECT_EQ(entry.size, data.size());
  // A plain truth check, since EXPECT_EQ would print both 70000-byte strings on a mismatch.
  EXPECT_TRUE(Data(entry.recordId) == data) << "data differs";
  EXPECT_EQ(entry.lastWriteTime, before.lastWrite);
  EXPECT_EQ(entry.lastAccessTime, before.lastAccess);
  EXPECT_EQ(entry.changeTime, before.change);
  EXPECT_NE(entry.creationTime, entry.lastWriteTime) << "creation is the birth time, not mtime";
  EXPECT_GT(entry.creationTime, 0);
  EXPECT_FALSE(direct.securityDescriptor.empty());
  EXPECT_EQ(Security(entry.recordId), direct.securityDescriptor);
  EXPECT_EQ(entry.reparseDataSize, 0u);
  EXPECT_EQ(entry.eaBufferSize, 0u);
  EXPECT_EQ(entry.streamCount, 0u);
}

TEST_F(WriteEntryOnLinuxTest, EmptyFileAndDirectory) {
  tree.WriteFile("empty", "");
  // The inner directory is there so that the child count of 0 below means something.
  tree.MakeDirectory("dir/inner");
  DWORD fileAttributes = kUntouched;
  DWORD dirAttributes = kUntouched;

  ASSERT_EQ(Write(WIDE(""), "empty", &fileAttributes), S_OK);
  ASSERT_EQ(Write(WIDE(""), "dir", &dirAttributes), S_OK);
  Commit();

  const zarnfs::EntryInfo file = Entry(WIDE("empty"));
  EXPECT_EQ(file.size, 0u);
  EXPECT_FALSE(file.isDirectory);
  EXPECT_EQ(file.attributes, fileAttributes);
  const zarnfs::EntryInfo dir = Entry(WIDE("dir"));
  EXPECT_TRUE(dir.isDirectory);
  EXPECT_EQ(dir.size, 0u);
  EXPECT_NE(dirAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_EQ(dir.attributes, dirAttributes);
  EXPECT_EQ(dir.childCount, 0u) << "WriteEntry writes one entry, not its children";
}

TEST_F(WriteEntryOnLinuxTest, SymbolicLinkIsStoredAsItselfAndNeverFollowed) {
  tree.WriteFile("target", "TARGET DATA");
  tree.Symlink("target", "link");
  // Nothing exists at this target, so any step that followed the link would fail, whereas
  // following the first link would bring in "TARGET DATA".
  tree.Symlink("/nonexistent/elsewhere", "dangling");
  for (const char* name : {"link", "dangling"}) {
    SCOPED_TRACE(name);
    const DirectAnswers direct = AskDirectly(WinPathOf(tree.Path(name)));
    // Without this check, the comparison after the commit could pass with both sides empty.
    ASSERT_FALSE(direct.reparseData.empty());
    DWORD attributes = kUntouched;
    ASSERT_EQ(Write(WIDE(""), name, &attributes), S_OK);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  }
  Commit();
  for (const char* name : {"link", "dangling"}) {
    SCOPED_TRACE(name);
    const zarnfs::EntryInfo entry = Entry(Wide(name));
    EXPECT_EQ(entry.reparseTag, IO_REPARSE_TAG_SYMLINK);
    std::vector<uint8_t> reparse;
    ASSERT_EQ(reader->GetReparseData(entry.recordId, &reparse), S_OK);
    EXPECT_EQ(reparse, AskDirectly(WinPathOf(tree.Path(name))).reparseData);
    EXPECT_EQ(entry.size, 0u);
    EXPECT_EQ(Data(entry.recordId), "") << "the target's data is never read";
  }
}

// Walks a FILE_FULL_EA_INFORMATION chain into "name=value" texts; a damaged
// chain adds "damaged".
std::vector<std::string> EaEntries(const std::vector<uint8_t>& chain) {
  std::vector<std::string> entries;
  layout::EaIterator it(chain, layout::EaForm::kFullEaInformation);
  layout::EaView entry;
  // Next gives false at the end of the chain and also on damage; failed() below tells the two
  // apart.
  while (it.Next(&entry)) {
    entries.push_back(std::string(entry.name) + "=" + std::string(entry.value.begin(), entry.value.end()));
  }
  if (it.failed()) entries.push_back("damaged");
  return entries;
}

TEST_F(WriteEntryOnLinuxTest, UserAttributesBecomeTheExtendedAttributeChain) {
  tree.WriteFile("ea", "x");
  tree.SetXattr("ea", "user.alpha", "one");
  tree.SetXattr("ea", "user.beta", "two-two");
  const DirectAnswers direct = AskDirectly(WinPathOf(tree.Path("ea")));
  DWORD attributes = kUntouched;

  ASSERT_EQ(Write(WIDE(""), "ea", &attributes), S_OK);
  Commit();

  const zarnfs::EntryInfo entry = Entry(WIDE("ea"));
  std::vector<uint8_t> eas;
  ASSERT_EQ(reader->GetExtendedAttributes(entry.recordId, &eas), S_OK);
  // Compares the raw chain byte for byte, padding and order included. The decoded names and values
  // are checked separately below, since both sides of this comparison come through the same query
  // function.
  EXPECT_EQ(eas, direct.extendedAttributes);
  std::vector<std::string> found = EaEntries(eas);
  // Linux promises no order for listed attributes, so the texts are sorted before they are
  // compared.
  std::sort(found.begin(), found.end());
  // The "user." prefix is dropped: user.alpha is stored as alpha.
  EXPECT_EQ(found, (std::vector<std::string>{"alpha=one", "beta=two-two"}));
  EXPECT_EQ(entry.streamCount, 0u) << "on a plain Linux file user.* are EAs, not streams";
}

TEST_F(WriteEntryOnLinuxTest, NtfsMetadataGivesBitsTimesDescriptorEasAndNamedStreams) {
  tree.WriteFile("ntfs", "main data");
  tree.SetXattr("ntfs", "user.note", "stream bytes");
  tree.SetXattr("ntfs", "user.empty", "");
  FakeNtfsAttributes ntfs;
  const std::string path = tree.Path("ntfs");
  ntfs.Set(path, "system.ntfs_attrib", U32(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN));
  // creation, last write, last access, change
  ntfs.Set(path, "system.ntfs_times",
           Concat({U32(111), U32(0), U32(222), U32(0), U32(333), U32(0), U32(444), U32(0)}));
  // Self-relative, owner BUILTIN\Administrators at offset 20.
  const std::vector<uint8_t> descriptor = {1, 0, 0x00, 0x80, 20, 0, 0, 0, 0, 0, 0, 0,
                                           0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0,
                                           0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
  ntfs.Set(path, "system.ntfs_acl", descriptor);
  // ntfs-3g's record form: the last record's offset is not 0.
  std::vector<uint8_t> eaRecord = {12, 0, 0, 0, 0, 1, 2, 0, 'K', 0, 'v', 'w'};
  ntfs.Set(path, "system.ntfs_ea", eaRecord);
  DWORD attributes = kUntouched;

  // With "top" as image root the entry lands at top\ntfs. No call writes an entry for top itself,
  // yet the lookup below has to pass through it.
  ASSERT_EQ(Write(WIDE("top"), "ntfs", &attributes), S_OK);
  Commit();

  EXPECT_EQ(attributes, static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN));
  const zarnfs::EntryInfo entry = Entry(WIDE("top\\ntfs"));
  EXPECT_EQ(entry.attributes, attributes);
  EXPECT_EQ(entry.creationTime, 111);
  EXPECT_EQ(entry.lastWriteTime, 222);
  EXPECT_EQ(entry.lastAccessTime, 333);
  EXPECT_EQ(entry.changeTime, 444);
  EXPECT_EQ(Security(entry.recordId), descriptor);
  std::vector<uint8_t> eas;
  ASSERT_EQ(reader->GetExtendedAttributes(entry.recordId, &eas), S_OK);
  eaRecord[0] = 0;  // the chain's last offset is 0
  EXPECT_EQ(eas, eaRecord);
  EXPECT_EQ(Data(entry.recordId), "main data");
  std::vector<zarnfs::NamedStreamInfo> streams;
  ASSERT_EQ(reader->ListStreams(entry.recordId, &streams), S_OK);
  std::vector<std::string> names;
  for (const auto& s : streams) names.push_back(Narrow(s.name) + "=" + std::to_string(s.size));
  std::sort(names.begin(), names.end());
  // The same kind of user attributes that became EAs in the test before are named streams here,
  // because the file has NTFS metadata. "stream bytes" is 12 bytes long, and the empty attribute
  // still gives a stream, of size 0.
  EXPECT_EQ(names, (std::vector<std::string>{"empty=0", "note=12"}));
  EXPECT_EQ(Stream(entry.recordId, WIDE("note")), "stream bytes");
}

TEST_F(WriteEntryOnLinuxTest, RootEntryIsTheImageRootOrTheEntryAtImageRoot) {
  tree.WriteFile("f", "child");
  FakeNtfsAttributes ntfs;
  // Fixes the attribute word to exactly the directory bit, which allows the exact comparison of
  // rootAttributes below.
  ntfs.Set(tree.Path(), "system.ntfs_attrib", U32(FILE_ATTRIBUTE_DIRECTORY));
  tree.SetXattr("", "user.rootnote", "R");
  DWORD rootAttributes = kUntouched;
  DWORD placedAttributes = kUntouched;
  DWORD childAttributes = kUntouched;

  // An empty relative path stands for the source root. With an empty image root it becomes the
  // image's own root; with sub\dir it becomes an entry at that path. The child f then joins under
  // the same image root, after its parent.
  ASSERT_EQ(Write(WIDE(""), "", &rootAttributes), S_OK);
  ASSERT_EQ(Write(WIDE("sub\\dir"), "", &placedAttributes), S_OK);
  ASSERT_EQ(Write(WIDE("sub\\dir"), "f", &childAttributes), S_OK);
  Commit();

  EXPECT_EQ(rootAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  zarnfs::EntryInfo root;
  ASSERT_EQ(reader->GetEntry(reader->RootId(), &root), S_OK);
  EXPECT_EQ(root.attributes, rootAttributes);
  EXPECT_EQ(Stream(reader->RootId(), WIDE("rootnote")), "R")
      << "the root's named stream is created at \":rootnote\"";
  const zarnfs::EntryInfo placed = Entry(WIDE("sub\\dir"));
  EXPECT_TRUE(placed.isDirectory);
  EXPECT_EQ(placed.attributes, placedAttributes);
  EXPECT_EQ(Stream(placed.recordId, WIDE("rootnote")), "R");
  EXPECT_EQ(Data(Entry(WIDE("sub\\dir\\f")).recordId), "child");
}

// The names the platform lists for the tree's root, as the walk sees them.
std::vector<WideString> ListedNames(const WideString& directory) {
  std::vector<WideString> names;
  WIN32_FIND_DATAW data{};
  const WideString pattern = directory + WIDE("\\*");
  // A failed search gives an empty list. In the test below nothing would then be written, and its
  // lookups would fail.
  HANDLE find = os::FindFirstFileW(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const WideString name = data.cFileName;
    if (name != WIDE(".") && name != WIDE("..")) names.push_back(name);
  } while (os::FindNextFileW(find, &data));
  os::FindClose(find);
  return names;
}

// Every Linux name goes in, under the Windows form that gives it back
// (platform/linux_names.h), with its data.
TEST_F(WriteEntryOnLinuxTest, NamesWindowsCannotHoldGoInUnderTheirWindowsForm) {
  struct Case {
    const char* linuxName;
    WideString imageName;
  };
  // A character Windows reserves moves to U+F000 plus its code: '*' is 0x2A and becomes U+F02A. A
  // dot moves this way when it ends the name. The byte 0xFF, which isn't valid UTF-8, becomes the
  // single unit 0xDCFF.
  const Case cases[] = {
      {"star*name", WIDE("star\uF02Aname")},
      {"colon:name", WIDE("colon\uF03Aname")},
      {"back\\slash", WIDE("back\uF05Cslash")},
      {"trailing.", WIDE("trailing\uF02E")},
      {"bad\xff" "utf8", WIDE("bad\xDCFF" "utf8")},
  };
  TempTree local;
  // Each file holds its own Linux name as data, so reading it back proves which file ended up
  // under which image name.
  for (const Case& c : cases) local.WriteFile(c.linuxName, c.linuxName);
  for (const WideString& name : ListedNames(local.WinPath())) {
    DWORD attributes = kUntouched;
    // Calls WriteEntry directly, as the walk's names are already in Windows form and come from a
    // tree other than the fixture's.
    EXPECT_EQ(pelorin::WriteEntry(image, local.WinPath(), WIDE(""), name, attributes), S_OK) << Narrow(name);
  }
  Commit();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linuxName);
    uint32_t id = 0;
    ASSERT_EQ(reader->Lookup(c.imageName, &id), S_OK);
    EXPECT_EQ(Data(id), c.linuxName);
  }
}

}  // namespace
}  // namespace capture_test
