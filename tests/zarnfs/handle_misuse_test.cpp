// Handles used wrongly: closed twice, used after their close or their
// image's, of the other kind, of another image, or never handles at all. Each
// is refused with the invalid-handle code, and the store goes on working; two
// images open at once, on one thread or several, keep their own handles.
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store_fixture.h"

namespace zarnfs_test {
namespace {

constexpr HRESULT kInvalidHandle = HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);

// The cases below reach these through a reference to the fixture.
class HandleMisuse : public StoreTest {
 public:
  void TearDown() override {
    // Closing what a case left open, closed or not: a second close is harmless now.
    for (ZarnImageHandle image : images_) ZarnCloseImage(image);
    StoreTest::TearDown();
  }

  ZarnImageHandle Image(const char* name) {
    ZarnImageHandle image = nullptr;
    EXPECT_EQ(Hex(Create(nullptr, name, &image)), Hex(S_OK)) << name;
    images_.push_back(image);
    return image;
  }
  // The open stream of a new file `path` of `image`.
  static ZarnStreamHandle File(ZarnImageHandle image, const char* path) {
    ZarnFileMetadata meta = Meta(kArchive);
    ZarnStreamHandle stream = nullptr;
    EXPECT_EQ(Hex(ZarnCreateFile(image, W(path).c_str(), &meta, &stream)), Hex(S_OK)) << path;
    return stream;
  }
  static HRESULT Write(ZarnStreamHandle stream, const std::string& bytes) {
    return ZarnWriteStream(stream, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  static HRESULT CreateFileIn(ZarnImageHandle image, const char* path) {
    ZarnFileMetadata meta = Meta(kArchive);
    ZarnStreamHandle stream = nullptr;
    return ZarnCreateFile(image, W(path).c_str(), &meta, &stream);
  }
  void Commit(ZarnImageHandle image) { ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK)); }
  // The bytes of `path` in the committed image `name`.
  std::vector<uint8_t> Content(const char* name, const char* path) {
    auto reader = Open(name);
    if (!reader) return {};
    return ReadData(*reader, path);
  }
  bool Holds(const char* name, const char* path) {
    auto reader = Open(name);
    uint32_t id = 0;
    return reader && reader->Lookup(W(path), &id) == S_OK;
  }

  std::vector<ZarnImageHandle> images_;
};

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Each case makes what it needs, then answers with the result of its one
// wrong call.
struct Misuse {
  const char* what;
  std::function<HRESULT(HandleMisuse&)> call;
};

// Never a handle: the address of something else entirely.
int g_notAHandle = 0;
void* NotAHandle() { return &g_notAHandle; }

TEST_F(HandleMisuse, EachIsRefusedAndTheStoreGoesOn) {
  using T = HandleMisuse;
  const Misuse cases[] = {
      {"a stream closed twice",
       [](T& t) {
         ZarnStreamHandle s = T::File(t.Image("a"), "f");
         EXPECT_EQ(Hex(ZarnCloseStream(s)), Hex(S_OK));
         return ZarnCloseStream(s);
       }},
      {"an image closed twice",
       [](T& t) {
         ZarnImageHandle a = t.Image("a");
         EXPECT_EQ(Hex(ZarnCloseImage(a)), Hex(S_OK));
         return ZarnCloseImage(a);
       }},
      {"an image closed twice, with one of its streams open",
       [](T& t) {
         ZarnImageHandle a = t.Image("a");
         T::File(a, "f");
         EXPECT_EQ(Hex(ZarnCloseImage(a)), Hex(S_OK));
         return ZarnCloseImage(a);
       }},
      {"a stream handle to ZarnCloseImage",
       [](T& t) {
         ZarnStreamHandle s = T::File(t.Image("a"), "f");
         const HRESULT hr = ZarnCloseImage(s);
         EXPECT_EQ(Hex(T::Write(s, "still open")), Hex(S_OK));
         return hr;
       }},
      {"an image handle to ZarnCloseStream",
       [](T& t) {
         ZarnImageHandle a = t.Image("a");
         const HRESULT hr = ZarnCloseStream(a);
         EXPECT_EQ(Hex(T::CreateFileIn(a, "f")), Hex(S_OK));
         return hr;
       }},
      {"an image handle to ZarnWriteStream", [](T& t) { return T::Write(t.Image("a"), "x"); }},
      {"a stream handle to ZarnCreateFile",
       [](T& t) {
         ZarnStreamHandle s = T::File(t.Image("a"), "f");
         return T::CreateFileIn(s, "g");
       }},
      {"a stream handle to ZarnCommitImage",
       [](T& t) { return ZarnCommitImage(T::File(t.Image("a"), "f")); }},
      {"a write after the stream's close",
       [](T& t) {
         ZarnStreamHandle s = T::File(t.Image("a"), "f");
         EXPECT_EQ(Hex(ZarnCloseStream(s)), Hex(S_OK));
         return T::Write(s, "late");
       }},
      {"a write after its image's close",
       [](T& t) {
         ZarnImageHandle a = t.Image("a");
         ZarnStreamHandle s = T::File(a, "f");
         EXPECT_EQ(Hex(ZarnCloseImage(a)), Hex(S_OK));
         return T::Write(s, "late");
       }},
      {"a stream closed after its image's close",
       [](T& t) {
         ZarnImageHandle a = t.Image("a");
         ZarnStreamHandle s = T::File(a, "f");
         EXPECT_EQ(Hex(ZarnCloseImage(a)), Hex(S_OK));
         return ZarnCloseStream(s);
       }},
      {"ZarnCreateFile after the image's close",
       [](T& t) {
         ZarnImageHandle a = t.Image("a");
         EXPECT_EQ(Hex(ZarnCloseImage(a)), Hex(S_OK));
         return T::CreateFileIn(a, "f");
       }},
      {"ZarnCreateAlternateStream after the image's close",
       [](T& t) {
         ZarnImageHandle a = t.Image("a");
         EXPECT_EQ(Hex(ZarnCloseStream(T::File(a, "f"))), Hex(S_OK));
         EXPECT_EQ(Hex(ZarnCloseImage(a)), Hex(S_OK));
         ZarnStreamHandle s = nullptr;
         return ZarnCreateAlternateStream(a, W("f:s").c_str(), 0, &s);
       }},
      {"ZarnSetLinuxMetadata after the image's close",
       [](T& t) {
         ZarnImageHandle a = t.Image("a");
         EXPECT_EQ(Hex(ZarnCloseStream(T::File(a, "f"))), Hex(S_OK));
         EXPECT_EQ(Hex(ZarnCloseImage(a)), Hex(S_OK));
         return ZarnSetLinuxMetadata(a, W("f").c_str(), nullptr, 0);
       }},
      {"ZarnCreateHardLink after the image's close",
       [](T& t) {
         ZarnImageHandle a = t.Image("a");
         EXPECT_EQ(Hex(ZarnCloseStream(T::File(a, "f"))), Hex(S_OK));
         EXPECT_EQ(Hex(ZarnCloseImage(a)), Hex(S_OK));
         return ZarnCreateHardLink(a, W("g").c_str(), W("f").c_str());
       }},
      {"ZarnCommitImage after the image's close",
       [](T& t) {
         ZarnImageHandle a = t.Image("a");
         EXPECT_EQ(Hex(ZarnCloseImage(a)), Hex(S_OK));
         return ZarnCommitImage(a);
       }},
      {"ZarnCommitImage after a commit and the close",
       [](T& t) {
         ZarnImageHandle a = t.Image("a");
         EXPECT_EQ(Hex(ZarnCommitImage(a)), Hex(S_OK));
         EXPECT_EQ(Hex(ZarnCloseImage(a)), Hex(S_OK));
         return ZarnCommitImage(a);
       }},
      // The next image may well be made where the closed one was: its old
      // handle must not reach the new one.
      {"the handle of a closed image, another image open",
       [](T& t) {
         ZarnImageHandle a = t.Image("a");
         EXPECT_EQ(Hex(ZarnCloseImage(a)), Hex(S_OK));
         ZarnImageHandle b = t.Image("b");
         const HRESULT hr = T::CreateFileIn(a, "from a");
         EXPECT_EQ(Hex(ZarnCommitImage(b)), Hex(S_OK));
         EXPECT_FALSE(t.Holds("b", "from a")) << "a's handle wrote into b";
         return hr;
       }},
      {"a stream of a closed image, a stream of another image open",
       [](T& t) {
         ZarnImageHandle a = t.Image("a");
         ZarnStreamHandle s = T::File(a, "f");
         EXPECT_EQ(Hex(ZarnCloseImage(a)), Hex(S_OK));
         ZarnImageHandle b = t.Image("b");
         ZarnStreamHandle own = T::File(b, "f");
         const HRESULT hr = T::Write(s, "from a");
         EXPECT_EQ(Hex(T::Write(own, "from b")), Hex(S_OK));
         EXPECT_EQ(Hex(ZarnCloseStream(own)), Hex(S_OK));
         EXPECT_EQ(Hex(ZarnCommitImage(b)), Hex(S_OK));
         EXPECT_EQ(t.Content("b", "f"), Bytes("from b"));
         return hr;
       }},
      {"never a handle, to ZarnCloseImage", [](T&) { return ZarnCloseImage(NotAHandle()); }},
      {"never a handle, to ZarnCloseStream", [](T&) { return ZarnCloseStream(NotAHandle()); }},
      {"never a handle, to ZarnWriteStream", [](T&) { return T::Write(NotAHandle(), "x"); }},
      {"never a handle, to ZarnCreateFile", [](T&) { return T::CreateFileIn(NotAHandle(), "f"); }},
      {"never a handle, to ZarnCommitImage", [](T&) { return ZarnCommitImage(NotAHandle()); }},
      {"null, to ZarnCloseImage", [](T&) { return ZarnCloseImage(nullptr); }},
      {"null, to ZarnCloseStream", [](T&) { return ZarnCloseStream(nullptr); }},
  };
  int round = 0;
  for (const Misuse& misuse : cases) {
    SCOPED_TRACE(misuse.what);
    EXPECT_EQ(Hex(misuse.call(*this)), Hex(kInvalidHandle));
    for (ZarnImageHandle image : images_) ZarnCloseImage(image);
    images_.clear();
    // The store still builds an image.
    const std::string name = "after" + std::to_string(++round);
    ZarnImageHandle after = Image(name.c_str());
    ZarnStreamHandle s = File(after, "f");
    EXPECT_EQ(Hex(Write(s, "whole")), Hex(S_OK));
    EXPECT_EQ(Hex(ZarnCloseStream(s)), Hex(S_OK));
    Commit(after);
    EXPECT_EQ(Content(name.c_str(), "f"), Bytes("whole"));
    EXPECT_EQ(Hex(ZarnCloseImage(after)), Hex(S_OK));
    images_.clear();
  }
}

// A stream of one image is written while another image is open, has a
// stream open and is closed; each image holds its own bytes.
TEST_F(HandleMisuse, AStreamOfOneImageWhileAnotherIsOpen) {
  ZarnImageHandle a = Image("a");
  ZarnImageHandle b = Image("b");
  ZarnStreamHandle ofA = File(a, "f");
  ZarnStreamHandle ofB = File(b, "f");
  EXPECT_EQ(Hex(Write(ofA, "of a, ")), Hex(S_OK));
  EXPECT_EQ(Hex(Write(ofB, "of b")), Hex(S_OK));
  EXPECT_EQ(Hex(ZarnCloseStream(ofB)), Hex(S_OK));
  EXPECT_EQ(Hex(ZarnCloseImage(b)), Hex(S_OK));
  EXPECT_EQ(Hex(Write(ofA, "after b's close")), Hex(S_OK));
  EXPECT_EQ(Hex(ZarnCloseStream(ofA)), Hex(S_OK));
  Commit(a);
  EXPECT_EQ(Content("a", "f"), Bytes("of a, after b's close"));
}

// Images written on several threads at once: every handle each thread gets
// is its own until it closes it.
TEST_F(HandleMisuse, ImagesOnSeveralThreadsAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kImagesEach = 25;
  std::mutex lock;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kImagesEach; ++i) {
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        ZarnImageHandle image = nullptr;
        ZarnStreamHandle stream = nullptr;
        ZarnFileMetadata meta = Meta(kArchive);
        // Each step and what it answered, up to the first that failed.
        std::string failed;
        auto step = [&](const char* what, HRESULT hr, HRESULT want) {
          if (failed.empty() && hr != want) failed = name + ": " + what + " " + Hex(hr);
          return failed.empty();
        };
        step("create", Create(nullptr, name.c_str(), &image), S_OK) &&
            step("create file", ZarnCreateFile(image, W("f").c_str(), &meta, &stream), S_OK) &&
            step("write", Write(stream, name), S_OK) && step("close stream", ZarnCloseStream(stream), S_OK);
        step("close image", ZarnCloseImage(image), S_OK);
        step("close image again", ZarnCloseImage(image), kInvalidHandle);
        if (!failed.empty()) {
          std::lock_guard<std::mutex> guard(lock);
          failures.push_back(failed);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

}  // namespace
}  // namespace zarnfs_test
