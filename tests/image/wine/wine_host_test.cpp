// A host program that loads PELORIN.DLL (the test copy with Wine's missing
// services stood in), finds the three exports by name, builds and extends an
// image of a small tree and reads it back through the store's reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/types.h"
#include "platform/wide.h"
#include "tests/support/values.h"
#include "zarnfs/reader.h"

namespace {

using test_support::Pattern;

namespace fs = std::filesystem;

using CreateFn = HRESULT (*)(const WideString&, const WideString&, const WideString&);
using MountFn = HRESULT (*)(const WideString&, const GUID*);
using UnmountFn = HRESULT (*)(const GUID*);

// GetProcAddress gives a generic function pointer; going through void*
// converts it to the export's real type.
template <class Fn>
Fn Export(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

fs::path ExecutableDirectory() {
  std::vector<wchar_t> buffer(32768);
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
  return fs::path(std::wstring(buffer.data(), length)).parent_path();
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string ReadAll(const zarnfs::ImageReader& reader, const wchar_t* path) {
  uint32_t id = 0;
  EXPECT_EQ(reader.Lookup(path, &id), S_OK) << fs::path(path).string();
  std::string bytes;
  char chunk[65536];
  for (uint64_t offset = 0;;) {
    size_t got = 0;
    if (FAILED(reader.ReadData(id, offset, chunk, sizeof(chunk), &got)) || got == 0) break;
    bytes.append(chunk, got);
    offset += got;
  }
  return bytes;
}

class WineHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = fs::temp_directory_path() / ("pelorin-wine-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(work_);
    fs::create_directories(work_ / "tree" / "docs");
    fs::create_directories(work_ / "tree" / "empty");
    fs::create_directories(work_ / "images");
    WriteFile(work_ / "tree" / "docs" / "readme.txt", "hello from the tree\n");
    WriteFile(work_ / "tree" / "data.bin", Pattern(200000));

    const fs::path dll = ExecutableDirectory() / "wine-seam" / "PELORIN.DLL";
    module_ = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(module_, nullptr) << dll.string() << " error " << GetLastError();
    create_ = Export<CreateFn>(module_, "CreateAndAddToZARNFile");
    mount_ = Export<MountFn>(module_, "MountZARN");
    unmount_ = Export<UnmountFn>(module_, "UnmountZARN");
    ASSERT_NE(create_, nullptr);
    ASSERT_NE(mount_, nullptr);
    ASSERT_NE(unmount_, nullptr);
  }
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
    std::error_code ignored;
    fs::remove_all(work_, ignored);
  }

  fs::path work_;
  HMODULE module_ = nullptr;
  CreateFn create_ = nullptr;
  MountFn mount_ = nullptr;
  UnmountFn unmount_ = nullptr;
};

TEST_F(WineHostTest, BuildsExtendsAndReadsBackAnImage) {
  const std::wstring image = (work_ / "images" / "small.zarn").wstring();
  const std::wstring tree = (work_ / "tree").wstring();
  ASSERT_EQ(create_(image, tree, L""), 0);

  std::unique_ptr<zarnfs::ImageReader> reader;
  ASSERT_EQ(zarnfs::ImageReader::OpenPath(image, &reader), S_OK);
  std::vector<zarnfs::DirectoryEntry> entries;
  ASSERT_EQ(reader->ListDirectory(reader->RootId(), &entries), S_OK);
  std::vector<std::wstring> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::wstring>{L"data.bin", L"docs", L"empty"}));
  EXPECT_EQ(ReadAll(*reader, L"docs\\readme.txt"), "hello from the tree\n");
  EXPECT_EQ(ReadAll(*reader, L"data.bin"), Pattern(200000));
  reader.reset();

  // The existing image is the base of the new one.
  ASSERT_EQ(create_(image, tree, L"second\\copy"), 0);
  ASSERT_EQ(zarnfs::ImageReader::OpenPath(image, &reader), S_OK);
  EXPECT_EQ(ReadAll(*reader, L"docs\\readme.txt"), "hello from the tree\n");
  EXPECT_EQ(ReadAll(*reader, L"second\\copy\\docs\\readme.txt"), "hello from the tree\n");
  zarnfs::EntryInfo info;
  uint32_t id = 0;
  ASSERT_EQ(reader->Lookup(L"second\\copy\\empty", &id), S_OK);
  ASSERT_EQ(reader->GetEntry(id, &info), S_OK);
  EXPECT_TRUE(info.isDirectory);
}

// Two threads of the host adding trees to one image, from its first build
// on: each build waits for the one that holds the image and then extends
// what it committed, so every addition is kept.
TEST_F(WineHostTest, TwoThreadsBuildingOneImageKeepEveryAddition) {
  const std::wstring image = (work_ / "images" / "shared.zarn").wstring();
  const std::wstring tree = (work_ / "tree").wstring();
  constexpr int kBuilds = 5;
  auto root = [](int thread, int build) { return L"p" + std::to_wstring(thread) + L"\\r" + std::to_wstring(build); };
  HRESULT results[2][kBuilds];
  std::thread threads[2];
  for (int t = 0; t < 2; ++t) {
    threads[t] = std::thread([&, t] {
      for (int b = 0; b < kBuilds; ++b) results[t][b] = create_(image, tree, root(t, b));
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::unique_ptr<zarnfs::ImageReader> reader;
  ASSERT_EQ(zarnfs::ImageReader::OpenPath(image, &reader), S_OK);
  EXPECT_EQ(reader->Verify(), S_OK);
  for (int t = 0; t < 2; ++t) {
    for (int b = 0; b < kBuilds; ++b) {
      EXPECT_EQ(results[t][b], S_OK) << t << " " << b;
      EXPECT_EQ(ReadAll(*reader, (root(t, b) + L"\\docs\\readme.txt").c_str()), "hello from the tree\n");
    }
  }
}

TEST_F(WineHostTest, FailuresComeBackAsCodesOrLeaveAsExceptions) {
  const std::wstring tree = (work_ / "tree").wstring();
  EXPECT_LT(create_((work_ / "images" / "x.zarn").wstring(), (work_ / "missing").wstring(), L""),
            0);
  EXPECT_FALSE(fs::exists(work_ / "images" / "x.zarn"));
  EXPECT_FALSE(fs::exists(work_ / "images" / "zarnfs.data")) << "a failed first build leaves its data folder";
  EXPECT_THROW(create_(L"", tree, L""), std::exception);
  EXPECT_THROW(mount_(L"", nullptr), std::exception);
}

}  // namespace
