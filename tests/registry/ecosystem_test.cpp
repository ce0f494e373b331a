// The habits of the container ecosystem: the credential stores podman,
// skopeo and docker share (helpers included), `pelorin login`, references
// with tags and digests, indexes, what other clients make of the artifact
// (skopeo's copies, a client that writes layers by their titles), and the
// command's output.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "registry/client.h"
#include "registry/manifest.h"
#include "tests/registry/registry_cases.h"

namespace pelorin::registry::test {
namespace {

using nlohmann::json;

class EcosystemTest : public RegistryTest {
 protected:
  // An htpasswd registry with alice:s3cret.
  void StartGuardedRegistry() {
    const CommandResult users = RunCommand({"htpasswd", "-Bbn", "alice", "s3cret"});
    ASSERT_EQ(users.exitCode, 0) << "htpasswd: " << users.out;
    const fs::path htpasswd = root_ / "htpasswd";
    { std::ofstream(htpasswd) << users.out; }
    StartRegistry({htpasswd.string(), {}, {}, {}, {}});
  }
  std::string PushImage(const fs::path& image, const std::string& ref,
                        const std::map<std::string, std::string>& environment = {}) {
    const fs::path digestFile = root_ / "pushed.digest";
    const CommandResult pushed =
        RunPush({image.string(), ref, "--plain-http", "--digest-file", digestFile.string()}, environment);
    EXPECT_EQ(pushed.exitCode, 0) << pushed.out;
    return FileBytes(digestFile);
  }
  // A client of the test's own for what the command does not do (an index).
  Status Put(const std::string& repository, const std::string& tag, const std::string& mediaType,
             const std::string& body) {
    Reference reference;
    Status status = ParseReference(Ref(repository), &reference);
    if (!status.ok()) return status;
    ClientOptions options;
    options.plainHttp = true;
    options.actions = "pull,push";
    RegistryClient client(reference, options);
    if (!(status = client.Connect()).ok()) return status;
    return client.PutManifest(tag, mediaType, body);
  }
  std::string Manifest(const std::string& digest) const {
    return FileBytes(registry_.BlobFile(digest.substr(7)));
  }
  // A script on PATH that answers the helper protocol for `host` with
  // alice:s3cret, and "not found" for anything else.
  fs::path Helper(const std::string& name, const std::string& host) {
    const fs::path folder = root_ / "bin";
    fs::create_directories(folder);
    const fs::path script = folder / ("docker-credential-" + name);
    std::ofstream(script) << "#!/bin/sh\nread server\n"
                          << "if [ \"$1\" = get ] && [ \"$server\" = \"" << host << "\" ]; then\n"
                          << "  printf '{\"ServerURL\":\"%s\",\"Username\":\"alice\",\"Secret\":\"s3cret\"}' \"$server\"\n"
                          << "  exit 0\nfi\necho 'credentials not found in native keychain'\nexit 1\n";
    fs::permissions(script, fs::perms::owner_all);
    return folder;
  }
  static std::string Auth(const std::string& host, const std::string& base64) {
    return R"({"auths": {")" + host + R"(": {"auth": ")" + base64 + R"("}}})";
  }
};

// "alice:s3cret" and "alice:wrong" in base64.
constexpr char kAlice[] = "YWxpY2U6czNjcmV0";
constexpr char kWrongAlice[] = "YWxpY2U6d3Jvbmc=";

// Each store the container tools share, in their order: a helper named for
// the registry or for every registry, each auth file where podman and skopeo
// keep it, Docker's; a store that cannot be read says which one.
TEST_F(EcosystemTest, CredentialsComeFromTheStoresTheContainerToolsShare) {
  StartGuardedRegistry();
  const fs::path image = Build(root_ / "local", "doc.zarn", tree_);
  const std::string host = registry_.host();
  const std::string path = Helper("pelorintest", host).string() + ":" + std::getenv("PATH");
  const fs::path files = root_ / "stores";
  fs::create_directories(files / "runtime/containers");
  fs::create_directories(files / "docker");
  fs::create_directories(files / "helpers");
  fs::create_directories(files / "store");
  fs::create_directories(files / "broken");
  fs::create_directories(files / "failing");
  std::ofstream(files / "given.json") << Auth(host, kAlice);
  std::ofstream(files / "runtime/containers/auth.json") << Auth(host, kWrongAlice);
  std::ofstream(files / "docker/config.json") << Auth(host, kAlice);
  std::ofstream(files / "helpers/config.json") << R"({"credHelpers": {")" << host << R"(": "pelorintest"}})";
  std::ofstream(files / "store/config.json") << R"({"credsStore": "pelorintest"})";
  std::ofstream(files / "broken/config.json") << R"({"auths": {)";
  std::ofstream(files / "failing/config.json") << R"({"credHelpers": {")" << host << R"(": "missing"}})";
  struct Case {
    const char* what;
    std::map<std::string, std::string> environment;
    int exitCode;
    std::string said;
  };
  const Case cases[] = {
      {"credHelpers", {{"DOCKER_CONFIG", (files / "helpers").string()}, {"PATH", path}}, 0, ""},
      {"credsStore", {{"DOCKER_CONFIG", (files / "store").string()}, {"PATH", path}}, 0, ""},
      {"REGISTRY_AUTH_FILE", {{"REGISTRY_AUTH_FILE", (files / "given.json").string()}}, 0, ""},
      {"docker config", {{"DOCKER_CONFIG", (files / "docker").string()}}, 0, ""},
      // podman's runtime file comes before Docker's: its wrong password is
      // the one sent, and the refusal says so.
      {"runtime auth.json first",
       {{"XDG_RUNTIME_DIR", (files / "runtime").string()}, {"DOCKER_CONFIG", (files / "docker").string()}}, 1,
       "the credentials of user 'alice' from " + (files / "runtime/containers/auth.json").string()},
      {"a config that is not JSON", {{"DOCKER_CONFIG", (files / "broken").string()}}, 1,
       (files / "broken/config.json").string() + ": not a JSON object"},
      {"a helper that is not there", {{"DOCKER_CONFIG", (files / "failing").string()}}, 1,
       "docker-credential-missing (credHelpers of " + (files / "failing/config.json").string() + ") cannot be run"},
  };
  for (const Case& c : cases) {
    const CommandResult pushed = RunPush({image.string(), Ref("pelorin/doc:stores"), "--plain-http"}, c.environment);
    EXPECT_EQ(pushed.exitCode, c.exitCode) << c.what << ": " << pushed.out;
    EXPECT_NE(pushed.out.find(c.said), std::string::npos) << c.what << ": " << pushed.out;
  }
}

// `pelorin login` checks the password and keeps it where skopeo finds it;
// skopeo's own login file works for pelorin; `logout` removes the entry.
TEST_F(EcosystemTest, LoginWritesWhereSkopeoLooksAndReadsWhatSkopeoWrote) {
  if (RunCommand({"skopeo", "--version"}).exitCode != 0) GTEST_SKIP() << "skopeo is not installed";
  StartGuardedRegistry();
  const fs::path image = Build(root_ / "local", "doc.zarn", tree_);
  const std::string host = registry_.host();
  const std::string pelorin = PelorinBinary();
  const fs::path runtimeFile = root_ / "runtime/containers/auth.json";

  // A wrong password is refused, and nothing is written.
  CommandResult login = RunCommand({"sh", "-c", "echo wrong | " + pelorin + " login " + host +
                                                    " -u alice --password-stdin --plain-http"});
  EXPECT_EQ(login.exitCode, 1) << login.out;
  EXPECT_FALSE(fs::exists(runtimeFile));
  login = RunCommand({"sh", "-c", "echo s3cret | " + pelorin + " login " + host + " -u alice --password-stdin --plain-http"});
  ASSERT_EQ(login.exitCode, 0) << login.out;
  EXPECT_NE(login.out.find(runtimeFile.string()), std::string::npos) << login.out;
  struct stat st{};
  ASSERT_EQ(stat(runtimeFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  PushImage(image, Ref("pelorin/doc:login"));
  // skopeo finds what pelorin wrote (it looks in the same runtime file).
  CommandResult inspected =
      RunCommand({"skopeo", "inspect", "--raw", "--tls-verify=false", "docker://" + Ref("pelorin/doc:login")});
  EXPECT_EQ(inspected.exitCode, 0) << inspected.out;
  EXPECT_NE(inspected.out.find(kArtifactType), std::string::npos) << inspected.out;

  // pelorin reads what skopeo login wrote.
  const fs::path skopeoFile = root_ / "skopeo-auth.json";
  const CommandResult skopeoLogin = RunCommand({"skopeo", "login", "--tls-verify=false", "--authfile",
                                                skopeoFile.string(), "-u", "alice", "-p", "s3cret", host});
  ASSERT_EQ(skopeoLogin.exitCode, 0) << skopeoLogin.out;
  const CommandResult got = RunPelorin({"pull", Ref("pelorin/doc:login"), (root_ / "pulled").string(), "--plain-http"},
                                       {{"REGISTRY_AUTH_FILE", skopeoFile.string()}});
  EXPECT_EQ(got.exitCode, 0) << got.out;

  CommandResult logout = RunPelorin({"logout", host});
  EXPECT_EQ(logout.exitCode, 0) << logout.out;
  inspected = RunCommand({"skopeo", "inspect", "--raw", "--tls-verify=false", "docker://" + Ref("pelorin/doc:login")});
  EXPECT_NE(inspected.exitCode, 0) << inspected.out;
  logout = RunPelorin({"logout", host});
  EXPECT_EQ(logout.exitCode, 1) << logout.out;
  EXPECT_NE(logout.out.find("not logged in"), std::string::npos) << logout.out;
}

// References with a tag and a digest, an index that lists the artifact
// (with or without its artifact type), and a tag of something else: what
// was found is named with the reference.
TEST_F(EcosystemTest, IndexesDigestsAndWhatATagHolds) {
  StartRegistry();
  const fs::path image = Build(root_ / "local", "doc.zarn", tree_);
  const std::string digest = PushImage(image, Ref("pelorin/doc:one"));
  const std::string body = Manifest(digest);
  const json manifest = json::parse(body);
  const auto index = [&](bool typed) {
    json entry = {{"mediaType", kManifestType}, {"digest", digest}, {"size", body.size()}};
    if (typed) entry["artifactType"] = kArtifactType;
    const json other = {{"mediaType", kManifestType},
                        {"digest", manifest["config"]["digest"]},
                        {"size", 2},
                        {"artifactType", "application/vnd.example.other"}};
    return json{{"schemaVersion", 2}, {"mediaType", kIndexType}, {"manifests", {other, entry}}}.dump();
  };
  ASSERT_TRUE(Put("pelorin/doc", "typed", kIndexType, index(true)).ok());
  ASSERT_TRUE(Put("pelorin/doc", "untyped", kIndexType, index(false)).ok());
  json container = manifest;
  container.erase("artifactType");
  container["config"]["mediaType"] = "application/vnd.oci.image.config.v1+json";
  for (json& layer : container["layers"]) layer["mediaType"] = "application/vnd.oci.image.layer.v1.tar";
  ASSERT_TRUE(Put("pelorin/doc", "container", kManifestType, container.dump()).ok());
  const std::string wrong = "sha256:" + std::string(64, '0');
  struct Case {
    std::string reference;
    int exitCode;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {Ref("pelorin/doc:typed"), 0, {digest}},
      {Ref("pelorin/doc:untyped"), 0, {digest}},
      {Ref("pelorin/doc:one@" + digest), 0, {digest}},
      {Ref("pelorin/doc@" + digest), 0, {digest}},
      {Ref("pelorin/doc:one@" + wrong), 1, {Ref("pelorin/doc:one@" + wrong)}},
      {Ref("pelorin/doc:container"), 1,
       {Ref("pelorin/doc:container") + ": a manifest of type " + kManifestType,
        "application/vnd.oci.image.config.v1+json (a container image)"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const CommandResult got = RunPelorin({"pull", c.reference, (root_ / ("pulled" + std::to_string(i))).string()});
    EXPECT_EQ(got.exitCode, c.exitCode) << c.reference << ": " << got.out;
    for (const std::string& text : c.said) EXPECT_NE(got.out.find(text), std::string::npos) << c.reference << ": " << got.out;
    if (c.exitCode == 0) {
      EXPECT_EQ(RunPelorin({"verify", (root_ / ("pulled" + std::to_string(i)) / "doc.zarn").string()}).exitCode, 0);
    }
  }
}

// A mistyped local path is never taken for a registry.
TEST_F(EcosystemTest, AMissingLocalImageIsNoSuchImageFile) {
  for (const char* path : {"v1.2/nosuch.zarn", "localhost/missing.zarn"}) {
    const CommandResult mounted = RunPelorin({"mount", path});
    EXPECT_EQ(mounted.exitCode, 1) << path << ": " << mounted.out;
    EXPECT_NE(mounted.out.find("no such image file"), std::string::npos) << path << ": " << mounted.out;
  }
}

// The layers' titles give back the image's folder: a client that writes
// each layer under its title makes a folder pelorin reads. skopeo copies the
// artifact between registries and through an OCI layout with its digest
// unchanged, and each copy pulls.
TEST_F(EcosystemTest, OtherClientsKeepTheImageWhole) {
  StartRegistry();
  const fs::path image = Build(root_ / "local", "doc.zarn", tree_);
  const std::string digest = PushImage(image, Ref("pelorin/doc:one"));
  const json manifest = json::parse(Manifest(digest));
  const fs::path generic = root_ / "generic";
  for (const json& layer : manifest["layers"]) {
    const fs::path target = generic / layer["annotations"][kTitleAnnotation].get<std::string>();
    fs::create_directories(target.parent_path());
    fs::copy_file(registry_.BlobFile(layer["digest"].get<std::string>().substr(7)), target);
  }
  const CommandResult verified = RunPelorin({"verify", (generic / "doc.zarn").string()});
  EXPECT_EQ(verified.exitCode, 0) << verified.out;

  if (RunCommand({"skopeo", "--version"}).exitCode != 0) GTEST_SKIP() << "skopeo is not installed";
  LocalRegistry other;
  ASSERT_TRUE(other.Start(root_ / "other", {}));
  const std::string layout = "oci:" + (root_ / "layout").string() + ":one";
  const std::vector<std::pair<std::string, std::string>> copies = {
      {"docker://" + Ref("pelorin/doc:one"), "docker://" + other.host() + "/copied/doc:one"},
      {"docker://" + Ref("pelorin/doc:one"), layout},
      {layout, "docker://" + other.host() + "/back/doc:one"},
  };
  for (const auto& [from, to] : copies) {
    const CommandResult copied =
        RunCommand({"skopeo", "copy", "--src-tls-verify=false", "--dest-tls-verify=false", from, to});
    ASSERT_EQ(copied.exitCode, 0) << from << " -> " << to << ": " << copied.out;
  }
  for (const std::string& copy : {other.host() + "/copied/doc:one", other.host() + "/back/doc:one"}) {
    const fs::path directory = root_ / ("from-" + std::to_string(std::hash<std::string>()(copy)));
    const CommandResult got = RunPelorin({"pull", copy, directory.string()});
    ASSERT_EQ(got.exitCode, 0) << copy << ": " << got.out;
    EXPECT_NE(got.out.find(digest), std::string::npos) << copy << ": " << got.out;
    EXPECT_TRUE(SameFileBytes(image, directory / "doc.zarn"));
  }
}

// The output: the digest as the one plain line on stdout (or --json), in
// --digest-file too; sizes in MiB as create prints them; --quiet says
// nothing else; progress on a terminal.
TEST_F(EcosystemTest, PushAndPullSayWhatTheyDid) {
  StartRegistry();
  const fs::path image = Build(root_ / "local", "doc.zarn", tree_);
  const fs::path digestFile = root_ / "digest";
  const CommandResult quiet = RunPush({image.string(), Ref("pelorin/doc:out"), "--quiet", "--digest-file",
                                       digestFile.string()});
  ASSERT_EQ(quiet.exitCode, 0) << quiet.out;
  const std::string digest = FileBytes(digestFile);
  ASSERT_TRUE(IsDigest(digest)) << digest;
  EXPECT_EQ(quiet.out, digest + "\n");

  const CommandResult pushed = RunPush({image.string(), Ref("pelorin/doc:out"), "--json"});
  ASSERT_EQ(pushed.exitCode, 0) << pushed.out;
  EXPECT_TRUE(std::regex_search(pushed.out, std::regex(R"(: 0 blobs uploaded \(0 B\), 3 already there)"))) << pushed.out;
  const json report = json::parse(pushed.out.substr(pushed.out.find('{')), nullptr, false);
  ASSERT_TRUE(report.is_object()) << pushed.out;
  EXPECT_EQ(report["digest"], digest);
  EXPECT_EQ(report["reference"], Ref("pelorin/doc:out"));
  for (const char* field : {"blobs_uploaded", "bytes_uploaded", "bytes_resumed", "blobs_present", "files_hashed", "image_bytes"}) {
    EXPECT_TRUE(report.contains(field)) << field;
  }

  const CommandResult got = RunPelorin({"pull", Ref("pelorin/doc:out"), (root_ / "pulled").string()});
  ASSERT_EQ(got.exitCode, 0) << got.out;
  EXPECT_TRUE(std::regex_search(got.out, std::regex(R"(blobs fetched \([0-9.]+ (KiB|MiB)\))"))) << got.out;
  EXPECT_EQ(got.out.substr(got.out.rfind('\n', got.out.size() - 2) + 1), digest + "\n");

  // On a terminal (script gives the command one), progress is drawn.
  const std::string pelorin = PelorinBinary();
  const CommandResult shown = RunCommand({"script", "-qec", pelorin + " pull " + Ref("pelorin/doc:out") + " " +
                                                              (root_ / "shown").string(), "/dev/null"});
  ASSERT_EQ(shown.exitCode, 0) << shown.out;
  EXPECT_NE(shown.out.find("\r\x1b[Kpull "), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find(" of "), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("/s"), std::string::npos) << shown.out;
}

// A mount from skopeo's copy in another registry, and from an index that
// lists the artifact, shows the tree.
class EcosystemMountTest : public RegistryMountTest {};

TEST_F(EcosystemMountTest, MountsFromCopiesAndIndexes) {
  if (RunCommand({"skopeo", "--version"}).exitCode != 0) GTEST_SKIP() << "skopeo is not installed";
  StartRegistry();
  Push(Ref("pelorin/doc:one"));
  LocalRegistry other;
  ASSERT_TRUE(other.Start(root_ / "other", {}));
  const CommandResult copied = RunCommand({"skopeo", "copy", "--src-tls-verify=false", "--dest-tls-verify=false",
                                           "docker://" + Ref("pelorin/doc:one"),
                                           "docker://" + other.host() + "/copied/doc:one"});
  ASSERT_EQ(copied.exitCode, 0) << copied.out;
  fs::path mounted = Mount(other.host() + "/copied/doc:one");
  ASSERT_FALSE(mounted.empty());
  EXPECT_TRUE(SameTree(tree_, mounted));

  const fs::path digestFile = root_ / "digest";
  ASSERT_EQ(RunPush({(root_ / "local/doc.zarn").string(), Ref("pelorin/doc:one"), "--digest-file",
                     digestFile.string()}).exitCode, 0);
  const std::string digest = FileBytes(digestFile);
  const std::string body = FileBytes(registry_.BlobFile(digest.substr(7)));
  const nlohmann::json index = {
      {"schemaVersion", 2},
      {"mediaType", kIndexType},
      {"manifests", {{{"mediaType", kManifestType}, {"digest", digest}, {"size", body.size()}, {"artifactType", kArtifactType}}}}};
  Reference reference;
  ASSERT_TRUE(ParseReference(Ref("pelorin/doc"), &reference).ok());
  ClientOptions options;
  options.actions = "pull,push";
  RegistryClient client(reference, options);
  ASSERT_TRUE(client.Connect().ok());
  ASSERT_TRUE(client.PutManifest("index", kIndexType, index.dump()).ok());
  mounted = Mount(Ref("pelorin/doc:index"), {}, "cache-index");
  ASSERT_FALSE(mounted.empty());
  EXPECT_TRUE(SameTree(tree_, mounted));
}

}  // namespace
}  // namespace pelorin::registry::test
