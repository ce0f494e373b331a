// A host program that loads PELORIN.DLL (the test copy with Wine's missing
// services stood in), finds the three exports by name, builds and extends an
// image of a small tree and reads it back through the store's reader; and a
// host in a folder of its own (folder_host.cpp) that loads the pair from
// another folder the ways that pelorin.h gives.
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
  // A name the module does not export comes back as null; SetUp asserts on all three results
  // before a test calls through them.
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

fs::path ExecutableDirectory() {
  // A Windows path can run to 32767 characters plus the terminator, so this size leaves no path
  // cut short where MAX_PATH could.
  std::vector<wchar_t> buffer(32768);
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
  return fs::path(std::wstring(buffer.data(), length)).parent_path();
}

// Binary mode keeps "\n" as one byte; in text mode Windows would store two, and the bytes read
// from the image would no longer match the literals.
void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

// Reads until a call gives no bytes. A failed read ends the loop in the same way, so it shows up
// as a short string in the caller's comparison.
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
    // The process id keeps parallel runs apart. Tests in one process share the folder name, so
    // whatever an earlier one left is removed first.
    work_ = fs::temp_directory_path() / ("pelorin-wine-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(work_);
    fs::create_directories(work_ / "tree" / "docs");
    // A folder with no files, to prove that directories are stored for themselves and not just as
    // parts of file paths.
    fs::create_directories(work_ / "tree" / "empty");
    fs::create_directories(work_ / "images");
    WriteFile(work_ / "tree" / "docs" / "readme.txt", "hello from the tree\n");
    // Larger than the 65536-byte chunk in ReadAll, so reading it back takes at least four calls
    // with growing offsets.
    WriteFile(work_ / "tree" / "data.bin", Pattern(200000));

    const fs::path dll = ExecutableDirectory() / "wine-seam" / "PELORIN.DLL";
    // The altered search path makes the loader look for the library's own dependencies beside it
    // in wine-seam, not beside this executable. It needs a full path, which ExecutableDirectory
    // supplies.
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
    // TearDown also runs when an assertion in SetUp failed, so the module may never have been
    // loaded.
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
  // Comparing whole vectors checks the order too, and that the root holds nothing else.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"data.bin", L"docs", L"empty"}));
  EXPECT_EQ(ReadAll(*reader, L"docs\\readme.txt"), "hello from the tree\n");
  EXPECT_EQ(ReadAll(*reader, L"data.bin"), Pattern(200000));
  // Drops the reader before the library writes to the same path again.
  reader.reset();

  // The existing image is the base of the new one.
  ASSERT_EQ(create_(image, tree, L"second\\copy"), 0);
  ASSERT_EQ(zarnfs::ImageReader::OpenPath(image, &reader), S_OK);
  // The first tree must still be at the root: the second call added a copy below second\copy and
  // did not replace the image.
  EXPECT_EQ(ReadAll(*reader, L"docs\\readme.txt"), "hello from the tree\n");
  EXPECT_EQ(ReadAll(*reader, L"second\\copy\\docs\\readme.txt"), "hello from the tree\n");
  zarnfs::EntryInfo info;
  uint32_t id = 0;
  ASSERT_EQ(reader->Lookup(L"second\\copy\\empty", &id), S_OK);
  ASSERT_EQ(reader->GetEntry(id, &info), S_OK);
  EXPECT_TRUE(info.isDirectory);
}

// The image inside the tree it captures is left out for what it is (its
// volume and file index), under a second name as well.
TEST_F(WineHostTest, TheImageInsideItsTreeIsLeftOutUnderAnyName) {
  const fs::path tree = work_ / "tree";
  fs::create_directories(tree / "images");
  const fs::path image = tree / "images" / "self.zarn";
  ASSERT_EQ(create_(image.wstring(), tree.wstring(), L""), 0);
  ASSERT_TRUE(CreateHardLinkW((tree / "alias.zarn").c_str(), image.c_str(), nullptr)) << GetLastError();
  ASSERT_EQ(create_(image.wstring(), tree.wstring(), L"again"), 0);

  std::unique_ptr<zarnfs::ImageReader> reader;
  ASSERT_EQ(zarnfs::ImageReader::OpenPath(image.wstring(), &reader), S_OK);
  uint32_t again = 0;
  ASSERT_EQ(reader->Lookup(L"again", &again), S_OK);
  std::vector<zarnfs::DirectoryEntry> entries;
  ASSERT_EQ(reader->ListDirectory(again, &entries), S_OK);
  std::vector<std::wstring> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::wstring>{L"data.bin", L"docs", L"empty", L"images"}));
  uint32_t images = 0;
  zarnfs::EntryInfo info;
  ASSERT_EQ(reader->Lookup(L"again\\images", &images), S_OK);
  ASSERT_EQ(reader->GetEntry(images, &info), S_OK);
  EXPECT_EQ(info.childCount, 0u) << "neither the image nor zarnfs.data";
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

// The host, PELORIN.DLL (the copy above, which links the run-time
// statically as the shipped one does) and ZARNFS.dll, as a host ships them:
// the program in one folder, the pair in another.
class FolderHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = fs::temp_directory_path() / ("pelorin-folders-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(work_);
    for (const char* folder : {"host", "lib", "images", "tree/docs"}) {
      fs::create_directories(work_ / folder);
    }
    WriteFile(work_ / "tree" / "docs" / "readme.txt", "read from another folder\n");
    WriteFile(work_ / "tree" / "data.bin", Pattern(100000));
    host_ = work_ / "host" / "folder_host.exe";
    library_ = work_ / "lib" / "PELORIN.DLL";
    const fs::path bin = ExecutableDirectory();
    fs::copy_file(bin / "folder-host" / "folder_host.exe", host_);
    fs::copy_file(bin / "wine-seam" / "PELORIN.dll", library_);
    fs::copy_file(bin / "ZARNFS.dll", work_ / "lib" / "ZARNFS.dll");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(work_, ignored);
  }

  // Runs the host in the work folder (neither its own nor the library's) and
  // returns its exit code.
  DWORD RunHost(const std::wstring& way, const fs::path& image) {
    std::wstring commandLine;
    for (const std::wstring& arg :
         {host_.wstring(), way, library_.wstring(), image.wstring(), (work_ / "tree").wstring()}) {
      commandLine += L"\"" + arg + L"\" ";
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(host_.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        work_.c_str(), &startup, &process)) {
      ADD_FAILURE() << "CreateProcessW error " << GetLastError();
      return DWORD(-1);
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exitCode = DWORD(-1);
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return exitCode;
  }

  fs::path work_;
  fs::path host_;
  fs::path library_;
};

TEST_F(FolderHostTest, LoadsThePairFromAnotherFolderTheDocumentedWays) {
  struct Way {
    const wchar_t* name;
    DWORD exitCode;  // the loader's error, or the host's failed checks
  };
  const Way ways[] = {
      // The loader looks for ZARNFS.dll beside the host, where it is not.
      {L"plain", ERROR_MOD_NOT_FOUND},
      {L"dll-load-dir", 0},
      {L"altered-search-path", 0},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(fs::path(way.name).string());
    const fs::path image = work_ / "images" / (fs::path(way.name).string() + ".zarn");
    ASSERT_EQ(RunHost(way.name, image), way.exitCode);
    if (way.exitCode != 0) {
      EXPECT_FALSE(fs::exists(image));
      continue;
    }
    std::unique_ptr<zarnfs::ImageReader> reader;
    ASSERT_EQ(zarnfs::ImageReader::OpenPath(image.wstring(), &reader), S_OK);
    std::vector<zarnfs::DirectoryEntry> entries;
    ASSERT_EQ(reader->ListDirectory(reader->RootId(), &entries), S_OK);
    std::vector<std::wstring> names;
    for (const auto& entry : entries) names.push_back(entry.name);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"data.bin", L"docs"}));
    EXPECT_EQ(ReadAll(*reader, L"docs\\readme.txt"), "read from another folder\n");
    EXPECT_EQ(ReadAll(*reader, L"data.bin"), Pattern(100000));
  }
}

}  // namespace
