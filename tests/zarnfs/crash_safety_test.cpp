// A build killed at any moment of its commit leaves the previous image of
// that name whole: it opens, verifies and holds its old content; or the new
// image is there in full. Never anything in between.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "store_fixture.h"

namespace zarnfs_test {
namespace {

class CrashSafety : public StoreTest {
 protected:
  // Builds generation `generation` of "img" over the previous one.
  void Build(int generation) {
    ZarnImageHandle image = nullptr;
    const bool first = generation == 0;
    if (Create(first ? nullptr : "img", "img", &image) != S_OK) _exit(2);
    const std::string name = "gen" + std::to_string(generation);
    for (int i = 0; i < 6; ++i) {
      if (Put(image, name + "\\f" + std::to_string(i),
              RandomBytes(1u << 20, static_cast<uint32_t>(generation * 100 + i))) != S_OK) {
        _exit(3);
      }
    }
    if (Put(image, "marker", {static_cast<uint8_t>(generation)}) != S_OK) _exit(4);
    if (ZarnCommitImage(image) != S_OK) _exit(5);
    ZarnCloseImage(image);
  }

  // Runs a build in a child and kills it after `delay`; returns whether the
  // child finished first. A negative delay waits for the child.
  bool BuildAndKill(int generation, std::chrono::microseconds delay) {
    const pid_t child = fork();
    if (child == 0) {
      Build(generation);
      _exit(0);
    }
    if (delay.count() >= 0) {
      timespec pause{static_cast<time_t>(delay.count() / 1000000),
                     static_cast<long>(delay.count() % 1000000) * 1000};
      nanosleep(&pause, nullptr);
      kill(child, SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // The image under the name is whole: generation `old` or `old + 1`.
  int CheckImage(int old) {
    auto reader = Open("img");
    if (!reader) return -1;
    EXPECT_EQ(Hex(reader->Verify()), Hex(S_OK));
    const auto marker = ReadData(*reader, "marker");
    if (marker.size() != 1) return -1;
    const int generation = marker[0];
    EXPECT_TRUE(generation == old || generation == old + 1) << generation;
    const std::string dir = "gen" + std::to_string(generation);
    EXPECT_EQ(ReadData(*reader, dir + "\\f5"),
              RandomBytes(1u << 20, static_cast<uint32_t>(generation * 100 + 5)));
    return generation;
  }
};

TEST_F(CrashSafety, KilledCommitsLeaveThePreviousImageWhole) {
  Build(0);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(BuildAndKill(1, std::chrono::microseconds(-1)));
  const auto full = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  int current = CheckImage(0);
  ASSERT_EQ(current, 1);
  int killedBefore = 0, finished = 0;
  auto killAt = [&](std::chrono::microseconds delay) {
    const bool done = BuildAndKill(current + 1, delay);
    const int now = CheckImage(current);
    ASSERT_GE(now, 0) << "a kill after " << delay.count() << " us left no readable image";
    if (done) {
      EXPECT_EQ(now, current + 1) << "a finished build was lost";
    }
    (now == current ? killedBefore : finished) += 1;
    current = now;
  };
  constexpr int kPoints = 40;
  for (int i = 0; i < kPoints; ++i) {
    killAt(full * i / (kPoints - 10));
    if (HasFatalFailure()) return;
  }
  // A machine that slowed down since the first build was timed may have
  // seen every kill land before the commit: later ones, until one is late.
  for (auto delay = full * 2; finished == 0 && delay < full * 64; delay *= 2) {
    killAt(delay);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(killedBefore, 0);
  EXPECT_GT(finished, 0);
  // Only temporaries and unused data are left behind; gc clears them.
  zarnfs::GarbageReport report;
  ASSERT_EQ(Hex(zarnfs::CollectGarbage(Dir(), &report)), Hex(S_OK));
  EXPECT_EQ(Hex(Open("img")->Verify()), Hex(S_OK));
  for (const auto& e : fs::directory_iterator(dir_ / "zarnfs.data")) {
    EXPECT_EQ(e.path().filename().string().find(".zarn-tmp-"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace zarnfs_test
