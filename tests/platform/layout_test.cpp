// The checked readers and the writers of the Windows layouts: good buffers,
// every truncation, offsets out of range, and writer-to-reader round trips.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/layout/ea.h"
#include "platform/layout/reparse.h"
#include "platform/layout/security_descriptor.h"
#include "platform/layout/stream_information.h"
#include "platform/types.h"

namespace {

using Buffer = std::vector<uint8_t>;

// Copies the value in with memcpy, so the offset need not be aligned for T. The bytes land in host
// order, which matches the layouts on a little-endian machine. A failed bound check returns from
// this helper only: the calling test goes on with its buffer unchanged.
template <class T>
void Put(Buffer* buffer, size_t offset, T value) {
  ASSERT_LE(offset + sizeof(T), buffer->size());
  std::memcpy(buffer->data() + offset, &value, sizeof(T));
}

// The layouts' limit is the system's (the SDK's on Windows).
static_assert(layout::kMaximumReparseDataBufferSize == MAXIMUM_REPARSE_DATA_BUFFER_SIZE);

// The length must not exceed the buffer's size, or the end iterator would pass the end. The copy
// holds exactly that many bytes, so a reader gets no sight of what was cut off.
Buffer Cut(const Buffer& buffer, size_t length) { return Buffer(buffer.begin(), buffer.begin() + long(length)); }

// --- Security descriptors.

const layout::Sid kOwner = layout::UnixUserSid(1000);
const layout::Sid kGroup = layout::UnixGroupSid(100);

// The third entry carries a non-zero flag, so the comparison of flags after reading has something
// to tell apart from a default of 0.
std::vector<layout::Ace> SampleAces() {
  return {{layout::kAccessAllowedAceType, 0, layout::kUnixFullMask, kOwner},
          {layout::kAccessAllowedAceType, 0, layout::kUnixReadMask, kGroup},
          {layout::kAccessAllowedAceType, layout::kInheritOnlyAce, layout::kUnixReadMask, layout::EveryoneSid()}};
}

Buffer SampleDescriptor() {
  return layout::BuildSelfRelativeDescriptor(kOwner, kGroup, SampleAces(), layout::kSeDaclProtected);
}

// Drops the parts and keeps the verdict. The damage cases rely on this one call checking the SIDs,
// the ACL and its ACEs too, not just the header.
bool DescriptorValid(const Buffer& d) {
  layout::DescriptorParts parts;
  return layout::ReadSelfRelativeDescriptor(d, &parts);
}

TEST(SecurityDescriptorLayout, BuilderWritesTheSidsBigEndianAndTheReaderGivesEveryPartBack) {
  const Buffer d = SampleDescriptor();
  // Header, owner at 20: S-1-22-1-1000 is revision 1, two sub-authorities,
  // authority 22 in six big-endian bytes, then 1 and 1000.
  const Buffer owner = {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0xE8, 0x03, 0, 0};
  // Stops the test before the 16 bytes of the owner SID, 20 to 35, are taken from a shorter
  // buffer.
  ASSERT_GE(d.size(), 36u);
  EXPECT_EQ(Buffer(d.begin() + 20, d.begin() + 36), owner);
  EXPECT_EQ(d[0], 1);
  // Control is little-endian at bytes 2 and 3: self-relative, DACL protected and DACL present. The
  // caller passed only the protected bit, so the builder adds the other two itself.
  EXPECT_EQ(d[2] | d[3] << 8, 0x8000 | 0x1000 | 0x0004);

  layout::DescriptorParts parts;
  ASSERT_TRUE(layout::ReadSelfRelativeDescriptor(d, &parts));
  EXPECT_EQ(parts.length, d.size());
  EXPECT_EQ(parts.owner, 20u);
  // An offset of 0 means the part is absent.
  EXPECT_EQ(parts.sacl, 0u);
  layout::Sid sid;
  ASSERT_TRUE(layout::ReadSid(d, parts.owner, d.size(), &sid));
  EXPECT_EQ(sid, kOwner);
  // The kind has to match the SID's own: a user SID gives its number as a user and nothing as a
  // group, so the two kinds of id cannot be mixed up.
  EXPECT_EQ(layout::UnixIdOf(sid, layout::kUnixUserKind), 1000u);
  EXPECT_EQ(layout::UnixIdOf(sid, layout::kUnixGroupKind), std::nullopt);
  ASSERT_TRUE(layout::ReadSid(d, parts.group, d.size(), &sid));
  EXPECT_EQ(sid, kGroup);

  layout::AclView acl;
  std::vector<layout::AceView> aces;
  // Reading goes in layers: the ACL view bounds the ACEs, and each ACE view then bounds its mask
  // and SID. The counts are compared before the loop because it indexes the expected list by the
  // same number.
  ASSERT_TRUE(layout::ReadAcl(d, parts.dacl, &acl));
  ASSERT_TRUE(layout::ReadAces(d, acl, &aces));
  const std::vector<layout::Ace> expected = SampleAces();
  ASSERT_EQ(aces.size(), expected.size());
  for (size_t i = 0; i < aces.size(); ++i) {
    uint32_t mask = 0;
    ASSERT_TRUE(layout::ReadAccessAce(d, aces[i], &mask, &sid)) << "ACE " << i;
    EXPECT_EQ(aces[i].flags, expected[i].flags) << "ACE " << i;
    EXPECT_EQ(mask, expected[i].mask) << "ACE " << i;
    EXPECT_EQ(sid, expected[i].sid) << "ACE " << i;
  }
}

TEST(SecurityDescriptorLayout, EveryTruncationIsRefused) {
  const Buffer d = SampleDescriptor();
  // No cut can pass, because the furthest part ends at the descriptor's last byte: even the
  // longest cut takes a byte from it.
  for (size_t length = 0; length < d.size(); ++length) {
    EXPECT_FALSE(DescriptorValid(Cut(d, length))) << "cut at " << length;
  }
}

TEST(SecurityDescriptorLayout, DamagedHeadersSidsAclsAndAcesAreRefused) {
  const Buffer good = SampleDescriptor();
  layout::DescriptorParts parts;
  ASSERT_TRUE(layout::ReadSelfRelativeDescriptor(good, &parts));
  // The ACEs follow the ACL header directly, so the cases below can reach the first one's size
  // field at firstAce + 2.
  const size_t firstAce = parts.dacl + sizeof(layout::AclHeader);
  struct Case {
    const char* name;
    size_t offset;
    std::vector<uint8_t> bytes;  // written at offset
  };
  // Offsets 4, 8 and 12 hold the owner, group and SACL offsets. Byte 3 is Control's high byte,
  // normally 0x90; 0x10 clears just the self-relative bit. An offset of 2^32 - 1 would wrap if a
  // length were added in 32 bits. A sub-authority count of 255 asks for 8 + 4 * 255 = 1028 bytes.
  // The SACL offset is refused although Control does not mark a SACL as present.
  const Case cases[] = {
      {"descriptor revision 2", 0, {2}},
      {"not self-relative", 3, {0x10}},
      {"owner offset past the end", 4, {0xFF, 0xFF, 0, 0}},
      {"owner offset 2^32 - 1", 4, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"group SID header cut by the end", 8, {static_cast<uint8_t>(good.size() - 4), 0, 0, 0}},
      {"SACL offset past the end", 12, {0xFF, 0, 0, 0}},
      {"owner SID revision 0", parts.owner, {0}},
      {"owner SID with more sub-authorities than bytes", parts.owner + 1, {0xFF}},
      {"ACL smaller than its header", parts.dacl + 2, {4, 0}},
      {"ACL larger than the descriptor", parts.dacl + 2, {0xFF, 0x7F}},
      {"more ACEs than the ACL holds", parts.dacl + 4, {4, 0}},
      {"ACE smaller than its header", firstAce + 2, {2, 0}},
      {"ACE larger than its ACL", firstAce + 2, {0xFF, 0}},
  };
  for (const Case& c : cases) {
    // Starts again from the good descriptor, so a refusal comes from this one change and not from
    // an earlier case's.
    Buffer d = good;
    ASSERT_LE(c.offset + c.bytes.size(), d.size()) << c.name;
    std::memcpy(d.data() + c.offset, c.bytes.data(), c.bytes.size());
    EXPECT_FALSE(DescriptorValid(d)) << c.name;
  }
}

TEST(SecurityDescriptorLayout, AbsentPartsAndTrailingBytesAreAllowed) {
  // A header of zeros has all four offsets 0, so no part is present and the length is the header's
  // own 20 bytes.
  Buffer bare(sizeof(layout::SecurityDescriptorHeader), 0);
  bare[0] = layout::kSecurityDescriptorRevision;
  Put<uint16_t>(&bare, offsetof(layout::SecurityDescriptorHeader, Control), layout::kSeSelfRelative);
  layout::DescriptorParts parts;
  ASSERT_TRUE(layout::ReadSelfRelativeDescriptor(bare, &parts));
  EXPECT_EQ(parts.length, 20u);

  Buffer padded = SampleDescriptor();
  // Taken before the resize, since the reader must report this length and not that of the padded
  // buffer.
  const size_t length = padded.size();
  padded.resize(length + 12, 0xAA);
  ASSERT_TRUE(layout::ReadSelfRelativeDescriptor(padded, &parts));
  EXPECT_EQ(parts.length, length) << "the length ends at the furthest part";
}

TEST(SecurityDescriptorLayout, PermissionBitsSurviveTheMasks) {
  for (uint32_t rwx = 0; rwx < 8; ++rwx) {
    for (bool directory : {false, true}) {
      EXPECT_EQ(layout::PermissionsFromMask(layout::MaskForPermissions(rwx, directory)), rwx)
          << rwx << (directory ? " directory" : " file");
    }
  }
  // Write permission on a directory also covers removing its entries, hence the extra delete-child
  // right. The loop above shows that this right does not disturb the way back to rwx.
  EXPECT_EQ(layout::MaskForPermissions(2, true), layout::kUnixWriteMask | layout::kFileDeleteChild);
  // A generic right is not one of the Unix masks, yet must still count as read, write and execute.
  EXPECT_EQ(layout::PermissionsFromMask(layout::kGenericAll), 7u);
}

// --- EA chains.

const std::vector<layout::Ea> kEas = {{0, "A", {1, 2, 3}}, {0x80, "LONGER.NAME", {}}, {0, "B", {4}}};

// Next() returns false both at the end and at a damaged entry, so the caller needs the failed flag
// to tell them apart. Entries read before the damage are still returned, as copies of their own.
std::vector<layout::Ea> ReadEas(const Buffer& chain, layout::EaForm form, bool* failed) {
  std::vector<layout::Ea> out;
  layout::EaIterator it(chain, form);
  layout::EaView e;
  while (it.Next(&e)) out.push_back({e.flags, std::string(e.name), {e.value.begin(), e.value.end()}});
  *failed = it.failed();
  return out;
}

bool SameEas(const std::vector<layout::Ea>& a, const std::vector<layout::Ea>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].flags != b[i].flags || a[i].name != b[i].name || a[i].value != b[i].value) return false;
  }
  return true;
}

TEST(EaLayout, BothFormsHaveTheirOffsetsAndReadBackAsBuilt) {
  // Entries of 13, 20 and 11 bytes: padded 16 and 20; the last one 11
  // unpadded (full form) or 12 (ntfs-3g's records).
  const Buffer full = layout::BuildEaChain(kEas, layout::EaForm::kFullEaInformation);
  const Buffer ntfs = layout::BuildEaChain(kEas, layout::EaForm::kNtfsRecords);
  // An entry takes 8 header bytes, the name, a NUL and the value: 8 + 1 + 1 + 3 = 13, 8 + 11 + 1 +
  // 0 = 20 and 8 + 1 + 1 + 1 = 11.
  ASSERT_EQ(full.size(), 16u + 20 + 11);
  ASSERT_EQ(ntfs.size(), 16u + 20 + 12);
  EXPECT_EQ(full[0], 16);
  EXPECT_EQ(full[16], 20);
  EXPECT_EQ(full[36], 0) << "full form: the last offset is 0";
  EXPECT_EQ(ntfs[36], 12) << "ntfs-3g: the last offset is its padded length";
  EXPECT_EQ(Buffer(full.begin() + 8, full.begin() + 13), (Buffer{'A', 0, 1, 2, 3}));
  EXPECT_EQ(full[16 + 4], 0x80);

  for (auto [chain, form] : {std::pair{full, layout::EaForm::kFullEaInformation},
                             std::pair{ntfs, layout::EaForm::kNtfsRecords}}) {
    // Starts as true, so the check below passes only if the iterator's own state was stored.
    bool failed = true;
    EXPECT_TRUE(SameEas(ReadEas(chain, form, &failed), kEas));
    EXPECT_FALSE(failed);
  }
  Buffer converted;
  ASSERT_TRUE(layout::ConvertEaChain(full, layout::EaForm::kFullEaInformation, layout::EaForm::kNtfsRecords,
                                     &converted));
  EXPECT_EQ(converted, ntfs);
  // The output still holds the first conversion's bytes, so this also shows that a conversion
  // replaces its contents and does not append.
  ASSERT_TRUE(layout::ConvertEaChain(ntfs, layout::EaForm::kNtfsRecords, layout::EaForm::kFullEaInformation,
                                     &converted));
  EXPECT_EQ(converted, full);
  EXPECT_TRUE(layout::CheckEaChain({}, layout::EaForm::kFullEaInformation)) << "empty: no entries";
}

TEST(EaLayout, EveryTruncationIsRefusedButNtfsPaddingAfterTheLastRecord) {
  const Buffer full = layout::BuildEaChain(kEas, layout::EaForm::kFullEaInformation);
  const Buffer ntfs = layout::BuildEaChain(kEas, layout::EaForm::kNtfsRecords);
  // Starts at 1 because an empty chain is valid. Even a cut at 36, right after the second entry,
  // is refused: that entry's next offset of 20 still promises another one.
  for (size_t length = 1; length < full.size(); ++length) {
    EXPECT_FALSE(layout::CheckEaChain(Cut(full, length), layout::EaForm::kFullEaInformation)) << "cut at " << length;
  }
  // ntfs-3g's form cannot tell a cut after a record's bytes (in or at the
  // end of its padding) from a shorter chain: records end at 13 (padded to
  // 16), 36 and 47.
  for (size_t length = 1; length < ntfs.size(); ++length) {
    // The second record is 20 bytes and needs no padding, so 36 is the only length that ends it.
    // The third ends at 47, and the loop stops before the full 48.
    const bool atRecordEnd = (length >= 13 && length <= 16) || length == 36 || length >= 47;
    EXPECT_EQ(layout::CheckEaChain(Cut(ntfs, length), layout::EaForm::kNtfsRecords), atRecordEnd)
        << "cut at " << length;
  }
}

TEST(EaLayout, DamagedEntriesAreRefused) {
  const Buffer full = layout::BuildEaChain(kEas, layout::EaForm::kFullEaInformation);
  struct Case {
    const char* name;
    size_t offset;
    std::vector<uint8_t> bytes;
    bool ntfsToo;  // refused in ntfs-3g's form as well
  };
  // The first entry takes 13 bytes, so a next offset of 12 is aligned but falls inside it. Byte 5
  // is the name length, byte 9 the NUL after a one-letter name, and 16 + 6 the second entry's
  // value length. An offset past the chain is an error in the full form, while the record form
  // takes it as the end of the chain.
  const Case cases[] = {
      {"next offset not 4-aligned", 0, {18}, true},
      {"next offset inside the entry", 0, {12}, true},
      {"next offset past the chain", 16, {0xFF, 0x7F}, false},
      {"name of length 0", 5, {0}, true},
      {"no NUL after the name", 9, {'x'}, true},
      {"value past the chain", 16 + 6, {0xFF, 0}, true},
  };
  for (const Case& c : cases) {
    Buffer chain = full;
    std::memcpy(chain.data() + c.offset, c.bytes.data(), c.bytes.size());
    EXPECT_FALSE(layout::CheckEaChain(chain, layout::EaForm::kFullEaInformation)) << c.name;
    EXPECT_EQ(layout::CheckEaChain(chain, layout::EaForm::kNtfsRecords), !c.ntfsToo) << c.name;
    Buffer converted;
    EXPECT_FALSE(layout::ConvertEaChain(chain, layout::EaForm::kFullEaInformation, layout::EaForm::kNtfsRecords,
                                        &converted))
        << c.name;
  }
}

TEST(EaLayout, WriterFillsACallersBufferAsFarAsEntriesFit) {
  const Buffer full = layout::BuildEaChain(kEas, layout::EaForm::kFullEaInformation);
  struct Case {
    size_t capacity;
    size_t count;
    size_t size;
  };
  // The size leaves out padding after the last entry: 16 bytes of room give one entry of 13. One
  // byte short of the full 47 loses the whole third entry and leaves 36.
  const Case cases[] = {{full.size() + 5, 3, full.size()}, {full.size(), 3, full.size()},
                        {full.size() - 1, 2, 36}, {16, 1, 13}, {12, 0, 0}};
  for (const Case& c : cases) {
    // The filler is not zero, so bytes the writer never set cannot pass for zeros it wrote.
    Buffer out(c.capacity, 0xEE);
    layout::EaChainWriter writer(out);
    for (const layout::Ea& e : kEas) {
      if (!writer.Append(e.flags, e.name, e.value)) break;
    }
    EXPECT_EQ(writer.count(), c.count) << "capacity " << c.capacity;
    ASSERT_EQ(writer.size(), c.size) << "capacity " << c.capacity;
    bool failed = true;
    // Reading back a partly filled chain shows that a refused Append leaves the previous entry as
    // the last one: had its next offset been set already, the full form would fail here.
    const std::vector<layout::Ea> read = ReadEas(Cut(out, c.size), layout::EaForm::kFullEaInformation, &failed);
    EXPECT_FALSE(failed) << "capacity " << c.capacity;
    EXPECT_TRUE(SameEas(read, std::vector<layout::Ea>(kEas.begin(), kEas.begin() + long(c.count))));
    if (c.count == kEas.size()) {
      EXPECT_EQ(Cut(out, c.size), full);
    }
  }
  Buffer out(1024);
  layout::EaChainWriter writer(out);
  // The name length is a one-byte field, in which 256 would become 0. The buffer has ample room,
  // so the refusal can only be due to the name.
  EXPECT_FALSE(writer.Append(0, std::string(256, 'n'), {})) << "a name over 255 bytes";
  EXPECT_EQ(writer.count(), 0u);
}

// --- Reparse buffers.

Buffer Symlink(std::u16string_view target, uint32_t flags) {
  // The target serves as both the substitute and the print name. A failed build is recorded
  // against the test, but the buffer is returned all the same.
  Buffer out;
  EXPECT_TRUE(layout::BuildSymlinkReparse(target, target, flags, &out));
  return out;
}

Buffer MountPoint(std::u16string_view substitute, std::u16string_view print) {
  Buffer out;
  EXPECT_TRUE(layout::BuildMountPointReparse(substitute, print, &out));
  return out;
}

std::u16string Utf16(layout::Bytes bytes) {
  // Copies the bytes instead of casting the pointer, since a name in a byte buffer need not be
  // aligned for char16_t. An odd last byte would be dropped.
  std::u16string text(bytes.size() / 2, u'\0');
  std::memcpy(text.data(), bytes.data(), text.size() * 2);
  return text;
}

TEST(ReparseLayout, SymlinkAndMountPointBuffersReadBackAsBuilt) {
  const Buffer link = Symlink(u"a\\b", layout::kSymlinkFlagRelative);
  // Header, names at 0 and 6 (6 bytes each), flags 1, path buffer at 20.
  const Buffer expected = {0x0C, 0, 0, 0xA0, 24, 0, 0, 0, 0, 0, 6, 0, 6, 0, 6, 0, 1, 0, 0, 0,
                           'a', 0, '\\', 0, 'b', 0, 'a', 0, '\\', 0, 'b', 0};
  // The data length of 24 leaves out the first 8 bytes: it counts 12 bytes of name fields and
  // flags, then 12 bytes of names, for 32 bytes in all.
  EXPECT_EQ(link, expected);

  struct Case {
    const char* name;
    Buffer buffer;
    uint32_t tag, flags;
    std::u16string substitute, print;
  };
  const Case cases[] = {
      {"relative link", link, layout::kReparseTagSymlink, 1, u"a\\b", u"a\\b"},
      {"absolute link", Symlink(u"\\etc", 0), layout::kReparseTagSymlink, 0, u"\\etc", u"\\etc"},
      {"mount point", MountPoint(u"\\??\\C:\\t", u"C:\\t"), layout::kReparseTagMountPoint, 0, u"\\??\\C:\\t",
       u"C:\\t"},
      {"empty names", MountPoint(u"", u""), layout::kReparseTagMountPoint, 0, u"", u""},
  };
  for (const Case& c : cases) {
    layout::LinkReparseView view;
    ASSERT_TRUE(layout::ReadLinkReparse(c.buffer, &view)) << c.name;
    EXPECT_EQ(view.tag, c.tag) << c.name;
    // A mount point's layout has no flags field, so the view has to report 0 for it.
    EXPECT_EQ(view.flags, c.flags) << c.name;
    EXPECT_EQ(Utf16(view.substituteName), c.substitute) << c.name;
    EXPECT_EQ(Utf16(view.printName), c.print) << c.name;
  }
  // A mount point's names are each followed by a NUL the lengths leave out.
  const Buffer mount = MountPoint(u"x", u"y");
  EXPECT_EQ(mount.size(), 16u + 4 + 4);
  EXPECT_EQ(Buffer(mount.begin() + 16, mount.end()), (Buffer{'x', 0, 0, 0, 'y', 0, 0, 0}));
}

TEST(ReparseLayout, EveryTruncationAndNameOutsideTheDataIsRefused) {
  for (const Buffer& good : {Symlink(u"a\\b", 1), MountPoint(u"\\??\\C:\\t", u"C:\\t")}) {
    // For the mount point this includes cutting only the last NUL: the name lengths leave it out,
    // but the data length counts it.
    for (size_t length = 0; length < good.size(); ++length) {
      layout::LinkReparseView view;
      EXPECT_FALSE(layout::ReadLinkReparse(Cut(good, length), &view)) << "cut at " << length;
    }
  }
  const Buffer link = Symlink(u"a\\b", 1);
  struct Case {
    const char* name;
    size_t offset;
    uint16_t value;
  };
  // The link has 24 bytes of data, 12 of them names. A print name at 8 with its length of 6 would
  // end at 14, past those 12. A print length of 0xFFFF at offset 6 would come to 5 in 16-bit
  // arithmetic and seem to fit, so the sum must be made in a wider type.
  const Case cases[] = {
      {"data length past the buffer", 4, 25},
      {"data length short of the path buffer", 4, 8},
      {"substitute name offset past the data", 8, 0xF0},
      {"substitute name length past the data", 10, 26},
      {"print name offset past the data", 12, 8},
      {"print name length past the data", 14, 0xFFFF},
  };
  for (const Case& c : cases) {
    Buffer damaged = link;
    Put<uint16_t>(&damaged, c.offset, c.value);
    layout::LinkReparseView view;
    EXPECT_FALSE(layout::ReadLinkReparse(damaged, &view)) << c.name;
  }
  layout::LinkReparseView view;
  EXPECT_FALSE(layout::ReadLinkReparse(layout::BuildTagOnlyReparse(layout::kReparseTagLxFifo), &view))
      << "another tag";
  Buffer tooLong;
  // Two names of 4100 units take 16400 bytes, more than the 16384 a reparse buffer may hold.
  EXPECT_FALSE(layout::BuildSymlinkReparse(std::u16string(4100, u'x'), std::u16string(4100, u'x'), 0, &tooLong));
}

TEST(ReparseLayout, HeadersAndAnnouncedDataLieInsideTheBuffer) {
  Buffer guidTagged(24 + 3, 0);  // a third-party tag: GUID, then 3 bytes of data
  // The tag lacks the high bit that marks Microsoft's own tags, so a 16-byte GUID follows the
  // 8-byte header. The data length of 3 does not count the GUID.
  Put<uint32_t>(&guidTagged, 0, 0x00000099u);
  Put<uint16_t>(&guidTagged, 4, 3);
  struct Case {
    const char* name;
    Buffer buffer;
    bool valid;
    size_t dataSize;
  };
  const Case cases[] = {
      {"WSL FIFO: header only", layout::BuildTagOnlyReparse(layout::kReparseTagLxFifo), true, 0},
      {"link", Symlink(u"t", 0), true, 16},
      {"GUID header and its data", guidTagged, true, 3},
      {"GUID header cut", Cut(guidTagged, 26), false, 0},
      {"shorter than the header", Cut(layout::BuildTagOnlyReparse(layout::kReparseTagAfUnix), 7), false, 0},
      {"data past the end", Cut(Symlink(u"t", 0), 21), false, 0},
  };
  for (const Case& c : cases) {
    layout::ReparseView view;
    // A wrong verdict ends the test here, so the view is looked at only after a successful read.
    ASSERT_EQ(layout::ReadReparseBuffer(c.buffer, &view), c.valid) << c.name;
    if (c.valid) {
      EXPECT_EQ(view.data.size(), c.dataSize) << c.name;
    }
  }
}

// --- Stream information.

struct Stream {
  std::u16string name;
  int64_t size, allocation;
};
const std::vector<Stream> kStreams = {{u"::$DATA", 5, 4096}, {u":ab:$DATA", 2, 2}, {u":c:$DATA", 0, 0}};

// Stops at the first stream that does not fit and returns only the bytes written, without the
// filler behind them.
Buffer StreamChain(size_t capacity, size_t* count) {
  Buffer out(capacity, 0xEE);
  layout::StreamInformationWriter writer(out);
  for (const Stream& s : kStreams) {
    if (!writer.Append(s.name, s.size, s.allocation)) break;
  }
  *count = writer.count();
  return Cut(out, writer.size());
}

std::vector<std::u16string> StreamNames(const Buffer& chain, bool* failed) {
  std::vector<std::u16string> names;
  layout::StreamInformationIterator it(chain);
  // The size is added to the name as a single digit, as in "::$DATA=5", so this form is readable
  // only for sizes from 0 to 9.
  layout::StreamInformationView s;
  while (it.Next(&s)) names.push_back(Utf16(s.name) + u"=" + std::u16string(1, char16_t(u'0' + s.size)));
  *failed = it.failed();
  return names;
}

TEST(StreamInformationLayout, WriterAlignsEntriesAndTheIteratorReadsThemBack) {
  size_t count = 0;
  const Buffer chain = StreamChain(4096, &count);
  ASSERT_EQ(count, 3u);
  // 24 + 14 = 38 bytes, next at 40; 24 + 18 = 42, next at 88; last 24 + 16.
  ASSERT_EQ(chain.size(), 88u + 40);
  EXPECT_EQ(chain[0], 40);
  // The next offset counts from its own entry: 88 - 40 = 48.
  EXPECT_EQ(chain[40], 48);
  EXPECT_EQ(chain[88], 0);
  EXPECT_EQ(chain[4], 14) << "name length in bytes";
  // Bytes 38 and 39 pad the first entry to 40. The buffer was filled with 0xEE, so the writer must
  // have cleared them.
  EXPECT_EQ(chain[38], 0) << "padding is zero";
  int64_t allocation = 0;
  std::memcpy(&allocation, chain.data() + 16, sizeof(allocation));
  EXPECT_EQ(allocation, 4096);
  bool failed = true;
  EXPECT_EQ(StreamNames(chain, &failed),
            (std::vector<std::u16string>{u"::$DATA=5", u":ab:$DATA=2", u":c:$DATA=0"}));
  EXPECT_FALSE(failed);

  // A buffer too small for the next entry keeps the entries before it whole.
  const std::pair<size_t, size_t> capacities[] = {{128, 3}, {127, 2}, {40, 1}, {23, 0}};
  for (auto [capacity, expected] : capacities) {
    size_t written = 0;
    const Buffer part = StreamChain(capacity, &written);
    EXPECT_EQ(written, expected) << capacity;
    // The names are not needed, only the flag: the last entry that fitted must still end the chain
    // after the next one was refused. With 23 bytes not even the 24 fixed bytes fit, and the empty
    // chain reads without failure.
    StreamNames(part, &failed);
    EXPECT_FALSE(failed) << capacity;
  }
}

TEST(StreamInformationLayout, TruncationsAndDamagedOffsetsAreRefused) {
  size_t count = 0;
  const Buffer chain = StreamChain(4096, &count);
  // A cut exactly where the next entry would start ends the walk there.
  for (size_t length = 1; length < chain.size(); ++length) {
    bool failed = false;
    const size_t entries = StreamNames(Cut(chain, length), &failed).size();
    // Here the next offset points exactly at the end of the buffer, which the iterator accepts as
    // the end. One byte less, at 39 or 87, puts the offset past the end and fails, even though
    // only padding was lost.
    const bool atEntryStart = length == 40 || length == 88;
    EXPECT_EQ(failed, !atEntryStart) << "cut at " << length;
    if (atEntryStart) {
      EXPECT_EQ(entries, length == 40 ? 1u : 2u);
    }
  }
  struct Case {
    const char* name;
    size_t offset;
    uint32_t value;
  };
  // The first entry takes 38 bytes, so 32 is aligned but falls inside it, and 44 is far enough but
  // not aligned. The last entry has 40 bytes left, while a name of 18 bytes would need 24 + 18 =
  // 42.
  const Case cases[] = {
      {"next offset not 8-aligned", 0, 44},
      {"next offset inside the entry", 0, 32},
      {"next offset past the chain", 40, 4000},
      {"name of an odd length", 4, 13},
      {"name past the chain", 88 + 4, 18},
  };
  for (const Case& c : cases) {
    Buffer damaged = chain;
    Put<uint32_t>(&damaged, c.offset, c.value);
    bool failed = false;
    StreamNames(damaged, &failed);
    EXPECT_TRUE(failed) << c.name;
  }
}

}  // namespace
