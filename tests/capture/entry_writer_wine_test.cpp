// WriteEntry on real Windows entries (run under Wine in CI) into the real
// store, read back. Wine has no FileStreamInformation, so the seam answers
// that query as Windows does for an entry without named streams.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "capture/entry_writer.h"
#include "capture/store_calls.h"
#include "platform/seam.h"
#include "platform/testing/seam_override.h"
#include "tests/capture/capture_fixture.h"
#include "zarnfs/reader.h"

namespace capture_test {
namespace {

namespace fs = std::filesystem;

// "::$DATA" with the file's size for a file; nothing for a directory.
NTSTATUS NTAPI UnnamedStreamOnly(HANDLE file, PIO_STATUS_BLOCK ioStatus, PVOID info, ULONG length,
                                 FILE_INFORMATION_CLASS infoClass) {
  // Only the stream query is scripted here; another information class would get this refusal, not
  // an answer from the real system.
  if (infoClass != FileStreamInformation) return STATUS_INVALID_INFO_CLASS;
  FILE_BASIC_INFO basic{};
  LARGE_INTEGER size{};
  if (!os::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof(basic)) ||
      !os::GetFileSizeEx(file, &size)) {
    return STATUS_INVALID_HANDLE;
  }
  // Set before the directory exit, so a directory yields success with zero bytes, which is how a
  // caller learns that there are no streams.
  ioStatus->Information = 0;
  if ((basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return STATUS_SUCCESS;
  static const WCHAR kName[] = L"::$DATA";
  // The name in this record is counted, not terminated, so the seven characters go in without
  // their NUL: 14 bytes.
  constexpr size_t kNameBytes = 7 * sizeof(WCHAR);
  // The name starts at offset 24, so the entry takes 24 + 14 = 38 bytes. sizeof the structure
  // would be wrong here, as it covers just one name character plus padding.
  constexpr size_t kEntryBytes = offsetof(FILE_STREAM_INFORMATION, StreamName) + kNameBytes;
  if (length < kEntryBytes) return STATUS_BUFFER_OVERFLOW;
  auto* entry = static_cast<uint8_t*>(info);
  // Zeroing also sets NextEntryOffset to 0, which marks this entry as the last in the chain. The
  // allocation size stays 0.
  std::memset(entry, 0, kEntryBytes);
  const ULONG nameLength = kNameBytes;
  std::memcpy(entry + offsetof(FILE_STREAM_INFORMATION, StreamNameLength), &nameLength, 4);
  std::memcpy(entry + offsetof(FILE_STREAM_INFORMATION, StreamSize), &size.QuadPart, 8);
  std::memcpy(entry + offsetof(FILE_STREAM_INFORMATION, StreamName), kName, kNameBytes);
  ioStatus->Information = kEntryBytes;
  return STATUS_SUCCESS;
}

// Gives each test its own source folder and a new image. The image is writable until Commit, and
// after that its contents are read through reader_.
class WriteEntryOnWindowsTest : public ::testing::Test {
 protected:
  WriteEntryOnWindowsTest() : streams_(&UnnamedStreamOnly) {}

  void SetUp() override {
    // The process id and the test name together keep test processes that run at the same time out
    // of each other's folders.
    base_ = fs::temp_directory_path() /
            ("capture-" + std::to_string(os::GetCurrentProcessId()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder left by an earlier run could otherwise mix its files
    // into this one.
    fs::remove_all(base_);
    fs::create_directories(base_ / "src");
    fs::create_directories(base_ / "images");
    ASSERT_EQ(store::ZarnCreateImage(Images().c_str(), nullptr, L"capture.zarn", &image_), S_OK);
  }
  void TearDown() override {
    // Non-null only if the test ended before Commit closed the image.
    if (image_ != nullptr) store::ZarnCloseImage(image_);
    // The image file stays open while the reader lives; Wine will not
    // remove an open file.
    reader_.reset();
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  WideString Source() const { return (base_ / "src").wstring(); }
  WideString Images() const { return (base_ / "images").wstring(); }

  // Ends the writing phase. The handle is cleared right after closing so that TearDown does not
  // close it a second time, and the reader is opened only on the committed image.
  void Commit() {
    ASSERT_EQ(store::ZarnCommitImage(image_), S_OK);
    store::ZarnCloseImage(image_);
    image_ = nullptr;
    ASSERT_EQ(zarnfs::ImageReader::Open(Images(), L"capture.zarn", &reader_), S_OK);
  }

  fs::path base_;
  ZarnImageHandle image_ = nullptr;
  std::unique_ptr<zarnfs::ImageReader> reader_;
  os::testing::ScopedCall<&os::Calls::NtQueryInformationFile> streams_;
  ScopedExceptionHook exceptionHook_;
};

TEST_F(WriteEntryOnWindowsTest, SmallFileAndDirectory) {
  const std::string data = "small file on a Windows volume";
  // The temporary stream is destroyed at the end of this statement, so the data is flushed and the
  // file closed before WriteEntry opens it.
  std::ofstream(base_ / "src" / "small.txt", std::ios::binary) << data;
  fs::create_directories(base_ / "src" / "folder");
  ReportCapture reports;
  // A filler that shows whether WriteEntry set the value. Its directory bit (0x10) is clear, so an
  // untouched dirAttributes fails the directory check below, and an untouched fileAttributes fails
  // the comparison with the stored attributes.
  DWORD fileAttributes = 0xA5A5A5A5;
  DWORD dirAttributes = 0xA5A5A5A5;

  ASSERT_EQ(pelorin::WriteEntry(image_, Source(), L"", L"small.txt", fileAttributes), S_OK)
      << (reports.lines().empty() ? "" : reports.lines().back());
  ASSERT_EQ(pelorin::WriteEntry(image_, Source(), L"", L"folder", dirAttributes), S_OK)
      << (reports.lines().empty() ? "" : reports.lines().back());
  Commit();

  EXPECT_EQ(fileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_NE(dirAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  uint32_t id = 0;
  zarnfs::EntryInfo file;
  ASSERT_EQ(reader_->Lookup(L"small.txt", &id), S_OK);
  ASSERT_EQ(reader_->GetEntry(id, &file), S_OK);
  EXPECT_EQ(file.attributes, fileAttributes);
  EXPECT_EQ(file.size, data.size());
  EXPECT_GT(file.securityDescriptorSize, 0u);
  EXPECT_GT(file.lastWriteTime, 0);
  char buffer[256] = {};
  size_t got = 0;
  // The buffer is larger than the 30 bytes of data, so surplus bytes in the stored file would show
  // up in the comparison.
  ASSERT_EQ(reader_->ReadData(id, 0, buffer, sizeof(buffer), &got), S_OK);
  EXPECT_EQ(std::string(buffer, got), data);
  zarnfs::EntryInfo dir;
  ASSERT_EQ(reader_->Lookup(L"folder", &id), S_OK);
  ASSERT_EQ(reader_->GetEntry(id, &dir), S_OK);
  EXPECT_TRUE(dir.isDirectory);
  EXPECT_EQ(dir.attributes, dirAttributes);
  EXPECT_EQ(dir.size, 0u);
  EXPECT_TRUE(reports.lines().empty());
}

}  // namespace
}  // namespace capture_test
