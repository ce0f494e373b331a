/*
 * Builds small images for tests by driving the Zarn C API from in-memory entries, and makes the
 * raw descriptor, reparse and EA bytes those entries can carry. WriteImage is the centre: it
 * creates the image, writes the entries with their data, metadata and streams, then adds hard
 * links, commits and closes. The other helpers only prepare values for a TestEntry and touch no
 * image. Errors travel as HRESULTs, and the first negative one stops the work and is returned.
 */
#include "tests/zarnfs_mount/test_images.h"

#include <algorithm>

#include "platform/layout/ea.h"
#include "platform/layout/reparse.h"
#include "platform/layout/security_descriptor.h"
#include "zarnfs/zarnfs.h"

namespace zarnfs::testing {
namespace {

// '/' becomes '\', as in a Windows path.
std::u16string WindowsPath(std::u16string text) {
  std::replace(text.begin(), text.end(), u'/', u'\\');
  return text;
}

std::u16string Wide(const std::string& s) {
  std::u16string w;
  os::Utf8ToWide(s, &w);
  return w;
}

// Writes the data in pieces of at most 64 KiB: 150000 bytes go out as 65536, 65536 and 18928.
// Empty data makes no call and returns 0.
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
  return layout::BuildUnixSecurityDescriptor({uid, gid, mode}, directory, {}, {});
}

std::vector<uint8_t> SymlinkReparse(const std::u16string& target, bool relative) {
  const std::u16string path = WindowsPath(target);
  std::vector<uint8_t> out;
  // The one converted path is passed for both name arguments, so a test cannot give them different
  // text.
  layout::BuildSymlinkReparse(path, path, relative ? layout::kSymlinkFlagRelative : 0, &out);
  return out;
}

std::vector<uint8_t> MountPointReparse(const std::u16string& target) {
  const std::u16string path = WindowsPath(target);
  std::vector<uint8_t> out;
  layout::BuildMountPointReparse(path, path, &out);
  return out;
}

std::vector<uint8_t> FullEaChain(const std::vector<Ea>& eas) {
  std::vector<layout::Ea> entries;
  for (const Ea& ea : eas) entries.push_back({ea.flags, ea.name, ea.value});
  return layout::BuildEaChain(entries, layout::EaForm::kFullEaInformation);
}

HRESULT WriteImage(const std::string& directory, const std::string& name,
                   const std::vector<TestEntry>& entries) {
  ZarnImageHandle image = nullptr;
  HRESULT hr = ZarnCreateImage(Wide(directory).c_str(), nullptr, Wide(name).c_str(), &image);
  if (hr < 0) return hr;
  for (const TestEntry& entry : entries) {
    // Hard links wait for the second loop, so an entry may link to one that stands later in the
    // list. Of a link entry only path and linkTo are used.
    if (!entry.linkTo.empty()) continue;
    ZarnFileMetadata metadata{};
    metadata.Attributes = entry.attributes;
    metadata.FileSize = static_cast<int64_t>(entry.data.size());
    metadata.CreationTime = entry.creationTime;
    metadata.LastWriteTime = entry.lastWriteTime;
    metadata.ChangeTime = entry.changeTime;
    metadata.LastAccessTime = entry.lastAccessTime;
    // The metadata holds raw pointers into these copies, so they must live until ZarnCreateFile
    // has returned. An empty one leaves its pointer null and its size 0.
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
    // Closed even when the write failed, and before the entry's further calls.
    if (stream != nullptr) ZarnCloseStream(stream);
    if (hr >= 0 && !entry.linuxMetadata.empty()) {
      hr = ZarnSetLinuxMetadata(image, entry.path.c_str(), entry.linuxMetadata.data(),
                                static_cast<uint32_t>(entry.linuxMetadata.size()));
    }
    for (size_t i = 0; hr >= 0 && i < entry.streams.size(); ++i) {
      std::u16string pathAndName = entry.path + u":" + entry.streams[i].first;
      // Cleared because the old handle is already closed; a failed create that left it unset would
      // otherwise lead to a second close.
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
  // Commits only when every step before succeeded; the close below runs either way.
  if (hr >= 0) hr = ZarnCommitImage(image);
  ZarnCloseImage(image);
  return hr;
}

TestEntry TestDirectory(std::u16string path) {
  TestEntry entry;
  entry.path = std::move(path);
  entry.attributes = FILE_ATTRIBUTE_DIRECTORY;
  // Creation and change times keep the TestEntry defaults.
  entry.lastWriteTime = entry.lastAccessTime = kEntryTime;
  return entry;
}

TestEntry TestFile(std::u16string path, const std::string& data) {
  TestEntry entry;
  entry.path = std::move(path);
  entry.attributes = FILE_ATTRIBUTE_ARCHIVE;
  entry.data.assign(data.begin(), data.end());
  entry.lastWriteTime = entry.lastAccessTime = kEntryTime;
  return entry;
}

}  // namespace zarnfs::testing
