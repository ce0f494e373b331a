// References, challenges and manifests: what is taken and what is refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "registry/auth.h"
#include "registry/manifest.h"
#include "registry/reference.h"

namespace pelorin::registry {
namespace {

// Without a tag or digest, the tag becomes "latest", so "localhost:5000/doc" parses to the tag
// "latest" and an empty digest. The host keeps its port, and everything between the first slash
// and the tag is the repository, slashes included.
TEST(ReferenceTest, PartsOfValidReferences) {
  struct Case {
    const char* text;
    const char* host;
    const char* repository;
    const char* tag;
    const char* digest;
  };
  // A full digest is "sha256:" and 64 hex digits; the malformed references below include one that
  // is cut short.
  const std::string digest = "sha256:" + std::string(64, 'a');
  const Case cases[] = {
      {"localhost:5000/doc", "localhost:5000", "doc", "latest", ""},
      {"registry.example.com/team/doc:v1.2", "registry.example.com", "team/doc", "v1.2", ""},
      {"127.0.0.1:5000/a-b/c_d.e:tag", "127.0.0.1:5000", "a-b/c_d.e", "tag", ""},
  };
  for (const Case& c : cases) {
    Reference ref;
    ASSERT_TRUE(ParseReference(c.text, &ref).ok()) << c.text;
    EXPECT_EQ(ref.host, c.host) << c.text;
    EXPECT_EQ(ref.repository, c.repository) << c.text;
    EXPECT_EQ(ref.tag, c.tag) << c.text;
    EXPECT_EQ(ref.digest, c.digest) << c.text;
  }
  Reference ref;
  ASSERT_TRUE(ParseReference("host:1/doc@" + digest, &ref).ok());
  EXPECT_EQ(ref.Target(), digest);
  // A digest alone does not bring in the "latest" default. Otherwise Text() would print a tag that
  // was not in the reference.
  EXPECT_EQ(ref.tag, "");
  EXPECT_EQ(ref.Text(), "host:1/doc@" + digest);
  // A tag beside the digest: the digest names the manifest, the tag is shown.
  ASSERT_TRUE(ParseReference("host:1/team/doc:v2@" + digest, &ref).ok());
  EXPECT_EQ(ref.repository, "team/doc");
  EXPECT_EQ(ref.tag, "v2");
  EXPECT_EQ(ref.Target(), digest);
  EXPECT_EQ(ref.Text(), "host:1/team/doc:v2@" + digest);
}

// A path that ends in .zarn is a path unless its first part names a port.
TEST(ReferenceTest, LocalPathsAreNotTakenForReferences) {
  struct Case {
    const char* text;
    bool reference;
  };
  // "localhost:5000/doc.zarn" names a port, so the ending does not matter, while
  // "localhost/missing.zarn" has none and counts as a path. "registry.example.com/doc.zarn:v1"
  // ends in its tag and not in .zarn, so it is a reference without needing a port.
  const Case cases[] = {
      {"localhost/doc", true},           {"host:5000/doc", true},
      {"localhost:5000/doc.zarn", true}, {"registry.example.com/doc.zarn:v1", true},
      {"images/doc.zarn", false},        {"/abs/doc.zarn", false},
      {"v1.2/nosuch.zarn", false},       {"localhost/missing.zarn", false},
      {"doc.zarn", false},
  };
  for (const Case& c : cases) EXPECT_EQ(LooksLikeReference(c.text), c.reference) << c.text;
}

// Bytes that are not shown as they are become \x and two lowercase hex digits. The backslash is
// escaped too, so text that spells out "\x1b" cannot be mistaken for an escaped control byte.
TEST(ShownTest, WhatARegistrySentCannotDriveATerminal) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // Valid UTF-8 is not enough to pass: C2 9B encodes the control character U+009B and is escaped
  // byte by byte. That literal is split before "2J" because a hex escape takes in every hex digit
  // after it, and the 2 would become part of the number.
  const Case cases[] = {
      {"doc.zarn", "doc.zarn"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // UTF-8 stays
      {"a\nb", "a\\x0ab"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"\xc2\x9b" "2J", "\\xc2\\x9b2J"},  // C1 CSI
      {"back\\slash", "back\\x5cslash"},
      {"\xff\xfe", "\\xff\\xfe"},  // not UTF-8
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(Shown(c.text), c.shown) << c.shown;
}

// The inputs break different rules: no host, an empty repository, a capital letter, an empty tag,
// a tag that starts with a dash, a short digest, an empty path part, a trailing slash, a space,
// and a slash in the tag. They must share one code, kBadReference.
TEST(ReferenceTest, MalformedReferencesAreRefused) {
  for (const char* text : {"doc", "host/", "host/Doc", "host/doc:", "host/doc:-x", "host/doc@sha256:abc",
                           "host//doc", "host/doc/", "ho st/doc", "host/doc:a/b"}) {
    Reference ref;
    const Status status = ParseReference(text, &ref);
    EXPECT_FALSE(status.ok()) << text;
    EXPECT_EQ(status.code, kBadReference) << text;
  }
  EXPECT_TRUE(LooksLikeReference("localhost/doc"));
  EXPECT_TRUE(LooksLikeReference("host:5000/doc"));
  EXPECT_FALSE(LooksLikeReference("images/doc.zarn"));
  EXPECT_FALSE(LooksLikeReference("/abs/doc.zarn"));
}

// The scheme comes back in lower case whatever the header's spelling. Commas separate parameters
// only outside quotes: the scope "repository:a/b:pull,push" has to stay one value and not end at
// "pull".
TEST(ChallengeTest, BearerAndBasicParameters) {
  const Challenge bearer = ParseChallenge(
      R"(Bearer realm="https://auth.example.com/token",service="registry.example.com",scope="repository:a/b:pull,push")");
  EXPECT_EQ(bearer.scheme, "bearer");
  EXPECT_EQ(bearer.parameters.at("realm"), "https://auth.example.com/token");
  EXPECT_EQ(bearer.parameters.at("service"), "registry.example.com");
  EXPECT_EQ(bearer.parameters.at("scope"), "repository:a/b:pull,push");
  const Challenge basic = ParseChallenge(R"(Basic realm="pelorin")");
  EXPECT_EQ(basic.scheme, "basic");
  EXPECT_EQ(basic.parameters.at("realm"), "pelorin");
  std::string decoded;
  ASSERT_TRUE(Base64Decode(Base64Encode("alice:s3cret"), &decoded));
  EXPECT_EQ(decoded, "alice:s3cret");
  // Base64 text comes in groups of four characters, so three characters without padding are
  // refused.
  EXPECT_FALSE(Base64Decode("abc", &decoded));
}

// The checks on the second data file show that the list keeps its order and that each id stays
// with its own blob.
TEST(ManifestTest, EncodedManifestDecodesToTheSameImage) {
  ImageManifest manifest;
  manifest.imageName = "doc.zarn";
  manifest.image = {"sha256:" + std::string(64, '1'), 100};
  manifest.dataFiles = {{std::string(32, 'a'), {"sha256:" + std::string(64, '2'), 200}},
                        {std::string(32, 'b'), {"sha256:" + std::string(64, '3'), 300}}};
  ImageManifest back;
  ASSERT_TRUE(DecodeManifest(EncodeManifest(manifest), &back).ok());
  EXPECT_EQ(back.imageName, "doc.zarn");
  EXPECT_EQ(back.image.digest, manifest.image.digest);
  // This stops the test on a wrong count, since the next lines index the second element.
  ASSERT_EQ(back.dataFiles.size(), 2u);
  EXPECT_EQ(back.dataFiles[1].id, std::string(32, 'b'));
  EXPECT_EQ(back.dataFiles[1].blob.size, 300u);
}

TEST(ManifestTest, DataLayersAreTitledByTheirPlaceInTheFolder) {
  ImageManifest manifest;
  manifest.imageName = "doc.zarn";
  manifest.image = {"sha256:" + std::string(64, '1'), 100};
  manifest.dataFiles = {{std::string(32, 'a'), {"sha256:" + std::string(64, '2'), 200}}};
  const std::string body = EncodeManifest(manifest);
  // The quotes are part of the search, so the title must be exactly this path with nothing before
  // or after it.
  EXPECT_NE(body.find("\"zarnfs.data/" + std::string(32, 'a') + ".zpk\""), std::string::npos) << body;
  // Pushes before that title carried "<id>.zpk": they read as before.
  std::string old = body;
  // 12 is the length of "zarnfs.data/". The slash keeps the search off a media type such as
  // application/vnd.pelorin.zarnfs.data.v1, where a dot follows instead.
  old.replace(old.find("zarnfs.data/"), 12, "");
  ImageManifest back;
  ASSERT_TRUE(DecodeManifest(old, &back).ok()) << old;
  ASSERT_EQ(back.dataFiles.size(), 1u);
  EXPECT_EQ(back.dataFiles[0].id, std::string(32, 'a'));
}

TEST(ManifestTest, OnlyPlainVisibleNamesAreImageFileNames) {
  // Spaces and non-ASCII letters are allowed as long as the name is valid UTF-8.
  for (const char* name : {"doc.zarn", "notes.txt", "caf\xc3\xa9.zarn", "a b"}) {
    EXPECT_TRUE(IsImageFileName(name)) << name;
  }
  // Refused are empty and dot names, hidden files, both kinds of slash, the name of the data
  // folder itself, the endings of partial and temporary files, control characters and bytes that
  // are not UTF-8.
  for (const char* name : {"", ".", "..", ".bashrc", "a/b", "..\\b", "zarnfs.data", "x.zarn.zarn-partial",
                           "x.zarn.zarn-tmp-1-2", "a\nb", "\x1b[0m", "\xff"}) {
    EXPECT_FALSE(IsImageFileName(name)) << Shown(name);
  }
}

TEST(ManifestTest, IndexEntriesAndTheTypesFound) {
  const std::string digest = "sha256:" + std::string(64, '4');
  // The second entry has a media type but no digest or size. It is skipped without failing the
  // whole index, so a reader still finds the usable entries beside it.
  const std::string index = std::string(R"({"schemaVersion":2,"mediaType":")") + kIndexType +
                            R"(","manifests":[{"mediaType":")" + kManifestType + R"(","digest":")" + digest +
                            R"(","size":10,"artifactType":")" + kArtifactType + R"("},{"mediaType":"x"}]})";
  std::vector<IndexEntry> entries;
  ASSERT_TRUE(DecodeIndex(index, &entries));
  ASSERT_EQ(entries.size(), 1u);  // the second is no descriptor
  EXPECT_EQ(entries[0].artifactType, kArtifactType);
  EXPECT_EQ(entries[0].blob.digest, digest);
  // The media type in the body wins over the one passed beside it. In the next check the body has
  // none, so the passed one counts, with its "; charset=utf-8" cut off.
  EXPECT_EQ(MediaTypeOf(index, "text/plain"), kIndexType);
  EXPECT_EQ(MediaTypeOf("{}", "application/vnd.oci.image.manifest.v1+json; charset=utf-8"), kManifestType);
  // A container image has the same manifest type and differs in its config type. The refusal has
  // to name that type, so that the user learns what the reference really holds.
  const std::string container = std::string(R"({"schemaVersion":2,"mediaType":")") + kManifestType +
                                R"(","config":{"mediaType":"application/vnd.oci.image.config.v1+json"}})";
  ImageManifest out;
  const Status refused = DecodeManifest(container, &out);
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.message.find("application/vnd.oci.image.config.v1+json (a container image)"), std::string::npos)
      << refused.message;
}

// Each case changes one piece of text in a manifest that is otherwise valid, so the refusal can
// only come from that change.
TEST(ManifestTest, ManifestsOfOtherShapesAreRefused) {
  ImageManifest manifest;
  manifest.imageName = "doc.zarn";
  manifest.image = {"sha256:" + std::string(64, '1'), 100};
  manifest.dataFiles = {{std::string(32, 'a'), {"sha256:" + std::string(64, '2'), 200}}};
  const std::string good = EncodeManifest(manifest);
  struct Case {
    const char* what;
    std::string from;
    std::string to;
  };
  // The fill digits pick the place: 64 twos occur only in the data file's digest, so the image's
  // digest stays valid. Turning the first brace into a bracket leaves the JSON unbalanced.
  const Case cases[] = {
      {"other artifact", "application/vnd.pelorin.zarnfs.v1", "application/vnd.other"},
      {"image name with a slash", "\"doc.zarn\"", "\"../doc.zarn\""},
      {"data id not hex", std::string(32, 'a'), std::string(31, 'a') + "g"},
      {"digest of another algorithm", "sha256:" + std::string(64, '2'), "sha512:" + std::string(64, '2')},
      {"data layer first", "application/vnd.pelorin.zarnfs.image.v1", "application/vnd.pelorin.zarnfs.data.v1"},
      {"not json", "{", "["},
  };
  for (const Case& c : cases) {
    std::string body = good;
    const size_t at = body.find(c.from);
    // The replace below needs a real position; at npos it would throw out_of_range instead of
    // naming the case that no longer matches.
    ASSERT_NE(at, std::string::npos) << c.what;
    body.replace(at, c.from.size(), c.to);
    ImageManifest out;
    EXPECT_FALSE(DecodeManifest(body, &out).ok()) << c.what;
  }
}

}  // namespace
}  // namespace pelorin::registry

namespace pelorin::registry {
namespace {

// The auth files in the order podman and skopeo read them; empty variables
// count as unset.
TEST(AuthFilesTest, InTheContainerToolsOrder) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> environment;
    std::vector<std::string> files;
  };
  const std::string uid = std::to_string(geteuid());
  // REGISTRY_AUTH_FILE takes the place of the runtime folder's file and is not added to it: with
  // every variable set, nothing under /r is in the list. Without a runtime folder the path is
  // built from the effective user id.
  const Case cases[] = {
      {"the defaults", {{"HOME", "/h"}},
       {"/run/containers/" + uid + "/auth.json", "/h/.config/containers/auth.json", "/h/.docker/config.json"}},
      {"a runtime folder", {{"HOME", "/h"}, {"XDG_RUNTIME_DIR", "/r"}},
       {"/r/containers/auth.json", "/h/.config/containers/auth.json", "/h/.docker/config.json"}},
      {"every variable",
       {{"HOME", "/h"}, {"XDG_RUNTIME_DIR", "/r"}, {"REGISTRY_AUTH_FILE", "/a.json"}, {"XDG_CONFIG_HOME", "/c"},
        {"DOCKER_CONFIG", "/d"}},
       {"/a.json", "/c/containers/auth.json", "/d/config.json"}},
      {"empty ones", {{"HOME", "/h"}, {"XDG_RUNTIME_DIR", ""}, {"REGISTRY_AUTH_FILE", ""}, {"DOCKER_CONFIG", ""}},
       {"/run/containers/" + uid + "/auth.json", "/h/.config/containers/auth.json", "/h/.docker/config.json"}},
  };
  const char* names[] = {"HOME", "XDG_RUNTIME_DIR", "REGISTRY_AUTH_FILE", "XDG_CONFIG_HOME", "DOCKER_CONFIG"};
  // The values are copied because later setenv and unsetenv calls may invalidate what getenv
  // returned. A variable that was unset is not recorded, so the restore at the end leaves it
  // unset.
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr) saved.emplace_back(name, value);
  }
  for (const Case& c : cases) {
    // All five are cleared before each case, or a variable from the case before would still be in
    // force.
    for (const char* name : names) unsetenv(name);
    for (const auto& [name, value] : c.environment) setenv(name, value, 1);
    EXPECT_EQ(AuthFiles(), c.files) << c.what;
    // The login file must be the first in the list whichever variable decided it: /a.json when
    // REGISTRY_AUTH_FILE is set, the file under /run/containers by default.
    EXPECT_EQ(LoginAuthFile(), c.files.front()) << c.what;
  }
  // The checks in the loop are EXPECTs, so a failed case still reaches this restore and later
  // tests in the process see the original environment.
  for (const char* name : names) unsetenv(name);
  for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace
}  // namespace pelorin::registry
