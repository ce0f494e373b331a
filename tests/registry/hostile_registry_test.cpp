// A registry (or a proxy before it) that lies, breaks off or trickles: what a
// pull writes, what a push publishes, where credentials go, and how an
// interrupted transfer goes on. The lies come from tests/registry/
// hostile_front.py before a real docker-registry.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <random>

#include "tests/registry/registry_cases.h"
#include "zarnfs/format/format.h"

namespace pelorin::registry::test {
namespace {

using nlohmann::json;

class HostileRegistryTest : public RegistryTest {
 protected:
  // Pushes an image of the tree; the manifest's digest.
  std::string PushImage(const fs::path& image, const std::string& ref) {
    const fs::path digestFile = root_ / "pushed.digest";
    const CommandResult pushed = RunPush({image.string(), ref, "--digest-file", digestFile.string()});
    EXPECT_EQ(pushed.exitCode, 0) << pushed.out;
    return FileBytes(digestFile);
  }
  // The manifest the registry holds under that digest.
  json Manifest(const std::string& digest) const {
    return json::parse(FileBytes(registry_.BlobFile(digest.substr(7))), nullptr, false);
  }
  // Writes `manifest` where a front's settings can name it.
  std::string Keep(const json& manifest, const std::string& name) const {
    const fs::path path = root_ / (name + ".manifest.json");
    std::ofstream(path) << manifest.dump();
    return path.string();
  }
  // A tree of one file of random bytes, `size` long.
  void RandomTree(size_t size) {
    fs::remove_all(tree_);
    fs::create_directories(tree_);
    std::mt19937_64 random(19);
    std::string bytes(size, '\0');
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const uint64_t word = random();
      std::memcpy(&bytes[i], &word, 8);
    }
    std::ofstream(tree_ / "random.bin", std::ios::binary) << bytes;
  }
};

// The image file's title names the file a pull writes: only a plain, visible
// name without control characters is taken, a file of DIR that is not the
// image is replaced only with --overwrite, and a blob that is not an image
// never gets the name. What the registry named is shown escaped.
TEST_F(HostileRegistryTest, PullWritesOnlyTheImageItCheckedAndOnlyWhereItShould) {
  StartRegistry();
  const std::string digest = PushImage(Build(root_ / "local", "doc.zarn", tree_), Ref("pelorin/doc:good"));
  const json good = Manifest(digest);
  ASSERT_TRUE(good.is_object());
  struct Case {
    const char* what;
    std::string title;
    bool dataAsImage;  // the image layer names the data file's blob
    bool overwrite;
    bool pulled;
  };
  const Case cases[] = {
      {"a dot-file", ".bashrc", false, false, false},
      {"a path out", "../escape.zarn", false, false, false},
      {"a path in", "sub/doc.zarn", false, false, false},
      {"the data folder", "zarnfs.data", false, false, false},
      {"a temporary's name", "doc.zarn.zarn-partial", false, false, false},
      {"control characters", "doc\n\x1b[31mred.zarn", false, false, false},
      {"a user's file", "notes.txt", false, false, false},
      {"a user's file, --overwrite", "notes.txt", false, true, true},
      {"a blob that is not an image", "doc.zarn", true, false, false},
  };
  json settings = {{"manifests", json::object()}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    json manifest = good;
    manifest["layers"][0]["annotations"]["org.opencontainers.image.title"] = cases[i].title;
    if (cases[i].dataAsImage) {
      manifest["layers"][0]["digest"] = good["layers"][1]["digest"];
      manifest["layers"][0]["size"] = good["layers"][1]["size"];
    }
    settings["manifests"]["case" + std::to_string(i)] = Keep(manifest, "case" + std::to_string(i));
  }
  HostileFront front;
  ASSERT_TRUE(front.Start(registry_.port(), settings.dump(), root_ / "front"));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const fs::path directory = root_ / ("pulled" + std::to_string(i));
    fs::create_directories(directory);
    std::ofstream(directory / ".bashrc") << "the user's own\n";
    std::ofstream(directory / "notes.txt") << "the user's notes\n";
    std::vector<std::string> args = {"pull", front.host() + "/pelorin/doc:case" + std::to_string(i),
                                     directory.string(), "--plain-http"};
    if (c.overwrite) args.push_back("--overwrite");
    const CommandResult got = RunPelorin(args);
    EXPECT_EQ(got.exitCode, c.pulled ? 0 : 1) << got.out;
    EXPECT_EQ(FileBytes(directory / ".bashrc"), "the user's own\n");
    if (!c.pulled) {
      EXPECT_EQ(FileBytes(directory / "notes.txt"), "the user's notes\n");
      EXPECT_FALSE(fs::exists(root_ / "escape.zarn"));
      EXPECT_FALSE(fs::exists(directory / "doc.zarn"));
      EXPECT_FALSE(fs::exists(directory / "sub"));
    } else {
      EXPECT_EQ(RunPelorin({"verify", (directory / c.title).string()}).exitCode, 0);
    }
    EXPECT_TRUE(FilesNamed(directory, ".zarn-tmp-").empty());
    EXPECT_TRUE(FilesNamed(directory, ".zarn-partial").empty()) << got.out;
    // Nothing the registry sent reaches the terminal raw.
    EXPECT_EQ(got.out.find('\x1b'), std::string::npos) << got.out;
  }
}

// A data file already in DIR is kept only when its size and digest are
// those the manifest names; a damaged, cut or junk one is fetched again.
TEST_F(HostileRegistryTest, ExistingDataFilesAreCheckedAndFetchedAgain) {
  StartRegistry();
  const fs::path image = Build(root_ / "local", "doc.zarn", tree_);
  PushImage(image, Ref("pelorin/doc:one"));
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"a byte changed", [](const fs::path& data) { FlipByte(data, fs::file_size(data) / 2); }},
      {"cut short", [](const fs::path& data) { fs::resize_file(data, fs::file_size(data) / 2); }},
      {"junk", [](const fs::path& data) { std::ofstream(data, std::ios::trunc) << std::string(1000, 'j'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path directory = root_ / "pulled";
    fs::remove_all(directory);
    ASSERT_EQ(RunPelorin({"pull", Ref("pelorin/doc:one"), directory.string()}).exitCode, 0);
    const fs::path data = DataFiles(directory).at(0);
    c.damage(data);
    const CommandResult got = RunPelorin({"pull", Ref("pelorin/doc:one"), directory.string(), "--json"});
    ASSERT_EQ(got.exitCode, 0) << got.out;
    EXPECT_NE(got.out.find("\"data_files_replaced\":1"), std::string::npos) << got.out;
    EXPECT_TRUE(SameFileBytes(data, DataFiles(root_ / "local").at(0)));
    const CommandResult verified = RunPelorin({"verify", (directory / "doc.zarn").string()});
    EXPECT_EQ(verified.exitCode, 0) << verified.out;
  }
}

// A push checks the data it sends: a data file whose chunk does not match its
// hash stops the push, naming the file, and nothing is published.
TEST_F(HostileRegistryTest, APushOfDamagedDataPublishesNothing) {
  StartRegistry();
  const fs::path image = Build(root_ / "local", "doc.zarn", tree_);
  const fs::path data = DataFiles(root_ / "local").at(0);
  // The middle of the data file lies in the chunks of some file.
  FlipByte(data, fs::file_size(data) / 2);
  const CommandResult pushed = RunPush({image.string(), Ref("pelorin/doc:damaged")});
  EXPECT_EQ(pushed.exitCode, 1) << pushed.out;
  EXPECT_NE(pushed.out.find("does not match its hashes"), std::string::npos) << pushed.out;
  EXPECT_NE(pushed.out.find(data.filename().string()), std::string::npos) << pushed.out;
  const CommandResult got = RunPelorin({"pull", Ref("pelorin/doc:damaged"), (root_ / "pulled").string()});
  EXPECT_EQ(got.exitCode, 1) << got.out;
  EXPECT_NE(got.out.find("HTTP 404"), std::string::npos) << got.out;
  for (const std::string& blob : registry_.Blobs()) {
    EXPECT_NE(fs::file_size(registry_.BlobFile(blob)), fs::file_size(data)) << "the data file was published";
  }
}

// An HTTPS registry whose bearer challenge names a plain-HTTP token service:
// the password never goes there; an anonymous token is asked for instead.
TEST_F(HostileRegistryTest, CredentialsNeverGoToAPlainHttpRealm) {
  const fs::path certificate = root_ / "cert.pem";
  const fs::path key = root_ / "key.pem";
  if (!MakeCertificate(certificate, key)) GTEST_SKIP() << "openssl could not make a certificate";
  StartRegistry();
  HostileFront tokens;
  ASSERT_TRUE(tokens.Start(registry_.port(), "{}", root_ / "tokens"));
  const json settings = {{"tls", {{"certificate", certificate.string()}, {"key", key.string()}}},
                         {"bearerRealm", "http://" + tokens.host() + "/token"}};
  HostileFront front;
  ASSERT_TRUE(front.Start(registry_.port(), settings.dump(), root_ / "front"));
  const fs::path image = Build(root_ / "local", "doc.zarn", tree_);
  const CommandResult pushed =
      RunPush({image.string(), front.host() + "/pelorin/doc:realm", "--ca-file", certificate.string()},
              {{"PELORIN_REGISTRY_USER", "alice"}, {"PELORIN_REGISTRY_PASSWORD", "s3cret"}});
  EXPECT_EQ(pushed.exitCode, 0) << pushed.out;
  const std::string asked = tokens.Requests();
  EXPECT_NE(asked.find("GET /token"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("Basic"), std::string::npos) << asked;
}

// A certificate for another name is a certificate error, named as one; the
// request is never retried in clear.
TEST_F(HostileRegistryTest, AWronglyNamedCertificateIsSaidToBeOne) {
  const fs::path certificate = root_ / "cert.pem";
  const fs::path key = root_ / "key.pem";
  if (!MakeCertificate(certificate, key, "registry.other.example")) GTEST_SKIP() << "openssl could not make a certificate";
  StartRegistry();
  const json settings = {{"tls", {{"certificate", certificate.string()}, {"key", key.string()}}}};
  HostileFront front;
  ASSERT_TRUE(front.Start(registry_.port(), settings.dump(), root_ / "front"));
  const CommandResult got = RunPelorin({"pull", front.host() + "/pelorin/doc:one", (root_ / "pulled").string(),
                                        "--ca-file", certificate.string()});
  EXPECT_EQ(got.exitCode, 1) << got.out;
  EXPECT_NE(got.out.find("the TLS certificate is not trusted"), std::string::npos) << got.out;
  EXPECT_EQ(got.out.find("HTTP 400"), std::string::npos) << got.out;
  EXPECT_EQ(front.Requests().find("GET /v2/"), std::string::npos) << "asked in clear: " << front.Requests();
}

// A mount's image file counts against --cache-size: one larger than the
// whole bound is refused before anything is fetched.
TEST_F(HostileRegistryTest, AnImageFileLargerThanTheCacheIsRefused) {
  setenv("ZARNFS_MOUNT_ROOT", (root_ / "mounts").c_str(), 1);
  StartRegistry();
  const fs::path image = Build(root_ / "local", "doc.zarn", tree_);
  PushImage(image, Ref("pelorin/doc:large"));
  const fs::path cache = root_ / "cache";
  const CommandResult mounted = RunPelorin({"mount", Ref("pelorin/doc:large"), "--cache-dir", cache.string(),
                                            "--cache-size", std::to_string(fs::file_size(image) - 1)});
  if (mounted.exitCode == 0) RunPelorin({"unmount", mounted.out.substr(0, mounted.out.find(' '))});
  EXPECT_EQ(mounted.exitCode, 1) << mounted.out;
  EXPECT_NE(mounted.out.find("more than the cache may hold"), std::string::npos) << mounted.out;
  EXPECT_TRUE(FilesNamed(cache, "doc.zarn").empty());
}

// Ctrl-C or SIGTERM of a pull half-way through a data file: no temporary is
// left, the bytes that came stay for the next pull, which fetches only the
// rest (with a Range) and gives the same files.
TEST_F(HostileRegistryTest, AnInterruptedPullGoesOnWhereItStopped) {
  RandomTree(24u << 20);
  StartRegistry();
  const fs::path image = Build(root_ / "local", "doc.zarn", tree_);
  PushImage(image, Ref("pelorin/doc:big"));
  const uint64_t data = fs::file_size(DataFiles(root_ / "local").at(0));
  const uint64_t total = data + fs::file_size(image);
  HostileFront wholeBlobs;
  ASSERT_TRUE(wholeBlobs.Start(registry_.port(), R"({"ignoreRange": true})", root_ / "whole"));
  struct Case {
    const char* what;
    int signal;
    // The second run's registry answers its Range with the whole blob: the
    // bytes held are received again, and dropped.
    bool rangeIgnored;
  };
  const Case cases[] = {{"SIGINT", SIGINT, false}, {"SIGTERM", SIGTERM, false}, {"Range ignored", SIGINT, true}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const fs::path directory = root_ / ("pulled-" + std::to_string(i));
    const fs::path marker = root_ / ("held-" + std::to_string(i));
    const json settings = {{"holdAfter", 12u << 20}, {"marker", marker.string()}};
    HostileFront front;
    ASSERT_TRUE(front.Start(registry_.port(), settings.dump(), root_ / ("front-" + std::to_string(i))));
    const pid_t pull = StartPelorin({"pull", front.host() + "/pelorin/doc:big", directory.string(), "--plain-http"},
                                    root_ / "pull.log");
    ASSERT_TRUE(WaitForFile(marker, 60)) << FileBytes(root_ / "pull.log");
    // The bytes sent before the hold reach the pull.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(SignalAndWait(pull, c.signal, 20), 128 + c.signal) << FileBytes(root_ / "pull.log");
    EXPECT_TRUE(FilesNamed(directory, ".zarn-tmp-").empty());
    EXPECT_FALSE(fs::exists(directory / "doc.zarn"));
    const std::vector<fs::path> partial = FilesNamed(directory, ".zarn-partial");
    ASSERT_EQ(partial.size(), 1u);
    const uint64_t held = fs::file_size(partial[0]);
    EXPECT_GT(held, 0u);

    const std::string from = c.rangeIgnored ? wholeBlobs.host() : registry_.host();
    const CommandResult got =
        RunPelorin({"pull", from + "/pelorin/doc:big", directory.string(), "--json", "--plain-http"});
    ASSERT_EQ(got.exitCode, 0) << got.out;
    const json report = json::parse(got.out.substr(got.out.find('{')), nullptr, false);
    ASSERT_TRUE(report.is_object()) << got.out;
    EXPECT_EQ(report["bytes_resumed"], held) << got.out;
    EXPECT_EQ(report["bytes_fetched"], total - held) << got.out;
    EXPECT_EQ(report["bytes_resent"], c.rangeIgnored ? held : 0u) << got.out;
    EXPECT_TRUE(FilesNamed(directory, ".zarn-partial").empty());
    EXPECT_EQ(RunPelorin({"verify", (directory / "doc.zarn").string()}).exitCode, 0);
  }
}

// A registry that trickles a few bytes a second stops a pull in bounded
// time, naming the stall; what came stays for the next pull.
TEST_F(HostileRegistryTest, ATricklingRegistryStopsAPull) {
  StartRegistry();
  const fs::path image = Build(root_ / "local", "doc.zarn", tree_);
  PushImage(image, Ref("pelorin/doc:slow"));
  HostileFront front;
  ASSERT_TRUE(front.Start(registry_.port(), R"({"trickle": 3})", root_ / "front"));
  const fs::path directory = root_ / "pulled";
  // In a child that is killed past two minutes: a pull that never ends
  // would hold this test.
  const CommandResult got = RunCommand({"timeout", "-s", "KILL", "120", PelorinBinary(), "pull",
                                        front.host() + "/pelorin/doc:slow", directory.string(), "--plain-http"});
  EXPECT_EQ(got.exitCode, 1) << got.out;
  EXPECT_NE(got.out.find("the registry stalled"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find(front.host()), std::string::npos) << got.out;
  EXPECT_TRUE(FilesNamed(directory, ".zarn-tmp-").empty());
}

// The chunks of a data file are checked as it is sent, also those the image
// being pushed does not use: a data file shared with another image, damaged
// where only that image reads, is not published.
TEST_F(HostileRegistryTest, ADataFileIsCheckedWholeAsItIsSent) {
  fs::remove_all(tree_);
  fs::create_directories(tree_ / "both");
  std::mt19937_64 random(23);
  const auto randomBytes = [&](size_t size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
  };
  std::ofstream(tree_ / "both/shared.bin", std::ios::binary) << randomBytes(300000);
  const std::string only = randomBytes(200000);
  std::ofstream(tree_ / "only.bin", std::ios::binary) << only;
  StartRegistry();
  const fs::path directory = root_ / "local";
  Build(directory, "all.zarn", tree_);
  // The second image reuses the first one's data file for shared.bin.
  const fs::path part = Build(directory, "part.zarn", tree_ / "both");
  fs::path shared;
  size_t at = std::string::npos;
  for (const fs::path& data : DataFiles(directory)) {
    at = FileBytes(data).find(only.substr(0, 4096));
    if (at != std::string::npos) {
      shared = data;
      break;
    }
  }
  ASSERT_NE(at, std::string::npos);
  FlipByte(shared, at + 1000);
  EXPECT_EQ(RunPelorin({"verify", part.string()}).exitCode, 0);
  const CommandResult pushed = RunPush({part.string(), Ref("pelorin/part:one")});
  EXPECT_EQ(pushed.exitCode, 1) << pushed.out;
  EXPECT_NE(pushed.out.find(shared.string() + ": the chunk at offset"), std::string::npos) << pushed.out;
  const CommandResult got = RunPelorin({"pull", Ref("pelorin/part:one"), (root_ / "pulled").string()});
  EXPECT_NE(got.out.find("HTTP 404"), std::string::npos) << got.out;
}

// Ctrl-C or SIGTERM of a push: the piece under way is finished (a registry
// drops an upload whose piece was cut), no tag is set, and the next push
// sends only the pieces the registry does not hold.
TEST_F(HostileRegistryTest, AnInterruptedPushGoesOnFromTheLastPieceTheRegistryHolds) {
  RandomTree(40u << 20);
  StartRegistry();
  const fs::path image = Build(root_ / "local", "doc.zarn", tree_);
  const uint64_t total = fs::file_size(DataFiles(root_ / "local").at(0)) + fs::file_size(image);
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    const std::string tag = signal == SIGINT ? "int" : "term";
    const fs::path marker = root_ / ("patched-" + tag);
    const json settings = {{"patchDelay", 1}, {"marker", marker.string()}};
    HostileFront front;
    ASSERT_TRUE(front.Start(registry_.port(), settings.dump(), root_ / ("front-" + tag)));
    // A repository of its own: the first run's blobs are not the second's.
    const std::string ref = front.host() + "/pelorin/" + tag + ":cut";
    const std::vector<std::string> args = {"push", image.string(), ref, "--plain-http", "--json", "--cache-dir",
                                           PushCache().string()};
    const pid_t push = StartPelorin(args, root_ / "push.log");
    ASSERT_TRUE(WaitForFile(marker, 60)) << FileBytes(root_ / "push.log");
    EXPECT_EQ(SignalAndWait(push, signal, 30), 128 + signal) << FileBytes(root_ / "push.log");
    EXPECT_NE(FileBytes(root_ / "push.log").find("the next push goes on from there"), std::string::npos)
        << FileBytes(root_ / "push.log");
    const CommandResult early = RunPelorin({"pull", ref, (root_ / "early").string(), "--plain-http"});
    EXPECT_NE(early.out.find("HTTP 404"), std::string::npos) << early.out;

    const CommandResult pushed = RunPelorin(args);
    ASSERT_EQ(pushed.exitCode, 0) << pushed.out;
    const json report = json::parse(pushed.out.substr(pushed.out.find('{')), nullptr, false);
    ASSERT_TRUE(report.is_object()) << pushed.out;
    const uint64_t resumed = report["bytes_resumed"];
    // At least the first piece (pieces end where chunks do, up to 16 MiB).
    EXPECT_GE(resumed, 15u << 20) << pushed.out;
    EXPECT_EQ(report["bytes_uploaded"].get<uint64_t>() + resumed, total) << pushed.out;
    const CommandResult got = RunPelorin({"pull", ref, (root_ / ("pulled-" + tag)).string(), "--plain-http"});
    ASSERT_EQ(got.exitCode, 0) << got.out;
    EXPECT_EQ(RunPelorin({"verify", (root_ / ("pulled-" + tag) / "doc.zarn").string()}).exitCode, 0);
  }
}

// Mounts through a lying front: they need root and /dev/fuse.
class HostileMountTest : public RegistryMountTest {};

// A registry or proxy that answers a Range with 200 and the whole blob: the
// answer is cut to the range, and the lazy mount reads the tree's bytes.
TEST_F(HostileMountTest, ARangeAnsweredWithTheWholeBlobIsCutToTheRange) {
  StartRegistry();
  Push(Ref("pelorin/doc:range"));
  HostileFront front;
  ASSERT_TRUE(front.Start(registry_.port(), R"({"ignoreRange": true})", root_ / "front"));
  const fs::path mounted = Mount(front.host() + "/pelorin/doc:range", {"--plain-http"});
  ASSERT_FALSE(mounted.empty());
  EXPECT_TRUE(SameTree(tree_, mounted)) << Log();
}

// A mount and the read of one small file fetch that file's chunk and the
// metadata on its way, not the data file's index: with many small files the
// index alone is far larger than all of that. The front counts what the
// registry sent.
TEST_F(HostileMountTest, ASmallFileIsReadWithoutTheDataFilesIndex) {
  fs::remove_all(tree_);
  constexpr size_t kFolders = 100, kFiles = 200;
  std::mt19937_64 random(23);
  for (size_t d = 0; d < kFolders; ++d) {
    const fs::path folder = tree_ / ("d" + std::to_string(d));
    fs::create_directories(folder);
    for (size_t f = 0; f < kFiles; ++f) {
      std::string bytes(40, '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      std::ofstream(folder / ("f" + std::to_string(f)), std::ios::binary) << bytes;
    }
  }
  StartRegistry();
  Push(Ref("pelorin/many:small"));
  const std::string data = LargestBlob();
  const uintmax_t indexBytes = kFolders * kFiles * sizeof(zarnfs::DataFileIndexEntry);
  ASSERT_GT(fs::file_size(registry_.BlobFile(data)), indexBytes);
  const fs::path sent = root_ / "sent";
  HostileFront front;
  ASSERT_TRUE(front.Start(registry_.port(), json{{"sent", sent.string()}}.dump(), root_ / "front"));
  const fs::path mounted = Mount(front.host() + "/pelorin/many:small", {"--plain-http"});
  ASSERT_FALSE(mounted.empty());
  const fs::path file = fs::path("d" + std::to_string(kFolders - 1)) / ("f" + std::to_string(kFiles - 1));
  EXPECT_EQ(FileBytes(mounted / file), FileBytes(tree_ / file));
  uintmax_t dataSent = 0;
  std::ifstream lines(sent);
  std::string digest;
  uintmax_t bytes = 0;
  while (lines >> digest >> bytes) {
    if (digest == "sha256:" + data) dataSent += bytes;
  }
  EXPECT_GT(dataSent, 0u);
  EXPECT_LT(dataSent, indexBytes / 4) << Log();
}

// A registry that trickles a few bytes a second: the read fails with EIO in
// bounded time, and the volume's log names the stall.
TEST_F(HostileMountTest, ATricklingRegistryGivesEioInBoundedTime) {
  StartRegistry();
  Push(Ref("pelorin/doc:trickle"));
  const fs::path armed = root_ / "armed";
  const json settings = {{"trickle", 3}, {"trickleWhen", armed.string()}};
  HostileFront front;
  ASSERT_TRUE(front.Start(registry_.port(), settings.dump(), root_ / "front"));
  const fs::path mounted = Mount(front.host() + "/pelorin/doc:trickle", {"--plain-http"});
  ASSERT_FALSE(mounted.empty());
  const fs::path file = SomeFiles(1).at(0);
  ASSERT_EQ(fs::file_size(mounted / file), fs::file_size(tree_ / file));
  std::ofstream(armed) << "now";
  // In a child that is killed past a minute: a read that never ends would
  // hold this test.
  const CommandResult read = RunCommand({"timeout", "-s", "KILL", "60", "cat", (mounted / file).string()});
  EXPECT_NE(read.exitCode, 0) << read.out;
  EXPECT_NE(read.out.find("Input/output error"), std::string::npos) << read.out;
  EXPECT_NE(Log().find("the registry stalled"), std::string::npos) << Log();
}

// The cache is the user's alone: its folders 0700, its files 0600, and a
// cache folder of another user is refused.
TEST_F(HostileMountTest, TheCacheIsPrivate) {
  StartRegistry();
  Push(Ref("pelorin/doc:private"));
  const fs::path mounted = Mount(Ref("pelorin/doc:private"));
  ASSERT_FALSE(mounted.empty());
  EXPECT_TRUE(SameTree(tree_, mounted));
  size_t files = 0;
  for (const fs::path& cache : {root_ / "cache", PushCache()}) {
    SCOPED_TRACE(cache.string());
    struct stat top{};
    ASSERT_EQ(stat(cache.c_str(), &top), 0);
    EXPECT_EQ(top.st_mode & 07777, 0700u);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(cache)) {
      struct stat st{};
      ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, geteuid()) << entry.path();
      if (S_ISDIR(st.st_mode)) {
        EXPECT_EQ(st.st_mode & 07777, 0700u) << entry.path();
      }
      if (S_ISREG(st.st_mode)) {
        EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
        ++files;
      }
    }
  }
  EXPECT_GT(files, 2u);
  const fs::path foreign = root_ / "foreign-cache";
  fs::create_directories(foreign);
  ASSERT_EQ(chown(foreign.c_str(), 4242, 4242), 0);
  const CommandResult refused = RunPelorin({"mount", Ref("pelorin/doc:private"), "--cache-dir", foreign.string()});
  // A mount that was not refused is dismounted when the test ends.
  if (refused.exitCode == 0) volumes_.push_back(refused.out.substr(0, refused.out.find(' ')));
  EXPECT_EQ(refused.exitCode, 1) << refused.out;
  EXPECT_NE(refused.out.find("belongs to user 4242"), std::string::npos) << refused.out;
}

}  // namespace
}  // namespace pelorin::registry::test
