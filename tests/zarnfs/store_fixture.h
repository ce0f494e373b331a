// A temporary folder for images, and short ways to write entries.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "platform/layout/ea.h"
#include "platform/wide.h"
#include "tests/support/temp_folder.h"
#include "zarnfs/reader.h"
#include "zarnfs/zarnfs.h"

namespace zarnfs_test {

namespace fs = std::filesystem;

// Free helpers make test inputs (wide strings, metadata, raw descriptors and buffers, seeded
// bytes), and StoreTest drives the C API and the reader against a folder of its own. A test calls
// Create, then Put, PutDir or PutStream on the handle it got, commits and closes the image itself,
// and reads back through Open and ReadData. Paths are built on dir_, which SetUp takes from
// folder_. Create and the Put family return their HRESULT for the test to judge, while Open and
// ReadData record failed expectations themselves.
inline WideString W(const std::string& text) { return os::WidenForDisplay(text); }

inline WideString WideOf(const fs::path& p) {
#if defined(_WIN32)
  return p.wstring();
#else
  return p.u16string();
#endif
}

// Results are compared as text so that a failed EXPECT_EQ prints 0x80070570 and not a negative
// decimal number.
inline std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

constexpr uint32_t kDirectory = 0x10;
constexpr uint32_t kArchive = 0x20;

inline ZarnFileMetadata Meta(uint32_t attributes, int64_t time = 132000000000000000ll) {
  ZarnFileMetadata m = {};
  m.Attributes = attributes;
  m.CreationTime = time;
  m.LastWriteTime = time + 1;
  m.ChangeTime = time + 2;
  m.LastAccessTime = time + 3;
  return m;
}

// A self-relative descriptor with an owner SID S-1-5-<rid> and an empty DACL.
inline std::vector<uint8_t> SecurityDescriptor(uint32_t rid) {
  // A 20-byte header, a 12-byte SID and an 8-byte ACL, hence the offsets 20 and 32 below. The
  // group and SACL offsets stay zero, which means absent.
  std::vector<uint8_t> sd(20 + 12 + 8, 0);
  sd[0] = 1;
  const uint16_t control = 0x8004;  // self-relative, DACL present
  std::memcpy(&sd[2], &control, 2);
  const uint32_t owner = 20, dacl = 32;
  std::memcpy(&sd[4], &owner, 4);
  std::memcpy(&sd[16], &dacl, 4);
  // The SID has revision 1 and one subauthority. Its six-byte authority is big-endian, so the 5
  // goes in the last byte, at 27, and the rid follows at 28.
  sd[20] = 1;
  sd[21] = 1;
  sd[27] = 5;
  std::memcpy(&sd[28], &rid, 4);
  // The ACL is its header alone: revision 2, size 8 and an entry count left at zero. An empty DACL
  // grants nobody access, unlike a missing one.
  sd[32] = 2;
  const uint16_t aclSize = 8;
  std::memcpy(&sd[34], &aclSize, 2);
  return sd;
}

// One EA entry "NAME" = value.
inline std::vector<uint8_t> EaBuffer(const std::string& name, const std::string& value) {
  return layout::BuildEaChain({{0, name, {value.begin(), value.end()}}}, layout::EaForm::kFullEaInformation);
}

// A symbolic-link style reparse buffer with `dataLength` bytes after its header.
inline std::vector<uint8_t> ReparseBuffer(uint16_t dataLength) {
  std::vector<uint8_t> r(8 + dataLength, 0x41);
  const uint32_t tag = 0xA000000C;
  std::memcpy(&r[0], &tag, 4);
  std::memcpy(&r[4], &dataLength, 2);
  // The reserved field has to be cleared because the 0x41 fill covered it too.
  r[6] = r[7] = 0;
  return r;
}

// The process id that names a build's temporaries.
inline uint32_t CurrentPid() {
#if defined(_WIN32)
  return GetCurrentProcessId();  // <windows.h> comes in through platform/types.h
#else
  return static_cast<uint32_t>(getpid());
#endif
}

// The standard fixes the output of mt19937, so tests make the expected bytes again from the seed
// instead of keeping them. With one seed, a shorter result is a prefix of a longer one.
inline std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(size);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// A file that cannot be opened gives an empty vector, just as an empty file does.
inline std::vector<uint8_t> ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteWholeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Writes `data` in pieces of at most 64 KiB.
inline HRESULT WriteAll(ZarnStreamHandle stream, const std::vector<uint8_t>& data) {
  size_t at = 0;
  while (at < data.size()) {
    // 150000 bytes go out as 65536, 65536 and 18928; empty data makes no write call at all.
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(65536, data.size() - at));
    const HRESULT hr = ZarnWriteStream(stream, data.data() + at, n);
    if (FAILED(hr)) return hr;
    at += n;
  }
  return S_OK;
}

class StoreTest : public ::testing::Test {
 protected:
  // Every user may read the folder: some tests read it as another user.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The name is known only once the test is running, which is why folder_ is an optional filled
    // here.
    folder_.emplace("zarnfs-" + std::string(info->test_suite_name()) + "-" + info->name(),
                    test_support::FolderAccess::kEveryone);
    dir_ = folder_->path();
    // A fatal failure in SetUp makes gtest skip the test body, though TearDown still runs.
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { folder_.reset(); }

  WideString Dir() const { return WideOf(dir_); }

  HRESULT Create(const char* base, const char* name, ZarnImageHandle* image) {
    const WideString b = base ? W(base) : WideString();
    const WideString n = W(name);
    // A null base is passed on as null, not as an empty string. The named strings keep the
    // pointers valid during the call.
    return ZarnCreateImage(Dir().c_str(), base ? b.c_str() : nullptr, n.c_str(), image);
  }

  // Creates an entry and writes its data.
  HRESULT Put(ZarnImageHandle image, const std::string& path, const std::vector<uint8_t>& data,
              ZarnFileMetadata meta = Meta(kArchive)) {
    ZarnStreamHandle stream = nullptr;
    const WideString p = W(path);
    HRESULT hr = ZarnCreateFile(image, p.c_str(), &meta, &stream);
    if (FAILED(hr)) return hr;
    hr = WriteAll(stream, data);
    // Closed whether or not the writes succeeded; the result returned is that of the writes.
    ZarnCloseStream(stream);
    return hr;
  }
  HRESULT PutDir(ZarnImageHandle image, const std::string& path) {
    ZarnFileMetadata meta = Meta(kDirectory);
    ZarnStreamHandle stream = nullptr;
    const WideString p = W(path);
    const HRESULT hr = ZarnCreateFile(image, p.c_str(), &meta, &stream);
    // A directory comes with a stream handle as well, closed here with nothing written.
    if (SUCCEEDED(hr)) ZarnCloseStream(stream);
    return hr;
  }
  HRESULT PutStream(ZarnImageHandle image, const std::string& pathAndName,
                    const std::vector<uint8_t>& data) {
    ZarnStreamHandle stream = nullptr;
    const WideString p = W(pathAndName);
    // The stream's full size is declared before its first byte is written.
    HRESULT hr = ZarnCreateAlternateStream(image, p.c_str(), static_cast<int64_t>(data.size()), &stream);
    if (FAILED(hr)) return hr;
    hr = WriteAll(stream, data);
    ZarnCloseStream(stream);
    return hr;
  }

  std::unique_ptr<zarnfs::ImageReader> Open(const char* name) {
    std::unique_ptr<zarnfs::ImageReader> reader;
    // ASSERT cannot be used in a function that returns a value, so a failure is only recorded and
    // the caller must check the pointer before using it.
    const HRESULT hr = zarnfs::ImageReader::Open(Dir(), W(name), &reader);
    EXPECT_EQ(Hex(hr), Hex(S_OK)) << "open " << name;
    return reader;
  }

  static std::vector<uint8_t> ReadData(const zarnfs::ImageReader& reader, const std::string& path,
                                       const std::string& stream = "") {
    uint32_t id = 0;
    EXPECT_EQ(Hex(reader.Lookup(W(path), &id)), Hex(S_OK)) << path;
    zarnfs::EntryInfo info;
    reader.GetEntry(id, &info);
    std::vector<uint8_t> out;
    uint8_t buffer[100000];
    uint64_t at = 0;
    while (true) {
      size_t got = 0;
      const HRESULT hr = stream.empty()
                             ? reader.ReadData(id, at, buffer, sizeof buffer, &got)
                             : reader.ReadStream(id, W(stream), at, buffer, sizeof buffer, &got);
      EXPECT_EQ(Hex(hr), Hex(S_OK));
      // A read of zero bytes marks the end: if reads fill the buffer, 250000 bytes take three
      // reads and a fourth that gets nothing. After a failure, the bytes read so far are returned.
      if (FAILED(hr) || got == 0) break;
      out.insert(out.end(), buffer, buffer + got);
      at += got;
    }
    return out;
  }

  uint64_t DataFolderBytes() const {
    uint64_t total = 0;
    // With the error code, a data folder that does not exist gives an empty iteration and a total
    // of 0, not an exception.
    std::error_code ec;
    // Data files only: open readers keep their leases in a folder beside them.
    for (const auto& entry : fs::directory_iterator(dir_ / "zarnfs.data", ec)) {
      if (entry.is_regular_file()) total += entry.file_size();
    }
    return total;
  }
  size_t DataFileCount() const {
    size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_ / "zarnfs.data", ec)) {
      if (entry.is_regular_file()) ++n;
    }
    return n;
  }

  std::optional<test_support::TempFolder> folder_;
  fs::path dir_;
};

}  // namespace zarnfs_test
