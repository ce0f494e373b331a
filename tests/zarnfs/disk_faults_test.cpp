// A build or a gc run whose disk fails at one of its calls, the first, the
// second and so on until the fault no longer fires: the caller gets that
// failure's code; every image of the folder opens, verifies and holds what
// it held before (or the new image, once the rename that published it was
// done); no temporary or lease of this process is left in the folder, the
// data folder, its leases or its locks; and the same operation run again
// without the fault succeeds. A failed commit tried again on the same handle
// either succeeds with the whole new image or fails and leaves the folder as
// the first failure did.
//
// The faults come through the store's table of calls (zarnfs/io/
// file_calls.h), so a call of the kind fails at its Nth use wherever it is
// made: the data file, the image file, the leases and the locks. On Linux a
// build's process also ends at each of its writes, syncs and renames in
// turn, and leaves the image whole.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/testing/scoped_override.h"
#include "tests/zarnfs/store_fixture.h"
#include "version1_images.h"
#include "zarnfs/data/data_file.h"
#include "zarnfs/data/lock.h"
#include "zarnfs/format/errors.h"
#include "zarnfs/format/format.h"
#include "zarnfs/format/hash.h"
#include "zarnfs/io/file.h"
#include "zarnfs/io/file_calls.h"

namespace zarnfs_test {
namespace {

using zarnfs::io::FileCalls;
using zarnfs::io::g_fileCalls;
using zarnfs::io::NativeFile;

constexpr int64_t kTime = 132500000000000000ll;
// What a failed fsync gives (EIO).
constexpr HRESULT kDeviceError = HRESULT_FROM_WIN32(ERROR_IO_DEVICE);
// A process id no process has, on Linux (above the largest pid_max) and on
// Windows (not a multiple of 4).
constexpr uint32_t kGonePid = 99999999;

// The failures put in place of a call.
HRESULT DiskFullWrite(NativeFile, const void*, size_t) { return zarnfs::kDiskFull; }
HRESULT FailedSync(NativeFile) { return kDeviceError; }
HRESULT RefusedRename(const WideString&, const WideString&) { return zarnfs::kAccessDenied; }
HRESULT FailedFolderSync(const WideString&) { return kDeviceError; }
HRESULT RefusedRemove(const WideString&) { return zarnfs::kAccessDenied; }
HRESULT DiskFullRelease(NativeFile, uint64_t, uint64_t) { return zarnfs::kDiskFull; }
HRESULT FailedLock(NativeFile, bool, bool, bool* locked) {
  *locked = false;
  return kDeviceError;
}

// A write the system itself refuses for want of space: the bytes go to the
// full device through the system's own write.
NativeFile g_fullDevice = zarnfs::io::kNoFile;
decltype(FileCalls::Write) g_systemWrite = nullptr;
HRESULT WriteToFullDevice(NativeFile, const void* buffer, size_t size) {
  return g_systemWrite(g_fullDevice, buffer, size);
}

WideString FullDevicePath() {
#if defined(_WIN32)
  return L"\\\\?\\unix\\dev\\full";  // Wine's way to a host path
#else
  return u"/dev/full";
#endif
}

// Whether the rename that publishes the image being written was done: the
// watch forwards every rename to the system and notes that one.
WideString g_imagePath;
bool g_published = false;
using ReplaceCall = decltype(FileCalls::Replace);
ReplaceCall g_systemReplace = nullptr;
HRESULT WatchedReplace(const WideString& from, const WideString& to) {
  const HRESULT hr = g_systemReplace(from, to);
  if (SUCCEEDED(hr) && to == g_imagePath) g_published = true;
  return hr;
}

// Watches the renames for its scope; a fault is armed over it.
class PublishWatch {
 public:
  explicit PublishWatch(const WideString& imagePath) : watch_(Begin(imagePath)) {}
  ~PublishWatch() { g_imagePath.clear(); }

 private:
  static ReplaceCall Begin(const WideString& imagePath) {
    g_imagePath = imagePath;
    g_published = false;
    g_systemReplace = g_fileCalls.Replace;
    return WatchedReplace;
  }
  seam::ScopedOverride<&g_fileCalls, &FileCalls::Replace> watch_;
};

// One fault armed on one entry of the table for as long as it lives.
class ArmedFault {
 public:
  virtual ~ArmedFault() = default;
  virtual bool fired() const = 0;
};

template <auto Member>
class FaultOn final : public ArmedFault {
 public:
  using Fn = typename seam::FaultOnCall<&g_fileCalls, Member>::Fn;
  FaultOn(unsigned call, Fn failure) : fault_(call, failure) {}
  bool fired() const override { return fault_.fired(); }

 private:
  seam::FaultOnCall<&g_fileCalls, Member> fault_;
};

template <auto Member, auto Failure>
std::unique_ptr<ArmedFault> Arm(unsigned call) {
  return std::make_unique<FaultOn<Member>>(call, Failure);
}

struct Fault {
  const char* call;
  HRESULT code;  // what the caller must get
  bool inBuilds;
  bool inGc;
  std::unique_ptr<ArmedFault> (*arm)(unsigned call);
};

const Fault kFaults[] = {
    {"write", zarnfs::kDiskFull, true, true, Arm<&FileCalls::Write, DiskFullWrite>},
    {"write to a full device", zarnfs::kDiskFull, true, false, Arm<&FileCalls::Write, WriteToFullDevice>},
    {"sync", kDeviceError, true, true, Arm<&FileCalls::Sync, FailedSync>},
    {"rename", zarnfs::kAccessDenied, true, true, Arm<&FileCalls::Replace, RefusedRename>},
    {"folder sync", kDeviceError, true, true, Arm<&FileCalls::SyncDirectory, FailedFolderSync>},
    {"lock", kDeviceError, true, true, Arm<&FileCalls::Lock, FailedLock>},
    {"remove", zarnfs::kAccessDenied, false, true, Arm<&FileCalls::Remove, RefusedRemove>},
    {"release of a range", zarnfs::kDiskFull, false, true, Arm<&FileCalls::ReleaseRange, DiskFullRelease>},
};

std::string HexOf(const std::vector<uint8_t>& bytes) {
  const zarnfs::Hash128 hash = zarnfs::HashContent(bytes.data(), bytes.size());
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < 8; ++i) {
    text += kDigits[hash.bytes[i] >> 4];
    text += kDigits[hash.bytes[i] & 15];
  }
  return text;
}

class DiskFaults;

// A build of `image` over `base` (none: a new image), or gc when `image` is null.
struct Operation {
  const char* id;  // the test's name
  void (DiskFaults::*prepare)();
  const char* image;
  const char* base;
  bool freshImage;
  HRESULT (DiskFaults::*entries)(ZarnImageHandle image, const Operation& op);
  const char* replaced;  // an entry of the base that the build writes anew
};

void PrintTo(const Operation& op, std::ostream* out) { *out << op.id; }

// What a faulted run did.
struct Outcome {
  HRESULT result = S_OK;   // of the first failing call
  bool atCommit = false;   // that call was ZarnCommitImage
  bool fired = false;      // the armed fault struck
  bool retried = false;
  HRESULT retryResult = S_OK;
};

// Every image of the folder: what it holds, or why it cannot be read.
using Images = std::map<std::string, std::string>;

// The folder before the operation and after it, run once without a fault.
struct Expected {
  Images before;
  Images after;
  std::vector<fs::path> files;
};

class DiskFaults : public StoreTest, public ::testing::WithParamInterface<Operation> {
 public:
  static const std::vector<Operation>& Operations();
#if !defined(_WIN32)
  static std::vector<Operation> Builds();
#endif

 protected:
  void TearDown() override {
    if (g_fullDevice != zarnfs::io::kNoFile) g_fileCalls.Close(g_fullDevice);
    g_fullDevice = zarnfs::io::kNoFile;
    StoreTest::TearDown();
  }

  void Reset() {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }

  HRESULT Entry(ZarnImageHandle image, const std::string& path, uint32_t attributes,
                const std::vector<uint8_t>& data = {}) {
    ZarnFileMetadata meta = Meta(attributes, kTime);
    meta.FileSize = static_cast<int64_t>(data.size());
    return Put(image, path, data, meta);
  }

  // Chunks written past the data file's buffer and through it, a named
  // stream and a hard link.
  HRESULT Content(ZarnImageHandle image, uint32_t seed) {
    HRESULT hr;
    if (FAILED(hr = Entry(image, "docs", kDirectory))) return hr;
    if (FAILED(hr = Entry(image, "docs\\big", kArchive, RandomBytes((1u << 20) + (300u << 10), seed)))) return hr;
    for (uint32_t i = 0; i < 16; ++i) {
      const std::string name = "docs\\f" + std::to_string(i);
      if (FAILED(hr = Entry(image, name, kArchive, RandomBytes(20000, seed * 100 + i)))) return hr;
    }
    if (FAILED(hr = PutStream(image, "docs\\f1:note", RandomBytes(3000, seed + 7)))) return hr;
    return ZarnCreateHardLink(image, W("docs\\again").c_str(), W("docs\\f2").c_str());
  }
  HRESULT FreshContent(ZarnImageHandle image, const Operation&) { return Content(image, 2); }
  HRESULT Changes(ZarnImageHandle image, const Operation& op) {
    HRESULT hr;
    if (FAILED(hr = Entry(image, op.replaced, kArchive, RandomBytes(5000, 31)))) return hr;
    if (FAILED(hr = Entry(image, "added", kDirectory))) return hr;
    if (FAILED(hr = Entry(image, "added\\big", kArchive, RandomBytes((1u << 20) + 5, 32)))) return hr;
    for (uint32_t i = 0; i < 16; ++i) {
      if (FAILED(hr = Entry(image, "added\\f" + std::to_string(i), kArchive, RandomBytes(20000, 400 + i)))) return hr;
    }
    return PutStream(image, "added\\f3:note", RandomBytes(70000, 33));
  }

  void Build(const char* base, const char* name, uint32_t seed) {
    ZarnImageHandle image = nullptr;
    ASSERT_EQ(Hex(Create(base, name, &image)), Hex(S_OK));
    ASSERT_EQ(Hex(Content(image, seed)), Hex(S_OK));
    ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
    ZarnCloseImage(image);
  }

  // The folders the operations start from.
  void Nothing() {}
  void AnImage() { Build(nullptr, "img", 1); }
  void VersionOneImages() {
    fs::create_directories(dir_ / ZARNFS_DATA_FOLDER);
    for (const Version1File& file : Version1Files()) WriteWholeFile(dir_ / file.path, file.bytes);
  }
  // Something of everything gc frees: a data file no image uses, chunks an
  // image extended in place no longer uses, temporaries and a lease of a
  // process that is gone, and a lock nobody holds.
  void Garbage() {
    Build(nullptr, "img", 1);
    ZarnImageHandle image = nullptr;
    ASSERT_EQ(Hex(Create("img", "img", &image)), Hex(S_OK));
    ASSERT_EQ(Hex(Entry(image, "docs\\big", kArchive, RandomBytes(5000, 3))), Hex(S_OK));
    ASSERT_EQ(Hex(Entry(image, "docs\\f0", kArchive, RandomBytes(5000, 4))), Hex(S_OK));
    ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
    ZarnCloseImage(image);
    Build(nullptr, "gone", 4);
    fs::remove(dir_ / "gone");
    const std::string stale = std::string(zarnfs::kTemporaryMarker) + std::to_string(kGonePid) + "-0123456789ab";
    const fs::path data = dir_ / ZARNFS_DATA_FOLDER;
    fs::create_directories(data / zarnfs::kLeaseFolder);
    fs::create_directories(data / zarnfs::kLockFolder);
    WriteWholeFile(dir_ / ("img" + stale), {1, 2, 3});
    WriteWholeFile(data / ("new" + stale), {1, 2, 3});
    WriteWholeFile(data / zarnfs::kLeaseFolder / ("lease" + stale), {1});
    WriteWholeFile(data / zarnfs::kLeaseFolder / (std::to_string(kGonePid) + "-00112233" + zarnfs::kLeaseSuffix),
                   {'x', '\n'});
    WriteWholeFile(data / zarnfs::kLockFolder / "0011223344556677.image.lock", {});
  }

  // Runs the operation with `*fault` armed (when given) until the first
  // failing call and through the close. With `retry`, a failed commit is
  // tried once more on the same handle, after the fault is disarmed.
  Outcome Run(const Operation& op, std::unique_ptr<ArmedFault>* fault = nullptr, bool retry = false) {
    Outcome out;
    if (op.image == nullptr) {
      zarnfs::GarbageReport report;
      out.result = zarnfs::CollectGarbage(Dir(), &report);
    } else {
      RunBuild(op, fault, retry, &out);
    }
    if (fault != nullptr && *fault != nullptr) out.fired = (*fault)->fired();
    return out;
  }
  void RunBuild(const Operation& op, std::unique_ptr<ArmedFault>* fault, bool retry, Outcome* out) {
    if (op.freshImage) ZarnSetImageOption(ZARN_OPTION_FRESH_IMAGE, 1);
    ZarnImageHandle image = nullptr;
    out->result = Create(op.base, op.image, &image);
    if (op.freshImage) ZarnSetImageOption(ZARN_OPTION_FRESH_IMAGE, 0);
    if (FAILED(out->result)) return;
    out->result = (this->*op.entries)(image, op);
    if (SUCCEEDED(out->result)) {
      out->result = ZarnCommitImage(image);
      out->atCommit = FAILED(out->result);
    }
    if (out->atCommit && retry) {
      out->fired = true;
      fault->reset();
      out->retried = true;
      out->retryResult = ZarnCommitImage(image);
    }
    ZarnCloseImage(image);
  }

  Images Snapshot() {
    Images images;
    for (const auto& file : fs::directory_iterator(dir_)) {
      const std::string name = file.path().filename().string();
      uint32_t pid = 0;
      if (!file.is_regular_file() || zarnfs::IsTemporaryName(W(name), &pid)) continue;
      std::unique_ptr<zarnfs::ImageReader> reader;
      HRESULT hr = zarnfs::ImageReader::Open(Dir(), W(name), &reader);
      if (SUCCEEDED(hr)) hr = reader->Verify();
      images[name] = FAILED(hr) ? "unreadable: " + Hex(hr) : Describe(*reader);
    }
    return images;
  }

  // Every entry of an image, with its metadata and the hashes of its bytes.
  static std::string Describe(const zarnfs::ImageReader& reader) {
    std::string text;
    Describe(reader, reader.RootId(), "", &text);
    return text;
  }
  static void Describe(const zarnfs::ImageReader& reader, uint32_t id, const std::string& path, std::string* text) {
    zarnfs::EntryInfo e;
    if (FAILED(reader.GetEntry(id, &e))) {
      *text += path + ": no entry\n";
      return;
    }
    std::vector<uint8_t> sd, ea, linux;
    reader.GetSecurityDescriptor(id, &sd);
    reader.GetExtendedAttributes(id, &ea);
    reader.GetLinuxMetadata(id, &linux);
    *text += path + " " + std::to_string(e.attributes) + " " + std::to_string(e.linkCount) + " " +
             std::to_string(e.size) + " " + std::to_string(e.lastWriteTime) + " " + HexOf(sd) + " " + HexOf(ea) +
             " " + HexOf(linux) + " " + HexOf(Stream(reader, id, WideString())) + "\n";
    std::vector<zarnfs::NamedStreamInfo> streams;
    reader.ListStreams(id, &streams);
    for (const auto& s : streams) {
      *text += path + ":" + os::NarrowForDisplay(s.name) + " " + HexOf(Stream(reader, id, s.name)) + "\n";
    }
    if (!e.isDirectory) return;
    std::vector<zarnfs::DirectoryEntry> children;
    if (FAILED(reader.ListDirectory(id, &children))) *text += path + ": no listing\n";
    for (const auto& child : children) {
      Describe(reader, child.recordId, path + "\\" + os::NarrowForDisplay(child.name), text);
    }
  }
  static std::vector<uint8_t> Stream(const zarnfs::ImageReader& reader, uint32_t id, const WideString& name) {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> buffer(1u << 16);
    for (uint64_t at = 0;;) {
      size_t got = 0;
      const HRESULT hr = name.empty() ? reader.ReadData(id, at, buffer.data(), buffer.size(), &got)
                                      : reader.ReadStream(id, name, at, buffer.data(), buffer.size(), &got);
      if (FAILED(hr)) return {0xEE};
      if (got == 0) return bytes;
      bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(got));
      at += got;
    }
  }

  // The files of the folder, the data folder, its leases and its locks.
  std::vector<fs::path> Files() const {
    std::vector<fs::path> files;
    const fs::path data = dir_ / ZARNFS_DATA_FOLDER;
    for (const fs::path& folder : {dir_, data, data / zarnfs::kLeaseFolder, data / zarnfs::kLockFolder}) {
      std::error_code missing;
      for (const auto& file : fs::directory_iterator(folder, missing)) {
        if (file.is_regular_file()) files.push_back(fs::relative(file.path(), dir_));
      }
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  // The temporaries and leases this process left (with `anyProcess`, any
  // process).
  std::vector<std::string> LeftBehind(bool anyProcess) const {
    std::vector<std::string> left;
    const std::string ours = std::to_string(CurrentPid()) + "-";
    for (const fs::path& file : Files()) {
      const std::string name = file.filename().string();
      uint32_t pid = 0;
      const bool temporary = zarnfs::IsTemporaryName(W(name), &pid) && (anyProcess || pid == CurrentPid());
      const bool lease = file.parent_path().filename() == zarnfs::kLeaseFolder &&
                         (anyProcess || name.compare(0, ours.size(), ours) == 0);
      if (temporary || lease) left.push_back(file.generic_string());
    }
    return left;
  }

  Expected Reference(const Operation& op) {
    Expected expected;
    Reset();
    (this->*op.prepare)();
    expected.before = Snapshot();
    EXPECT_EQ(Hex(Run(op).result), Hex(S_OK)) << "without a fault";
    expected.after = Snapshot();
    expected.files = Files();
    // gc frees; it never changes what an image holds.
    if (op.image == nullptr) {
      EXPECT_EQ(expected.after, expected.before) << "gc changed an image";
    }
    return expected;
  }

  // The images are as the operation left them: the one it writes is the new
  // one once published, else the old one; the others as they were.
  void ExpectImages(const Expected& expected, bool published) {
    const Images found = Snapshot();
    const Images& wanted = published ? expected.after : expected.before;
    std::set<std::string> names;
    for (const auto& [name, content] : found) names.insert(name);
    for (const auto& [name, content] : wanted) names.insert(name);
    for (const std::string& name : names) {
      const auto f = found.find(name);
      const auto w = wanted.find(name);
      if (w == wanted.end()) {
        ADD_FAILURE() << name << ": an image that should not be there";
      } else if (f == found.end()) {
        ADD_FAILURE() << name << ": missing";
      } else if (f->second != w->second) {
        ADD_FAILURE() << name << (published ? ": not the new image: " : ": not the old image: ")
                      << f->second.substr(0, 300);
      }
    }
  }

  // The same operation again, without a fault, over what the faulted one left.
  void ExpectRunAgainSucceeds(const Operation& op, const Expected& expected) {
    EXPECT_EQ(Hex(Run(op).result), Hex(S_OK)) << "run again";
    ExpectImages(expected, true);
    EXPECT_EQ(LeftBehind(op.image == nullptr), std::vector<std::string>{}) << "left behind by the run again";
    if (op.image == nullptr) {
      EXPECT_EQ(Files(), expected.files) << "gc run again";
    }
  }

  // Runs the operation with the Nth call of `fault`'s kind failing and checks
  // what it left; false once the fault no longer fires.
  bool FailAt(const Operation& op, const Fault& fault, unsigned n, bool retry, const Expected& expected,
              Outcome* outcome) {
    Reset();
    (this->*op.prepare)();
    {
      PublishWatch watch(zarnfs::JoinPath(Dir(), W(op.image != nullptr ? op.image : "")));
      std::unique_ptr<ArmedFault> armed = fault.arm(n);
      *outcome = Run(op, &armed, retry);
    }
    if (!outcome->fired) return false;
    const bool published = g_published;
    if (outcome->retried && SUCCEEDED(outcome->retryResult)) {
      ExpectImages(expected, true);
    } else if (SUCCEEDED(outcome->result)) {
      // Only a step allowed to fail (a reader's lease, the release of a lock,
      // gc's clearing of what is stale) takes a fault in its stride.
      if (op.image != nullptr) {
        EXPECT_TRUE(published) << "a build failed and said it succeeded";
      }
      ExpectImages(expected, op.image != nullptr);
    } else {
      EXPECT_EQ(Hex(outcome->result), Hex(fault.code)) << "the caller got another code";
      ExpectImages(expected, op.image != nullptr && published);
    }
    EXPECT_EQ(LeftBehind(false), std::vector<std::string>{}) << "left behind";
    ExpectRunAgainSucceeds(op, expected);
    return true;
  }

  void OpenFullDevice() {
    g_systemWrite = g_fileCalls.Write;
    ASSERT_EQ(Hex(g_fileCalls.Open(FullDevicePath(), zarnfs::io::OpenFor::kReadWrite, &g_fullDevice)), Hex(S_OK));
    const uint8_t byte = 0;
    ASSERT_EQ(Hex(g_systemWrite(g_fullDevice, &byte, 1)), Hex(zarnfs::kDiskFull)) << "the system's own answer";
  }
};

const std::vector<Operation>& DiskFaults::Operations() {
  static const std::vector<Operation> operations = {
      {"FreshBuild", &DiskFaults::Nothing, "img", nullptr, false, &DiskFaults::FreshContent, nullptr},
      {"FreshBuildOverAnImageOfThatName", &DiskFaults::AnImage, "img", nullptr, true, &DiskFaults::FreshContent,
       nullptr},
      {"ExtensionInPlace", &DiskFaults::AnImage, "img", "img", false, &DiskFaults::Changes, "docs\\f5"},
      {"ExtensionOfAVersion1Base", &DiskFaults::VersionOneImages, "rich", "rich", false, &DiskFaults::Changes,
       "d\\b"},
      {"Gc", &DiskFaults::Garbage, nullptr, nullptr, false, nullptr, nullptr},
  };
  return operations;
}

std::string NameOf(const ::testing::TestParamInfo<Operation>& info) { return info.param.id; }

TEST_P(DiskFaults, EveryFailingCallLeavesTheFolderWhole) {
  const Operation& op = GetParam();
  OpenFullDevice();
  ASSERT_FALSE(HasFatalFailure());
  const Expected expected = Reference(op);
  ASSERT_FALSE(HasFailure());
  for (const Fault& fault : kFaults) {
    if (!(op.image != nullptr ? fault.inBuilds : fault.inGc)) continue;
    // Without a retry first; then at the calls that failed a commit, with one.
    std::vector<unsigned> atCommit;
    std::string absorbed;
    unsigned calls = 0;
    for (unsigned n = 1;; ++n) {
      SCOPED_TRACE(std::string(fault.call) + " " + std::to_string(n) + " failing");
      Outcome outcome;
      if (!FailAt(op, fault, n, false, expected, &outcome)) break;
      calls = n;
      if (outcome.atCommit) atCommit.push_back(n);
      if (SUCCEEDED(outcome.result)) absorbed += " " + std::to_string(n);
      if (HasFailure()) return;
    }
    for (unsigned n : atCommit) {
      SCOPED_TRACE(std::string(fault.call) + " " + std::to_string(n) + " failing, the commit tried again");
      Outcome outcome;
      EXPECT_TRUE(FailAt(op, fault, n, true, expected, &outcome));
      if (HasFailure()) return;
    }
    std::printf("%s: failed at each of its %u calls (%zu of them failing the commit)%s%s\n", fault.call, calls,
                atCommit.size(), absorbed.empty() ? "" : "; succeeded all the same at call", absorbed.c_str());
  }
}

#if !defined(_WIN32)
// The pipe to the parent and the code of a child that ended at the armed call.
int g_toParent = -1;
constexpr int kEnded = 71;

template <class... Args>
HRESULT EndProcess(Args...) {
  const char published = g_published ? 1 : 0;
  if (::write(g_toParent, &published, 1) != 1) _exit(72);
  _exit(kEnded);
}

struct Ending {
  const char* call;
  std::unique_ptr<ArmedFault> (*arm)(unsigned call);
};

const Ending kEndings[] = {
    {"write", Arm<&FileCalls::Write, EndProcess<NativeFile, const void*, size_t>>},
    {"sync", Arm<&FileCalls::Sync, EndProcess<NativeFile>>},
    {"rename", Arm<&FileCalls::Replace, EndProcess<const WideString&, const WideString&>>},
    {"folder sync", Arm<&FileCalls::SyncDirectory, EndProcess<const WideString&>>},
};

// A build whose process ends at its Nth write, sync or rename (as a kill or a
// power cut would end it, the call not done) leaves the old image, or the new
// one once published; gc then finds only what is stale, and a build again
// succeeds.
class ProcessEnds : public DiskFaults {};

std::vector<Operation> DiskFaults::Builds() {
  std::vector<Operation> builds;
  for (const Operation& op : Operations()) {
    if (op.image != nullptr) builds.push_back(op);
  }
  return builds;
}

TEST_P(ProcessEnds, AtAnyWriteSyncOrRenameOfABuildAndLeavesTheImageWhole) {
  const Operation& op = GetParam();
  const Expected expected = Reference(op);
  ASSERT_FALSE(HasFailure());
  for (const Ending& ending : kEndings) {
    unsigned n = 1;
    for (;; ++n) {
      SCOPED_TRACE(std::string("the process ending at ") + ending.call + " " + std::to_string(n));
      Reset();
      (this->*op.prepare)();
      int pipe[2];
      ASSERT_EQ(::pipe(pipe), 0);
      const pid_t child = fork();
      if (child == 0) {
        ::close(pipe[0]);
        g_toParent = pipe[1];
        PublishWatch watch(zarnfs::JoinPath(Dir(), W(op.image)));
        std::unique_ptr<ArmedFault> armed = ending.arm(n);
        const Outcome outcome = Run(op, &armed);
        _exit(SUCCEEDED(outcome.result) ? 0 : 73);
      }
      ::close(pipe[1]);
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      char published = 0;
      const bool told = ::read(pipe[0], &published, 1) == 1;
      ::close(pipe[0]);
      ASSERT_TRUE(WIFEXITED(status)) << status;
      if (WEXITSTATUS(status) == 0) break;  // the build made fewer calls
      ASSERT_EQ(WEXITSTATUS(status), kEnded);
      ASSERT_TRUE(told);
      ExpectImages(expected, published != 0);
      // Its temporaries and lease are stale now: gc removes them.
      zarnfs::GarbageReport report;
      EXPECT_EQ(Hex(zarnfs::CollectGarbage(Dir(), &report)), Hex(S_OK));
      EXPECT_EQ(LeftBehind(true), std::vector<std::string>{});
      ExpectRunAgainSucceeds(op, expected);
      if (HasFailure()) return;
    }
    std::printf("ended at each of its %u calls of %s\n", n - 1, ending.call);
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, ProcessEnds, ::testing::ValuesIn(DiskFaults::Builds()), NameOf);
#endif

// An image extended in place over all of its base's content keeps the
// base's chunk list, so it names the base's data file though it reaches none
// of its chunks, and opens only while that file is there. gc keeps a data
// file an image names (releasing the chunks none reaches) rather than
// removing it.
class DataFilesAnImageNames : public DiskFaults {};

TEST_F(DataFilesAnImageNames, AreKeptByGc) {
  Build(nullptr, "img", 1);
  Build("img", "img", 3);  // every entry written anew
  const Images before = Snapshot();
  zarnfs::GarbageReport report;
  ASSERT_EQ(Hex(zarnfs::CollectGarbage(Dir(), &report)), Hex(S_OK));
  EXPECT_EQ(Snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(Operations, DiskFaults, ::testing::ValuesIn(DiskFaults::Operations()), NameOf);

}  // namespace
}  // namespace zarnfs_test
