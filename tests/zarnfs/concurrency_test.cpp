// The commands of one image folder beside each other, each race stopped at
// the point where it used to do harm: gc while a build holds chunks it took
// from another data file, gc while a commit names its data file, a build
// while gc has decided what to free, and two writers of one image.
#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#if !defined(_WIN32)
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "zarnfs/api/gc.h"
#include "zarnfs/api/handles.h"
#include "zarnfs/write/image_writer.h"
#include "zarnfs/data/lock.h"
#include "zarnfs/data/data_file.h"
#include "store_fixture.h"

namespace zarnfs_test {
namespace {

constexpr size_t kBig = 2u << 20;

void Observe(ZarnImageHandle image, std::function<void(zarnfs::BuildEvent)> observer) {
  zarnfs::Handles().FindImage(image)->Observe(std::move(observer));
}

class Concurrency : public StoreTest {
 protected:
  // "NAME" holding `files` (path, seed of its kBig bytes), built over `base`.
  void Build(const char* base, const char* name, const std::vector<std::pair<std::string, uint32_t>>& files) {
    ZarnImageHandle image = nullptr;
    ASSERT_EQ(Hex(Create(base, name, &image)), Hex(S_OK));
    for (const auto& [path, seed] : files) ASSERT_EQ(Hex(Put(image, path, RandomBytes(kBig, seed))), Hex(S_OK));
    ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
    ZarnCloseImage(image);
  }
  zarnfs::GarbageReport Gc() {
    zarnfs::GarbageReport report;
    EXPECT_EQ(Hex(zarnfs::CollectGarbage(Dir(), &report)), Hex(S_OK));
    return report;
  }
  // The image verifies and holds `files` with their bytes.
  void ExpectWhole(const char* name, const std::vector<std::pair<std::string, uint32_t>>& files) {
    auto reader = Open(name);
    ASSERT_TRUE(reader);
    EXPECT_EQ(Hex(reader->Verify()), Hex(S_OK)) << name;
    for (const auto& [path, seed] : files) EXPECT_EQ(ReadData(*reader, path), RandomBytes(kBig, seed)) << path;
  }
  fs::path LockFile(const WideString& lockName) const { return dir_ / "zarnfs.data" / "locks" / fs::path(lockName); }
};

// gc runs right after the build took a chunk that another data file holds,
// and before the build commits: what the build took stays.
TEST_F(Concurrency, GcBesideABuildKeepsWhatTheBuildTook) {
  struct Case {
    const char* what;
    bool extended;
  };
  const Case cases[] = {
      // x's data file is used by no image when y takes from it.
      {"an orphaned data file", false},
      // x, extended, no longer uses the chunks of "change" that y takes,
      // but still uses its data file (for "keep"): gc releases their range.
      {"chunks an extension stopped using", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_NO_FATAL_FAILURE(Build(nullptr, "x", {{"change", 1}, {"keep", 2}}));
    if (c.extended) {
      ASSERT_NO_FATAL_FAILURE(Build("x", "x", {{"change", 3}, {"keep", 2}}));
    } else {
      fs::remove(dir_ / "x");
    }
    ZarnImageHandle image = nullptr;
    ASSERT_EQ(Hex(Create(nullptr, "y", &image)), Hex(S_OK));
    zarnfs::GarbageReport during;
    bool ran = false;
    Observe(image, [&](zarnfs::BuildEvent event) {
      if (event != zarnfs::BuildEvent::kChunkTaken || ran) return;
      ran = true;
      EXPECT_EQ(Hex(zarnfs::CollectGarbage(Dir(), &during)), Hex(S_OK));
    });
    // "change" first: its first chunk is the one taken when gc runs.
    ASSERT_EQ(Hex(Put(image, "change", RandomBytes(kBig, 1))), Hex(S_OK));
    ASSERT_EQ(Hex(Put(image, "keep", RandomBytes(kBig, 2))), Hex(S_OK));
    ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
    ZarnCloseImage(image);
    ASSERT_TRUE(ran) << "y took nothing from x's data file";
    EXPECT_EQ(during.liveWriters, 1u);
    EXPECT_EQ(during.dataFilesRemoved, 0u);
    EXPECT_EQ(during.dataFilesKept, 1u);
    ExpectWhole("y", {{"change", 1}, {"keep", 2}});
    // Committed, y holds it as any image does.
    const zarnfs::GarbageReport after = Gc();
    EXPECT_EQ(after.liveWriters, 0u);
    EXPECT_EQ(after.dataFilesRemoved, 0u);
    ExpectWhole("y", {{"change", 1}, {"keep", 2}});
  }
}

// A failed build leaves no data folder it made, and nothing else of its own.
TEST_F(Concurrency, AFailedBuildTakesTheDataFolderItMadeAway) {
  struct Case {
    const char* what;
    bool folderBefore;  // the data folder was there before the build
    bool writesData;
    bool otherFile;     // someone else put a file there meanwhile
    bool folderAfter;
  };
  const Case cases[] = {
      {"an empty build in a new folder", false, false, false, false},
      {"a build that wrote data", false, true, false, false},
      {"a data folder that was there", true, true, false, true},
      {"a data folder someone else wrote to", false, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.folderBefore) fs::create_directories(dir_ / "zarnfs.data");
    ZarnImageHandle image = nullptr;
    ASSERT_EQ(Hex(Create(nullptr, "img", &image)), Hex(S_OK));
    if (c.writesData) {
      ASSERT_EQ(Hex(Put(image, "f", RandomBytes(kBig, 4))), Hex(S_OK));
    }
    if (c.otherFile) WriteWholeFile(dir_ / "zarnfs.data" / "someone-elses", {1});
    ZarnCloseImage(image);  // without a commit
    EXPECT_FALSE(fs::exists(dir_ / "img"));
    EXPECT_EQ(fs::exists(dir_ / "zarnfs.data"), c.folderAfter);
    if (c.folderAfter) {
      for (const auto& entry : fs::directory_iterator(dir_ / "zarnfs.data")) {
        EXPECT_EQ(entry.path().filename(), "someone-elses") << "left behind: " << entry.path();
      }
    }
  }
}

#if !defined(_WIN32)

// Until `done` holds (at most a minute, so that a hang fails the test).
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 60000; ++i) {
    if (done()) return true;
    usleep(1000);
  }
  return done();
}

// Whether some process waits for a lock on `file` (the kernel's list: a
// waiter's line reads "N: -> FLOCK ...").
bool SomeoneWaitsOn(const fs::path& file) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

// gc started while a commit names its data file waits until the commit is
// done: it never sees the data file without the image that uses it.
TEST_F(Concurrency, GcWaitsForACommitThatNamesItsDataFile) {
  Build(nullptr, "x", {{"old", 1}});
  ZarnImageHandle image = nullptr;
  ASSERT_EQ(Hex(Create(nullptr, "y", &image)), Hex(S_OK));
  std::atomic<bool> gcDone{false};
  zarnfs::GarbageReport report;
  std::thread gc;
  Observe(image, [&](zarnfs::BuildEvent event) {
    if (event != zarnfs::BuildEvent::kDataFileNamed) return;
    gc = std::thread([&] {
      EXPECT_EQ(Hex(zarnfs::CollectGarbage(Dir(), &report)), Hex(S_OK));
      gcDone = true;
    });
    EXPECT_TRUE(WaitFor([&] { return gcDone || SomeoneWaitsOn(LockFile(zarnfs::kDataLockName)); }));
    EXPECT_FALSE(gcDone) << "gc ran in the middle of a commit";
  });
  ASSERT_EQ(Hex(Put(image, "new", RandomBytes(kBig, 2))), Hex(S_OK));
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  ZarnCloseImage(image);
  gc.join();
  EXPECT_EQ(report.imagesKept, 2u);
  EXPECT_EQ(report.dataFilesRemoved, 0u);
  ExpectWhole("y", {{"new", 2}});
  ExpectWhole("x", {{"old", 1}});
}

// A build that starts once gc has decided what to free waits for gc to
// finish, then finds only what gc left.
TEST_F(Concurrency, ABuildWaitsForGc) {
  Build(nullptr, "x", {{"f", 1}});
  fs::remove(dir_ / "x");
  std::atomic<bool> created{false}, took{false};
  std::thread build;
  zarnfs::GarbageReport report;
  const HRESULT hr = zarnfs::CollectGarbage(Dir(), &report, [&] {
    build = std::thread([&] {
      ZarnImageHandle image = nullptr;
      ASSERT_EQ(Hex(Create(nullptr, "y", &image)), Hex(S_OK));
      created = true;
      Observe(image, [&](zarnfs::BuildEvent event) {
        if (event == zarnfs::BuildEvent::kChunkTaken) took = true;
      });
      EXPECT_EQ(Hex(Put(image, "f", RandomBytes(kBig, 1))), Hex(S_OK));
      EXPECT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
      ZarnCloseImage(image);
    });
    EXPECT_TRUE(WaitFor([&] { return took || SomeoneWaitsOn(LockFile(zarnfs::kDataLockName)); }));
    EXPECT_FALSE(created) << "a build started in the middle of gc";
  });
  EXPECT_EQ(Hex(hr), Hex(S_OK));
  build.join();
  EXPECT_EQ(report.dataFilesRemoved, 1u);
  EXPECT_FALSE(took) << "y took chunks of the data file gc removed";
  ExpectWhole("y", {{"f", 1}});
}

// Two writers of one image: the second waits for the first and builds over
// what it committed, also when it was asked to start empty (its caller
// looked before the first image was there).
TEST_F(Concurrency, TwoWritersOfOneImageKeepBothAdditions) {
  struct Case {
    const char* what;
    bool firstBuild;
    bool processes;
  };
  const Case cases[] = {
      {"two threads extending", false, false},
      {"two processes extending", false, true},
      {"two threads making it first", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (!c.firstBuild) Build(nullptr, "s", {{"base", 1}});
    const char* base = c.firstBuild ? nullptr : "s";
    const fs::path nameLock = LockFile(zarnfs::ImageLockName(W("s")));
    // The second writer, told when to start and when to go on: a child
    // forked before the first holds anything, or a thread.
    int start[2], created[2], go[2];
    ASSERT_EQ(pipe(start), 0);
    ASSERT_EQ(pipe(created), 0);
    ASSERT_EQ(pipe(go), 0);
    auto second = [&]() -> int {
      char byte = 0;
      if (read(start[0], &byte, 1) != 1) return 2;
      ZarnImageHandle image = nullptr;
      if (Create(base, "s", &image) != S_OK) return 3;
      if (write(created[1], "c", 1) != 1 || read(go[0], &byte, 1) != 1) return 4;
      if (Put(image, "second", RandomBytes(kBig, 3)) != S_OK || ZarnCommitImage(image) != S_OK) return 5;
      ZarnCloseImage(image);
      return 0;
    };
    pid_t child = 0;
    std::thread thread;
    int threadResult = -1;
    if (c.processes) {
      child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) _exit(second());
    } else {
      thread = std::thread([&] { threadResult = second(); });
    }
    ZarnImageHandle first = nullptr;
    ASSERT_EQ(Hex(Create(base, "s", &first)), Hex(S_OK));
    ASSERT_EQ(write(start[1], "s", 1), 1);
    pollfd ready = {created[0], POLLIN, 0};
    EXPECT_TRUE(WaitFor([&] { return poll(&ready, 1, 0) == 1 || SomeoneWaitsOn(nameLock); }));
    EXPECT_EQ(poll(&ready, 1, 0), 0) << "the second writer did not wait for the first";
    ASSERT_EQ(Hex(Put(first, "first", RandomBytes(kBig, 2))), Hex(S_OK));
    ASSERT_EQ(Hex(ZarnCommitImage(first)), Hex(S_OK));
    ZarnCloseImage(first);
    char byte = 0;
    ASSERT_EQ(read(created[0], &byte, 1), 1);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    if (c.processes) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      thread.join();
      EXPECT_EQ(threadResult, 0);
    }
    for (int fd : {start[0], start[1], created[0], created[1], go[0], go[1]}) close(fd);
    std::vector<std::pair<std::string, uint32_t>> files = {{"first", 2}, {"second", 3}};
    if (!c.firstBuild) files.emplace_back("base", 1);
    ExpectWhole("s", files);
  }
}

// A build killed while it holds the image's name, or the data lock in its
// commit, holds neither any more: the system let go with the process.
TEST_F(Concurrency, AKilledBuildsLocksGoAway) {
  struct Case {
    const char* what;
    bool inCommit;
  };
  const Case cases[] = {{"killed while writing", false}, {"killed naming its data file", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ZarnImageHandle image = nullptr;
      if (Create(nullptr, "img", &image) != S_OK) _exit(2);
      if (c.inCommit) {
        Observe(image, [&](zarnfs::BuildEvent event) {
          if (event != zarnfs::BuildEvent::kDataFileNamed) return;
          if (write(ready[1], "n", 1) != 1) _exit(3);
          pause();
        });
        if (Put(image, "f", RandomBytes(kBig, 1)) != S_OK) _exit(4);
        ZarnCommitImage(image);
        _exit(5);
      }
      if (write(ready[1], "h", 1) != 1) _exit(3);
      pause();
      _exit(6);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    close(ready[1]);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);

    const WideString dataFolder = zarnfs::DataFolderOf(Dir());
    for (const WideString& name : {zarnfs::ImageLockName(W("img")), WideString(zarnfs::kDataLockName)}) {
      zarnfs::FileLock probe;
      bool held = false;
      EXPECT_EQ(Hex(probe.TryAcquire(dataFolder, name, zarnfs::LockMode::kExclusive, &held)), Hex(S_OK));
      EXPECT_TRUE(held) << fs::path(name);
    }
    // The image is built as if nothing had happened, and gc clears the rest.
    Build(nullptr, "img", {{"f", 1}});
    const zarnfs::GarbageReport report = Gc();
    EXPECT_EQ(report.liveWriters, 0u);
    EXPECT_EQ(report.deadLeasesRemoved, 0u) << "a first build leases nothing";
    EXPECT_FALSE(fs::exists(dir_ / "zarnfs.data" / "locks"));
    EXPECT_FALSE(fs::exists(dir_ / "zarnfs.data" / "leases"));
    ExpectWhole("img", {{"f", 1}});
  }
}

// A reader that may only read the folder reads, with no lease and no lock
// of its own, also where a lock file is there (it locks that one to read).
TEST_F(Concurrency, AReaderThatMayOnlyReadTheFolderStillReads) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
  Build(nullptr, "img", {{"f", 1}});
  for (bool lockFileThere : {false, true}) {
    SCOPED_TRACE(lockFileThere ? "a lock file is there" : "no lock file");
    if (lockFileThere) {
      fs::create_directories(LockFile(zarnfs::kDataLockName).parent_path());
      WriteWholeFile(LockFile(zarnfs::kDataLockName), {});
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      std::unique_ptr<zarnfs::ImageReader> reader;
      if (zarnfs::ImageReader::Open(Dir(), W("img"), &reader) != S_OK) _exit(3);
      _exit(reader->Verify() == S_OK ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

#endif

}  // namespace
}  // namespace zarnfs_test
