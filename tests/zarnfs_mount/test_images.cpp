#include "tests/zarnfs_mount/test_images.h"

#include <algorithm>

#include "zarnfs/zarnfs.h"

namespace zarnfs::testing {
namespace {

void PutU8(std::vector<uint8_t>* out, uint8_t v) { out->push_back(v); }
void PutU16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}
void PutU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void SetU16(std::vector<uint8_t>* out, size_t at, uint16_t v) {
  (*out)[at] = static_cast<uint8_t>(v);
  (*out)[at + 1] = static_cast<uint8_t>(v >> 8);
}
void SetU32(std::vector<uint8_t>* out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<uint8_t> Sid(uint8_t authority, std::vector<uint32_t> subs) {
  std::vector<uint8_t> sid;
  PutU8(&sid, 1);
  PutU8(&sid, static_cast<uint8_t>(subs.size()));
  for (int i = 0; i < 5; ++i) PutU8(&sid, 0);
  PutU8(&sid, authority);
  for (uint32_t s : subs) PutU32(&sid, s);
  return sid;
}

uint32_t Mask(uint32_t bits, bool directory) {
  if (bits == 7) return 0x1F01FF;
  uint32_t mask = 0;
  if (bits & 4) mask |= 0x120089;
  if (bits & 2) mask |= 0x120116 | (directory ? 0x40 : 0);
  if (bits & 1) mask |= 0x1200A0;
  return mask;
}

void PutAce(std::vector<uint8_t>* acl, uint8_t flags, uint32_t mask, const std::vector<uint8_t>& sid) {
  PutU8(acl, 0);  // allow
  PutU8(acl, flags);
  PutU16(acl, static_cast<uint16_t>(8 + sid.size()));
  PutU32(acl, mask);
  acl->insert(acl->end(), sid.begin(), sid.end());
}

std::vector<uint8_t> Utf16Bytes(const std::u16string& text) {
  std::vector<uint8_t> out;
  for (char16_t c : text) PutU16(&out, c == u'/' ? u'\\' : c);
  return out;
}

std::u16string Wide(const std::string& s) {
  std::u16string w;
  os::Utf8ToWide(s, &w);
  return w;
}

HRESULT WriteAll(ZarnStreamHandle stream, const std::vector<uint8_t>& data) {
  constexpr size_t kChunk = 65536;
  for (size_t at = 0; at < data.size(); at += kChunk) {
    HRESULT hr = ZarnWriteStream(stream, data.data() + at,
                                 static_cast<uint32_t>(std::min(kChunk, data.size() - at)));
    if (hr < 0) return hr;
  }
  return 0;
}

}  // namespace

std::vector<uint8_t> UnixDescriptor(uint32_t uid, uint32_t gid, uint32_t mode, bool directory) {
  std::vector<uint8_t> owner = Sid(22, {1, uid});
  std::vector<uint8_t> group = Sid(22, {2, gid});
  std::vector<uint8_t> everyone = Sid(1, {0});
  std::vector<uint8_t> acl(8, 0);
  uint16_t count = 0;
  PutAce(&acl, 0, Mask((mode >> 6) & 7, directory), owner), ++count;
  PutAce(&acl, 0, Mask((mode >> 3) & 7, directory), group), ++count;
  PutAce(&acl, 0, Mask(mode & 7, directory), everyone), ++count;
  if (directory) {
    constexpr uint8_t kInherit = 0x01 | 0x02 | 0x08;  // object, container, inherit only
    PutAce(&acl, kInherit, Mask((mode >> 6) & 7, true), Sid(3, {0})), ++count;
    PutAce(&acl, kInherit, Mask((mode >> 3) & 7, true), Sid(3, {1})), ++count;
    PutAce(&acl, kInherit, Mask(mode & 7, true), everyone), ++count;
  }
  acl[0] = 2;  // ACL revision
  SetU16(&acl, 2, static_cast<uint16_t>(acl.size()));
  SetU16(&acl, 4, count);
  std::vector<uint8_t> sd(20, 0);
  sd[0] = 1;
  SetU16(&sd, 2, 0x8000 | 0x1000 | 0x0004);
  SetU32(&sd, 4, static_cast<uint32_t>(sd.size()));
  sd.insert(sd.end(), owner.begin(), owner.end());
  SetU32(&sd, 8, static_cast<uint32_t>(sd.size()));
  sd.insert(sd.end(), group.begin(), group.end());
  SetU32(&sd, 16, static_cast<uint32_t>(sd.size()));
  sd.insert(sd.end(), acl.begin(), acl.end());
  return sd;
}

std::vector<uint8_t> SymlinkReparse(const std::u16string& target, bool relative) {
  std::vector<uint8_t> name = Utf16Bytes(target);
  std::vector<uint8_t> out;
  PutU32(&out, 0xA000000Cu);
  PutU16(&out, static_cast<uint16_t>(12 + 2 * name.size()));
  PutU16(&out, 0);
  PutU16(&out, 0);
  PutU16(&out, static_cast<uint16_t>(name.size()));
  PutU16(&out, static_cast<uint16_t>(name.size()));
  PutU16(&out, static_cast<uint16_t>(name.size()));
  PutU32(&out, relative ? 1 : 0);
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

std::vector<uint8_t> MountPointReparse(const std::u16string& target) {
  std::vector<uint8_t> name = Utf16Bytes(target);
  std::vector<uint8_t> out;
  PutU32(&out, 0xA0000003u);
  PutU16(&out, static_cast<uint16_t>(8 + 2 * name.size() + 4));
  PutU16(&out, 0);
  PutU16(&out, 0);
  PutU16(&out, static_cast<uint16_t>(name.size()));
  PutU16(&out, static_cast<uint16_t>(name.size() + 2));
  PutU16(&out, static_cast<uint16_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  PutU16(&out, 0);
  out.insert(out.end(), name.begin(), name.end());
  PutU16(&out, 0);
  return out;
}

std::vector<uint8_t> FullEaChain(const std::vector<Ea>& eas) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < eas.size(); ++i) {
    size_t start = out.size();
    PutU32(&out, 0);
    PutU8(&out, eas[i].flags);
    PutU8(&out, static_cast<uint8_t>(eas[i].name.size()));
    PutU16(&out, static_cast<uint16_t>(eas[i].value.size()));
    out.insert(out.end(), eas[i].name.begin(), eas[i].name.end());
    out.push_back(0);
    out.insert(out.end(), eas[i].value.begin(), eas[i].value.end());
    if (i + 1 < eas.size()) {
      out.resize((out.size() + 3) & ~size_t{3}, 0);
      SetU32(&out, start, static_cast<uint32_t>(out.size() - start));
    }
  }
  return out;
}

HRESULT WriteImage(const std::string& directory, const std::string& name,
                   const std::vector<TestEntry>& entries) {
  ZarnImageHandle image = nullptr;
  HRESULT hr = ZarnCreateImage(Wide(directory).c_str(), nullptr, Wide(name).c_str(), &image);
  if (hr < 0) return hr;
  for (const TestEntry& entry : entries) {
    if (!entry.linkTo.empty()) continue;
    ZarnFileMetadata metadata{};
    metadata.Attributes = entry.attributes;
    metadata.FileSize = static_cast<int64_t>(entry.data.size());
    metadata.CreationTime = entry.creationTime;
    metadata.LastWriteTime = entry.lastWriteTime;
    metadata.ChangeTime = entry.changeTime;
    metadata.LastAccessTime = entry.lastAccessTime;
    std::vector<uint8_t> descriptor = entry.descriptor, reparse = entry.reparse, ea = entry.ea;
    if (!descriptor.empty()) {
      metadata.SecurityDescriptor = descriptor.data();
      metadata.SecurityDescriptorSize = static_cast<uint32_t>(descriptor.size());
    }
    if (!reparse.empty()) {
      metadata.ReparseData = reparse.data();
      metadata.ReparseDataSize = static_cast<uint32_t>(reparse.size());
    }
    if (!ea.empty()) {
      metadata.EaBuffer = ea.data();
      metadata.EaBufferSize = static_cast<uint32_t>(ea.size());
    }
    ZarnStreamHandle stream = nullptr;
    hr = ZarnCreateFile(image, entry.path.c_str(), &metadata, &stream);
    if (hr >= 0) hr = WriteAll(stream, entry.data);
    if (stream != nullptr) ZarnCloseStream(stream);
    for (size_t i = 0; hr >= 0 && i < entry.streams.size(); ++i) {
      std::u16string pathAndName = entry.path + u":" + entry.streams[i].first;
      stream = nullptr;
      hr = ZarnCreateAlternateStream(image, pathAndName.c_str(),
                                     static_cast<int64_t>(entry.streams[i].second.size()), &stream);
      if (hr >= 0) hr = WriteAll(stream, entry.streams[i].second);
      if (stream != nullptr) ZarnCloseStream(stream);
    }
    if (hr < 0) break;
  }
  for (size_t i = 0; hr >= 0 && i < entries.size(); ++i) {
    if (entries[i].linkTo.empty()) continue;
    hr = ZarnCreateHardLink(image, entries[i].path.c_str(), entries[i].linkTo.c_str());
  }
  if (hr >= 0) hr = ZarnCommitImage(image);
  ZarnCloseImage(image);
  return hr;
}

}  // namespace zarnfs::testing
