// push, pull and mounts against a docker-registry the test starts itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/types.h"
#include "registry/registry_mount.h"
#include "tests/registry/registry_cases.h"
#include "zarnfs/format/format.h"

namespace pelorin::registry::test {
namespace {

TEST_F(RegistryTest, PullGivesTheFilesThatWerePushed) {
  StartRegistry();
  const fs::path image = Build(root_ / "local", "doc.zarn", tree_);
  CommandResult pushed = RunPush({image.string(), Ref("pelorin/doc:one")});
  ASSERT_EQ(pushed.exitCode, 0) << pushed.out;
  // Through a link elsewhere, the data is found beside the image itself.
  fs::create_symlink(image, root_ / "link.zarn");
  pushed = RunPush({(root_ / "link.zarn").string(), Ref("pelorin/doc:link")});
  EXPECT_EQ(pushed.exitCode, 0) << pushed.out;
  EXPECT_NE(pushed.out.find(": 0 blobs uploaded"), std::string::npos) << pushed.out;

  const fs::path pulled = root_ / "pulled";
  CommandResult got = RunPelorin({"pull", Ref("pelorin/doc:one"), pulled.string()});
  ASSERT_EQ(got.exitCode, 0) << got.out;
  EXPECT_TRUE(SameFileBytes(image, pulled / "doc.zarn"));
  const std::vector<fs::path> local = DataFiles(root_ / "local");
  const std::vector<fs::path> fetched = DataFiles(pulled);
  ASSERT_EQ(local.size(), fetched.size());
  for (size_t i = 0; i < local.size(); ++i) {
    EXPECT_EQ(local[i].filename(), fetched[i].filename());
    EXPECT_TRUE(SameFileBytes(local[i], fetched[i])) << fetched[i];
  }
  CommandResult verified = RunPelorin({"verify", (pulled / "doc.zarn").string()});
  EXPECT_EQ(verified.exitCode, 0) << verified.out;

  // Again: the image file and the data files are there and right: nothing comes.
  got = RunPelorin({"pull", Ref("pelorin/doc:one"), pulled.string()});
  ASSERT_EQ(got.exitCode, 0) << got.out;
  EXPECT_NE(got.out.find("0 blobs fetched"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("1 data file already there"), std::string::npos) << got.out;
  // The tag defaults to "latest", which was never pushed.
  got = RunPelorin({"pull", Ref("pelorin/doc"), (root_ / "other").string()});
  EXPECT_EQ(got.exitCode, 1) << got.out;
  EXPECT_NE(got.out.find("404"), std::string::npos) << got.out;
}

TEST_F(RegistryTest, ASecondImageSharingDataUploadsOnlyItsNewBlobs) {
  StartRegistry();
  const fs::path directory = root_ / "local";
  const fs::path first = Build(directory, "one.zarn", tree_);
  CommandResult pushed = RunPush({first.string(), Ref("pelorin/doc:one")});
  ASSERT_EQ(pushed.exitCode, 0) << pushed.out;
  const size_t blobsBefore = registry_.Blobs().size();
  // Data file(s), image file, config; the registry keeps the manifest as a
  // blob too.
  EXPECT_EQ(blobsBefore, DataFiles(directory).size() + 3);

  { std::ofstream(tree_ / "added.txt") << "one file more\n"; }
  const fs::path second = Build(directory, "two.zarn", tree_);
  pushed = RunPush({second.string(), Ref("pelorin/doc:two")});
  ASSERT_EQ(pushed.exitCode, 0) << pushed.out;
  // The new data file, the new image file and the new manifest.
  EXPECT_EQ(registry_.Blobs().size(), blobsBefore + 3);
  EXPECT_NE(pushed.out.find(": 2 blobs uploaded"), std::string::npos) << pushed.out;

  // A push run again finds everything there.
  pushed = RunPush({second.string(), Ref("pelorin/doc:two")});
  ASSERT_EQ(pushed.exitCode, 0) << pushed.out;
  EXPECT_NE(pushed.out.find(": 0 blobs uploaded"), std::string::npos) << pushed.out;

  CommandResult got = RunPelorin({"pull", Ref("pelorin/doc:two"), (root_ / "pulled").string()});
  ASSERT_EQ(got.exitCode, 0) << got.out;
  EXPECT_EQ(RunPelorin({"verify", (root_ / "pulled/two.zarn").string()}).exitCode, 0);
}

// A push killed after its first blob upload names nothing (no tag, no
// manifest); run again, it uploads only the blobs still missing.
TEST_F(RegistryTest, APushCutOffAndRunAgainFinishesTheJob) {
  StartRegistry();
  const fs::path directory = root_ / "local";
  Build(directory, "one.zarn", tree_);
  { std::ofstream(tree_ / "added.txt") << "one file more\n"; }
  // Two data files: the first image's and this one's own.
  const fs::path image = Build(directory, "two.zarn", tree_);
  ASSERT_EQ(DataFiles(directory).size(), 2u);

  CuttingFront front;
  const fs::path held = root_ / "held";
  ASSERT_TRUE(front.Start(registry_.port(), 1, held, root_ / "front.log"));
  const pid_t push = StartPelorin(
      {"push", image.string(), front.host() + "/pelorin/doc:cut", "--cache-dir", PushCache().string()},
      root_ / "push.log");
  ASSERT_GT(push, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(held) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool cut = fs::exists(held);
  KillProcess(push);
  ASSERT_TRUE(cut) << "the push never reached its second upload";

  EXPECT_EQ(registry_.Blobs().size(), 1u);
  CommandResult got = RunPelorin({"pull", Ref("pelorin/doc:cut"), (root_ / "early").string()});
  EXPECT_EQ(got.exitCode, 1) << got.out;
  EXPECT_NE(got.out.find("404"), std::string::npos) << got.out;

  // The other data file, the image file and the config; the first is there.
  const CommandResult pushed = RunPush({image.string(), Ref("pelorin/doc:cut")});
  ASSERT_EQ(pushed.exitCode, 0) << pushed.out;
  EXPECT_NE(pushed.out.find(": 3 blobs uploaded"), std::string::npos) << pushed.out;
  EXPECT_NE(pushed.out.find("1 already there"), std::string::npos) << pushed.out;
  got = RunPelorin({"pull", Ref("pelorin/doc:cut"), (root_ / "pulled").string()});
  ASSERT_EQ(got.exitCode, 0) << got.out;
  EXPECT_EQ(RunPelorin({"verify", (root_ / "pulled/two.zarn").string()}).exitCode, 0);
}

// A push remembers its data files' digests: the next push of an image that
// shares them hashes only its new data file and its image file, and a data
// file that changed since (its ctime moved) is hashed again.
TEST_F(RegistryTest, APushHashesOnlyTheDataFilesItHasNotSeen) {
  StartRegistry();
  const fs::path directory = root_ / "local";
  const std::string cache = (root_ / "cache").string();
  const fs::path first = Build(directory, "one.zarn", tree_);
  const fs::path shared = DataFiles(directory).at(0);
  { std::ofstream(tree_ / "added.txt") << "one file more\n"; }
  const fs::path second = Build(directory, "two.zarn", tree_);
  struct Step {
    const char* what;
    fs::path image;
    const char* ref;
    bool changeShared;
    const char* hashed;
  };
  const Step steps[] = {
      {"first push", first, "pelorin/doc:one", false, ", 2 files hashed"},
      {"an image sharing its data", second, "pelorin/doc:two", false, ", 2 files hashed"},
      {"again", second, "pelorin/doc:two", false, ", 1 file hashed"},
      {"a data file that changed", second, "pelorin/doc:two", true, ", 2 files hashed"},
  };
  for (const Step& step : steps) {
    if (step.changeShared) fs::permissions(shared, fs::perms::owner_write, fs::perm_options::remove);
    const CommandResult pushed = RunPush({step.image.string(), Ref(step.ref), "--cache-dir", cache});
    ASSERT_EQ(pushed.exitCode, 0) << step.what << ": " << pushed.out;
    EXPECT_NE(pushed.out.find(step.hashed), std::string::npos) << step.what << ": " << pushed.out;
  }
  // The remembered digests name the right blobs.
  const CommandResult got = RunPelorin({"pull", Ref("pelorin/doc:two"), (root_ / "pulled").string()});
  ASSERT_EQ(got.exitCode, 0) << got.out;
  EXPECT_EQ(RunPelorin({"verify", (root_ / "pulled/two.zarn").string()}).exitCode, 0);
}

// Over plain HTTP the password goes only to a registry the user asked plain
// HTTP for; a refusal says which credentials were sent and from where.
TEST_F(RegistryTest, BasicAuthenticationFromTheEnvironmentOrDockersConfig) {
  const CommandResult users = RunCommand({"htpasswd", "-Bbn", "alice", "s3cret"});
  if (users.exitCode != 0) GTEST_SKIP() << "htpasswd is not installed";
  const fs::path htpasswd = root_ / "htpasswd";
  { std::ofstream(htpasswd) << users.out; }
  StartRegistry({htpasswd.string(), {}, {}, {}, {}});
  const fs::path image = Build(root_ / "local", "doc.zarn", tree_);

  const fs::path dockerConfig = root_ / "docker";
  fs::create_directories(dockerConfig);
  {
    // "alice:s3cret" in base64.
    std::ofstream(dockerConfig / "config.json")
        << R"({"auths": {")" << registry_.host() << R"(": {"auth": "YWxpY2U6czNjcmV0"}}})";
  }
  const std::map<std::string, std::string> none = {{"DOCKER_CONFIG", (root_ / "nothing").string()}};
  const std::map<std::string, std::string> alice = {{"PELORIN_REGISTRY_USER", "alice"},
                                                    {"PELORIN_REGISTRY_PASSWORD", "s3cret"}};
  struct Case {
    const char* what;
    std::map<std::string, std::string> environment;
    bool plainHttp;
    int exitCode;
    std::string said;  // in the failure line
  };
  const Case cases[] = {
      {"anonymous", none, true, 1, "none was found"},
      {"wrong password", {{"PELORIN_REGISTRY_USER", "alice"}, {"PELORIN_REGISTRY_PASSWORD", "nope"}}, true, 1,
       "the registry refused the credentials of user 'alice' from PELORIN_REGISTRY_USER and PELORIN_REGISTRY_PASSWORD"},
      {"not asked for plain HTTP", alice, false, 1, "are sent in clear only with --plain-http"},
      {"environment", alice, true, 0, ""},
      {"docker config", {{"DOCKER_CONFIG", dockerConfig.string()}}, true, 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {image.string(), Ref("pelorin/doc:auth")};
    if (c.plainHttp) args.push_back("--plain-http");
    const CommandResult pushed = RunPush(args, c.environment);
    EXPECT_EQ(pushed.exitCode, c.exitCode) << c.what << ": " << pushed.out;
    if (c.exitCode != 0) {
      EXPECT_NE(pushed.out.find("0x80070005"), std::string::npos) << c.what << ": " << pushed.out;
      EXPECT_NE(pushed.out.find(c.said), std::string::npos) << c.what << ": " << pushed.out;
    }
  }
  const CommandResult got = RunPelorin({"pull", Ref("pelorin/doc:auth"), (root_ / "pulled").string(), "--plain-http"},
                                       {{"DOCKER_CONFIG", dockerConfig.string()}});
  EXPECT_EQ(got.exitCode, 0) << got.out;
}

TEST_F(RegistryTest, BearerTokensFromTheRealmTheRegistryNames) {
  const fs::path certificate = root_ / "token-cert.pem";
  const fs::path key = root_ / "token-key.pem";
  if (!MakeCertificate(certificate, key)) GTEST_SKIP() << "openssl could not make a certificate";
  TokenService tokens;
  ASSERT_TRUE(tokens.Start(key.string(), certificate.string(), "bob", "t0ken", root_ / "tokens.log"));
  StartRegistry({{}, {}, {}, tokens.realm(), certificate.string()});
  const fs::path image = Build(root_ / "local", "doc.zarn", tree_);
  const std::map<std::string, std::string> bob = {{"PELORIN_REGISTRY_USER", "bob"},
                                                  {"PELORIN_REGISTRY_PASSWORD", "t0ken"}};
  const std::map<std::string, std::string> nobody = {{"DOCKER_CONFIG", (root_ / "nothing").string()}};

  // The token service refuses an unknown caller.
  CommandResult pushed = RunPush({image.string(), Ref("pelorin/doc:token"), "--plain-http"}, nobody);
  EXPECT_EQ(pushed.exitCode, 1) << pushed.out;
  EXPECT_NE(pushed.out.find("token from " + tokens.realm() + ": HTTP 401"), std::string::npos) << pushed.out;
  // The realm is plain HTTP: bob's password goes to it only with --plain-http.
  pushed = RunPush({image.string(), Ref("pelorin/doc:token")}, bob);
  EXPECT_EQ(pushed.exitCode, 1) << pushed.out;
  EXPECT_NE(pushed.out.find("were not sent (--plain-http sends them)"), std::string::npos) << pushed.out;
  pushed = RunPush({image.string(), Ref("pelorin/doc:token"), "--plain-http"}, bob);
  ASSERT_EQ(pushed.exitCode, 0) << pushed.out;
  const CommandResult got =
      RunPelorin({"pull", Ref("pelorin/doc:token"), (root_ / "pulled").string(), "--plain-http"}, bob);
  ASSERT_EQ(got.exitCode, 0) << got.out;
  EXPECT_TRUE(SameFileBytes(image, root_ / "pulled/doc.zarn"));

  // A login asks the token service, and what it keeps serves the next pull.
  const std::string login = PelorinBinary() + " login " + registry_.host() + " -u bob --password-stdin --plain-http";
  EXPECT_EQ(RunCommand({"sh", "-c", "echo wrong | " + login}).exitCode, 1);
  const CommandResult loggedIn = RunCommand({"sh", "-c", "echo t0ken | " + login});
  ASSERT_EQ(loggedIn.exitCode, 0) << loggedIn.out;
  const CommandResult again =
      RunPelorin({"pull", Ref("pelorin/doc:token"), (root_ / "again").string(), "--plain-http"});
  EXPECT_EQ(again.exitCode, 0) << again.out;
}

// HTTPS first, with the system's store and the certificates of --ca-file
// beside it; a certificate that is not trusted is said to be so (never
// retried in clear), --insecure skips the check and --plain-http is HTTP.
TEST_F(RegistryTest, TlsWithTheCertificateGivenByCaFile) {
  const fs::path certificate = root_ / "cert.pem";
  const fs::path key = root_ / "key.pem";
  const fs::path otherCertificate = root_ / "other-cert.pem";
  const fs::path otherKey = root_ / "other-key.pem";
  if (!MakeCertificate(certificate, key) || !MakeCertificate(otherCertificate, otherKey)) {
    GTEST_SKIP() << "openssl could not make a certificate";
  }
  StartRegistry({{}, certificate.string(), key.string(), {}, {}});
  const fs::path image = Build(root_ / "local", "doc.zarn", tree_);
  const std::string ref = Ref("pelorin/doc:tls");
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    std::map<std::string, std::string> environment;
    int exitCode;
    const char* said;
  };
  const Case cases[] = {
      {"untrusted", {}, {}, 1, "the TLS certificate is not trusted"},
      {"another CA file", {"--ca-file", otherCertificate.string()}, {}, 1, "the TLS certificate is not trusted"},
      {"plain HTTP to TLS", {"--plain-http"}, {}, 1, "HTTP 400"},
      {"CA file", {"--ca-file", certificate.string()}, {}, 0, ""},
      {"no check", {"--insecure"}, {}, 0, ""},
      // The system's store (here the one OpenSSL is pointed at) still counts
      // beside a CA file.
      {"system store and a CA file", {"--ca-file", otherCertificate.string()},
       {{"SSL_CERT_FILE", certificate.string()}}, 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {image.string(), ref};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const CommandResult pushed = RunPush(args, c.environment);
    EXPECT_EQ(pushed.exitCode, c.exitCode) << c.what << ": " << pushed.out;
    EXPECT_NE(pushed.out.find(c.said), std::string::npos) << c.what << ": " << pushed.out;
    if (c.exitCode != 0 && std::string(c.said) != "HTTP 400") {
      EXPECT_EQ(pushed.out.find("HTTP 400"), std::string::npos) << c.what << ": " << pushed.out;
    }
  }
  const CommandResult got =
      RunPelorin({"pull", ref, (root_ / "pulled").string(), "--ca-file", certificate.string()});
  ASSERT_EQ(got.exitCode, 0) << got.out;
  EXPECT_TRUE(SameFileBytes(image, root_ / "pulled/doc.zarn"));
}

TEST_F(RegistryTest, ABlobWithOtherBytesIsRefused) {
  StartRegistry();
  const fs::path image = Build(root_ / "local", "doc.zarn", tree_);
  const CommandResult pushed = RunPush({image.string(), Ref("pelorin/doc:bad")});
  ASSERT_EQ(pushed.exitCode, 0) << pushed.out;
  // Flip one byte in the middle of the largest blob: a data file.
  const std::string largest = LargestBlob();
  const uintmax_t largestSize = fs::file_size(registry_.BlobFile(largest));
  {
    std::fstream file(registry_.BlobFile(largest), std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(largestSize / 2));
    char c = 0;
    file.get(c);
    file.seekp(static_cast<std::streamoff>(largestSize / 2));
    file.put(static_cast<char>(c ^ 0x5A));
  }
  const fs::path pulled = root_ / "pulled";
  const CommandResult got = RunPelorin({"pull", Ref("pelorin/doc:bad"), pulled.string()});
  EXPECT_EQ(got.exitCode, 1) << got.out;
  EXPECT_NE(got.out.find("other bytes"), std::string::npos) << got.out;
  // Nothing half-written is left under a final name, nor a temporary.
  std::error_code error;
  EXPECT_TRUE(!fs::exists(pulled / "zarnfs.data", error) || fs::is_empty(pulled / "zarnfs.data"));
  EXPECT_FALSE(fs::exists(pulled / "doc.zarn"));
}

// gc of the folder while a pull waits for its image file: the data files the
// pull fetched, or found there and kept, are there when the image comes.
TEST_F(RegistryTest, GcBesideAPullKeepsItsDataFiles) {
  StartRegistry();
  const fs::path image = Build(root_ / "local", "doc.zarn", tree_);
  const CommandResult pushed = RunPelorin({"push", image.string(), Ref("pelorin/doc:gc")});
  ASSERT_EQ(pushed.exitCode, 0) << pushed.out;
  const CommandResult sum = RunCommand({"sha256sum", image.string()});
  ASSERT_EQ(sum.exitCode, 0) << sum.out;
  const std::string digest = "sha256:" + sum.out.substr(0, 64);
  struct Case {
    const char* what;
    bool dataThere;  // from an earlier pull whose image was removed since
  };
  const Case cases[] = {{"fetched by the pull", false}, {"there already", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path pulled = root_ / (std::string("pulled-") + (c.dataThere ? "there" : "fetched"));
    if (c.dataThere) {
      const CommandResult first = RunPelorin({"pull", Ref("pelorin/doc:gc"), pulled.string()});
      ASSERT_EQ(first.exitCode, 0) << first.out;
      fs::remove(pulled / "doc.zarn");
    }
    const fs::path held = pulled.string() + ".held", go = pulled.string() + ".go";
    const std::string settings = "{\"holdBlob\": \"" + digest + "\", \"goFile\": \"" + go.string() +
                                 "\", \"marker\": \"" + held.string() + "\"}";
    HostileFront front;
    ASSERT_TRUE(front.Start(registry_.port(), settings, pulled.string() + ".front"));
    const pid_t pull = StartPelorin({"pull", front.host() + "/pelorin/doc:gc", pulled.string()}, pulled.string() + ".log");
    ASSERT_GT(pull, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(held) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(fs::exists(held)) << "the pull never asked for its image file";
    const CommandResult gc = RunPelorin({"gc", pulled.string()});
    EXPECT_EQ(gc.exitCode, 0) << gc.out;
    std::ofstream(go) << "go\n";
    int status = 0;
    ASSERT_EQ(waitpid(pull, &status, 0), pull);
    std::ifstream log(pulled.string() + ".log");
    const std::string out((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    const CommandResult verified = RunPelorin({"verify", (pulled / "doc.zarn").string()});
    EXPECT_EQ(verified.exitCode, 0) << verified.out;
  }
}

TEST_F(RegistryMountTest, ALazyMountShowsTheTreeAndReadsItAgainFromTheCache) {
  StartRegistry();
  Push(Ref("pelorin/doc:lazy"));
  fs::path mounted = Mount(Ref("pelorin/doc:lazy"));
  ASSERT_FALSE(mounted.empty());
  // Nothing but the data files' headers and footers and the metadata block
  // of the root is fetched at mount.
  const size_t atMount = CachedChunks();
  EXPECT_LE(atMount, 1u);
  EXPECT_TRUE(SameTree(tree_, mounted));
  EXPECT_GT(CachedChunks(), atMount);

  // A second mount of the same image finds every chunk in the cache: it
  // reads the whole tree though the registry's blobs are gone.
  mounted = Mount(Ref("pelorin/doc:lazy"));
  ASSERT_FALSE(mounted.empty());
  fs::remove_all(root_ / "registry/storage/docker/registry/v2/blobs");
  EXPECT_TRUE(SameTree(tree_, mounted));
}

TEST_F(RegistryMountTest, ARegistryThatGoesAwayGivesEioThenReadsAgainWhenBack) {
  StartRegistry();
  Push(Ref("pelorin/doc:away"));
  const fs::path mounted = Mount(Ref("pelorin/doc:away"));
  ASSERT_FALSE(mounted.empty());
  // Two files far apart in the data file: reading the first (and the
  // metadata blocks its lookup needs) fetches nothing of the second.
  const std::vector<fs::path> files = SomeFiles(~size_t{0});
  ASSERT_GE(files.size(), 2u);
  const fs::path& read = files.front();
  const fs::path& unread = files.back();
  EXPECT_EQ(FileBytes(mounted / read), FileBytes(tree_ / read));

  const int port = registry_.port();
  registry_.Stop();
  std::string bytes;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadWhole(mounted / unread, &bytes), EIO);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, std::chrono::seconds(20));
  // What was read is still served, and the volume still answers.
  EXPECT_EQ(FileBytes(mounted / read), FileBytes(tree_ / read));
  EXPECT_TRUE(fs::exists(mounted / unread));

  ASSERT_TRUE(registry_.Start(root_ / "registry", {}, port));
  EXPECT_EQ(ReadWhole(mounted / unread, &bytes), 0);
  EXPECT_EQ(bytes, FileBytes(tree_ / unread));

  // The failure left a line in the volume's log.
  EXPECT_NE(Log().find("pelorin-registry: data file"), std::string::npos) << Log();
}

// Registries on object storage answer blob requests with a redirect: the
// Range must be sent again, or a lazy mount would get other bytes.
TEST_F(RegistryMountTest, RedirectedBlobRequestsKeepTheirRange) {
  StartRegistry();
  Push(Ref("pelorin/doc:moved"));
  RedirectFront front;
  const fs::path count = root_ / "redirects";
  ASSERT_TRUE(front.Start(registry_.port(), count, root_ / "front.log"));
  const std::string ref = front.host() + "/pelorin/doc:moved";
  const CommandResult got = RunPelorin({"pull", ref, (root_ / "pulled").string()});
  ASSERT_EQ(got.exitCode, 0) << got.out;
  EXPECT_TRUE(SameFileBytes(root_ / "local/doc.zarn", root_ / "pulled/doc.zarn"));
  const fs::path mounted = Mount(ref);
  ASSERT_FALSE(mounted.empty());
  EXPECT_TRUE(SameTree(tree_, mounted));
  // The manifest, the blobs of the pull, and those of the mount's ranges.
  EXPECT_GT(std::stoi(FileBytes(count)), 6);
}

// Paused before anything of the file was read, its lookup fails; paused
// after a stat, the reads of its data do, several of one file at once (the
// largest file under 1 MiB: the kernel asks for its pieces together). Each
// case has a mount and cache of its own.
TEST_F(RegistryMountTest, ARegistryThatAnswersNothingGivesEioInBoundedTime) {
  StartRegistry();
  Push(Ref("pelorin/doc:silent"));
  fs::path large;
  uintmax_t largest = 0;
  for (const fs::path& file : SomeFiles(~size_t{0})) {
    const uintmax_t size = fs::file_size(tree_ / file);
    if (size > largest && size <= (1u << 20)) {
      large = file;
      largest = size;
    }
  }
  ASSERT_FALSE(large.empty());
  struct Case {
    const char* name;
    fs::path file;
    bool statFirst;
  };
  const Case cases[] = {{"nothing-read", SomeFiles(1).at(0), false}, {"data-only", large, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path mounted = Mount(Ref("pelorin/doc:silent"), {}, std::string("cache-") + c.name);
    ASSERT_FALSE(mounted.empty());
    const size_t volume = volumes_.size() - 1;
    if (c.statFirst) {
      ASSERT_EQ(fs::file_size(mounted / c.file), fs::file_size(tree_ / c.file));
    }
    ASSERT_TRUE(registry_.Pause());
    std::string bytes;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadWhole(mounted / c.file, &bytes), EIO) << Log(volume);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    registry_.Resume();
    EXPECT_EQ(ReadWhole(mounted / c.file, &bytes), 0) << Log(volume);
    EXPECT_EQ(bytes, FileBytes(tree_ / c.file));
  }
}

TEST_F(RegistryMountTest, PrefetchBringsEveryChunkWithoutAnyRead) {
  StartRegistry();
  Push(Ref("pelorin/doc:prefetch"));
  const fs::path mounted = Mount(Ref("pelorin/doc:prefetch"), {"--prefetch"});
  ASSERT_FALSE(mounted.empty());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Log().find("prefetch done") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(Log().find("prefetch done"), std::string::npos) << Log();
  registry_.Stop();
  EXPECT_TRUE(SameTree(tree_, mounted));
}

TEST_F(RegistryMountTest, AChunkWithOtherBytesIsNotServed) {
  StartRegistry();
  Push(Ref("pelorin/doc:bad"));
  // The largest blob is the data file; one byte in the middle of its chunks.
  std::string largest;
  uintmax_t largestSize = 0;
  for (const std::string& blob : registry_.Blobs()) {
    const uintmax_t size = fs::file_size(registry_.BlobFile(blob));
    if (size > largestSize) {
      largest = blob;
      largestSize = size;
    }
  }
  {
    std::fstream file(registry_.BlobFile(largest), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(largestSize / 3));
    file.put('\x7f');
    file.seekp(static_cast<std::streamoff>(largestSize / 3 + 1));
    file.put('\x01');
  }
  const fs::path mounted = Mount(Ref("pelorin/doc:bad"));
  ASSERT_FALSE(mounted.empty());
  size_t refused = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(tree_)) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    const fs::path relative = entry.path().lexically_relative(tree_);
    std::string bytes;
    const int error = ReadWhole(mounted / relative, &bytes);
    if (error == EIO) {
      ++refused;
      continue;
    }
    EXPECT_EQ(error, 0) << relative;
    // Whatever is served is the tree's own bytes.
    EXPECT_EQ(bytes, FileBytes(entry.path())) << relative;
  }
  EXPECT_GE(refused, 1u);
}

// The mount needs no data file index to read: one that is damaged leaves
// the chunks to be fetched one by one, each still checked, so the good ones
// are served and a damaged one is refused.
TEST_F(RegistryMountTest, ADamagedDataFileIndexStillServesTheGoodChunks) {
  fs::remove_all(tree_);
  fs::create_directories(tree_);
  std::mt19937 random(29);
  // Each file a frame of its own, more of them than a mount fetches alone
  // before it wants the index.
  constexpr size_t kFiles = 40, kFile = 70000;
  for (size_t i = 0; i < kFiles; ++i) {
    std::string bytes(kFile, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    std::ofstream(tree_ / ("f" + std::to_string(i) + ".bin"), std::ios::binary) << bytes;
  }
  StartRegistry();
  Push(Ref("pelorin/doc:index"));
  const fs::path blob = registry_.BlobFile(LargestBlob());
  const uintmax_t size = fs::file_size(blob);
  const uintmax_t inIndex = size - sizeof(zarnfs::DataFileFooter) - 1;
  const uintmax_t inChunk = size / 3;
  struct Case {
    const char* name;
    bool index;
    bool chunk;
  };
  const Case cases[] = {{"index", true, false}, {"index-and-chunk", true, true}, {"chunk", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.index) FlipByte(blob, inIndex);
    if (c.chunk) FlipByte(blob, inChunk);
    const fs::path mounted = Mount(Ref("pelorin/doc:index"), {}, std::string("cache-") + c.name);
    ASSERT_FALSE(mounted.empty());
    const size_t volume = volumes_.size() - 1;
    size_t refused = 0;
    for (size_t i = 0; i < kFiles; ++i) {
      const fs::path name = "f" + std::to_string(i) + ".bin";
      std::string bytes;
      const int error = ReadWhole(mounted / name, &bytes);
      if (error == EIO) {
        ++refused;
        continue;
      }
      EXPECT_EQ(error, 0) << name;
      EXPECT_TRUE(bytes == FileBytes(tree_ / name)) << name;
    }
    EXPECT_EQ(refused, c.chunk ? 1u : 0u) << Log(volume);
    EXPECT_EQ(Log(volume).find("index: damaged") != std::string::npos, c.index) << Log(volume);
    // The registry's bytes as they were, for the next case.
    if (c.index) FlipByte(blob, inIndex);
    if (c.chunk) FlipByte(blob, inChunk);
  }
}

// A scan of large files makes the mount fetch windows ahead of the reader
// in the background: what it serves is still the tree's bytes, and a chunk
// with other bytes in a window fetched ahead is still refused when read.
TEST_F(RegistryMountTest, AScanReadAheadServesTheSameBytesAndRefusesOtherOnes) {
  StartRegistry();
  // Frames stored as they are, and compressed (each word's high nibbles 0).
  for (const bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "stored");
    fs::remove_all(tree_);
    fs::create_directories(tree_);
    std::mt19937_64 random(compressed ? 8 : 7);
    for (const char* name : {"a.bin", "b.bin"}) {
      std::string bytes(40u << 20, '\0');
      for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const uint64_t word = compressed ? random() & 0x0F0F0F0F0F0F0F0Full : random();
        std::memcpy(&bytes[i], &word, 8);
      }
      std::ofstream(tree_ / name, std::ios::binary) << bytes;
    }
    const std::vector<std::string> before = registry_.Blobs();
    const std::string ref = Ref(compressed ? "pelorin/big:scan-compressed" : "pelorin/big:scan");
    Push(ref);
    std::string largest;
    uintmax_t largestSize = 0;
    for (const std::string& blob : registry_.Blobs()) {
      if (std::find(before.begin(), before.end(), blob) != before.end()) continue;
      const uintmax_t size = fs::file_size(registry_.BlobFile(blob));
      if (size > largestSize) {
        largest = blob;
        largestSize = size;
      }
    }
    EXPECT_EQ(largestSize < (60u << 20), compressed);
    // Near the end of the data file: in b.bin, which the scan reaches last.
    const auto damagedAt = static_cast<std::streamoff>(largestSize * 9 / 10);
    char original = 0;
    {
      std::fstream file(registry_.BlobFile(largest), std::ios::in | std::ios::out | std::ios::binary);
      file.seekg(damagedAt);
      file.get(original);
      file.seekp(damagedAt);
      file.put(static_cast<char>(original ^ 0x5a));
    }
    const fs::path mounted = Mount(ref);
    ASSERT_FALSE(mounted.empty());
    std::string bytes;
    EXPECT_EQ(ReadWhole(mounted / "a.bin", &bytes), 0);
    EXPECT_TRUE(bytes == FileBytes(tree_ / "a.bin"));
    EXPECT_EQ(ReadWhole(mounted / "b.bin", &bytes), EIO);
    const std::string source = FileBytes(tree_ / "b.bin");
    EXPECT_GT(bytes.size(), 0u);
    EXPECT_LT(bytes.size(), source.size());
    EXPECT_TRUE(source.compare(0, bytes.size(), bytes) == 0);
    // The registry sends the right bytes again: what was refused was not
    // kept, and is fetched anew.
    {
      std::fstream file(registry_.BlobFile(largest), std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(damagedAt);
      file.put(original);
    }
    EXPECT_EQ(ReadWhole(mounted / "b.bin", &bytes), 0);
    EXPECT_TRUE(bytes == source);
  }
}

// The cache's bound counts the image files of mounts too, and a hit makes a
// chunk young again: a later mount with a small --cache-size removes what was
// used least recently, across mounts, and keeps its own image.
TEST_F(RegistryMountTest, ASmallCacheRemovesWhatWasUsedLeastRecently) {
  fs::remove_all(tree_);
  fs::create_directories(tree_);
  std::mt19937 random(11);
  // Each file is a frame of its own: small files would share one.
  constexpr size_t kFile = 66000;
  for (const char* name : {"f1.bin", "f2.bin"}) {
    std::string bytes(kFile, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    std::ofstream(tree_ / name, std::ios::binary) << bytes;
  }
  StartRegistry();
  Push(Ref("pelorin/doc:lru"));
  const fs::path other = root_ / "other";
  fs::create_directories(other);
  { std::ofstream(other / "other.txt") << "another image\n"; }
  const fs::path otherImage = Build(root_ / "local-other", "other.zarn", other);
  ASSERT_EQ(RunPush({otherImage.string(), Ref("pelorin/other:b")}).exitCode, 0);
  auto unmountLast = [this] {
    RunPelorin({"unmount", volumes_.back()});
    volumes_.pop_back();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  auto images = [this] {
    size_t count = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(root_ / "cache/images")) {
      count += entry.is_directory();
    }
    return count;
  };

  // The other image first, then f1 and f2 in that order, then f1 again.
  ASSERT_FALSE(Mount(Ref("pelorin/other:b")).empty());
  unmountLast();
  fs::path mounted = Mount(Ref("pelorin/doc:lru"));
  ASSERT_FALSE(mounted.empty());
  EXPECT_TRUE(FileBytes(mounted / "f1.bin") == FileBytes(tree_ / "f1.bin"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(FileBytes(mounted / "f2.bin") == FileBytes(tree_ / "f2.bin"));
  unmountLast();
  mounted = Mount(Ref("pelorin/doc:lru"));
  ASSERT_FALSE(mounted.empty());
  EXPECT_TRUE(FileBytes(mounted / "f1.bin") == FileBytes(tree_ / "f1.bin"));
  unmountLast();
  ASSERT_EQ(images(), 2u);

  // Room for this image and one chunk: the other image and f2 go.
  const uintmax_t limit = fs::file_size(root_ / "local/doc.zarn") + kFile + kFile / 2;
  mounted = Mount(Ref("pelorin/doc:lru"), {"--cache-size", std::to_string(limit)});
  ASSERT_FALSE(mounted.empty());
  EXPECT_EQ(images(), 1u);
  registry_.Stop();
  std::string bytes;
  EXPECT_EQ(ReadWhole(mounted / "f1.bin", &bytes), 0);
  EXPECT_TRUE(bytes == FileBytes(tree_ / "f1.bin"));
  EXPECT_EQ(ReadWhole(mounted / "f2.bin", &bytes), EIO);
}

// A server that opened the image but cannot mount it passes its failure on:
// the command names that failure, not a server that died. The command starts
// the server beside it, so a copy of the command runs beside a server that
// is given a mount point that is not there.
TEST_F(RegistryMountTest, AServerThatCannotMountGivesItsOwnFailure) {
  StartRegistry();
  Push(Ref("pelorin/doc:nowhere"));
  const fs::path command = root_ / "bin/pelorin";
  fs::create_directories(command.parent_path());
  fs::copy_file(PelorinBinary(), command);
  const fs::path server = fs::path(PelorinBinary()).parent_path() / kRegistryServerName;
  const fs::path nowhere = root_ / "no-such-folder";
  {
    std::ofstream(command.parent_path() / kRegistryServerName)
        << "#!/bin/sh\nexec " << server << " \"$1\" " << nowhere << " \"$3\"\n";
  }
  fs::permissions(command.parent_path() / kRegistryServerName, fs::perms::owner_exec, fs::perm_options::add);

  const CommandResult mounted =
      RunCommand({command.string(), "mount", Ref("pelorin/doc:nowhere"), "--cache-dir", (root_ / "cache").string()});
  EXPECT_NE(mounted.exitCode, 0) << mounted.out;
  char notReady[16];
  std::snprintf(notReady, sizeof notReady, "0x%08X", static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_NOT_READY)));
  EXPECT_NE(mounted.out.find(notReady), std::string::npos) << mounted.out;
  EXPECT_NE(mounted.out.find(nowhere.string()), std::string::npos) << mounted.out;
  EXPECT_FALSE(fs::exists(nowhere));
  // Nothing of the volume is left where the product mounts, so the command
  // sends no one to look for the server's log.
  EXPECT_TRUE(fs::is_empty(zarnfs::MountRoot())) << zarnfs::MountRoot();
  EXPECT_EQ(mounted.out.find("server's log"), std::string::npos) << mounted.out;
}

}  // namespace
}  // namespace pelorin::registry::test
