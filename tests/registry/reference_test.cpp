// References, challenges and manifests: what is taken and what is refused.
#include <gtest/gtest.h>

#include "registry/auth.h"
#include "registry/manifest.h"
#include "registry/reference.h"

namespace pelorin::registry {
namespace {

// A colon before the first slash belongs to the host's port, and one after the repository starts
// the tag. So "localhost:5000/doc" has no tag and gets "latest".
TEST(ReferenceTest, PartsOfValidReferences) {
  struct Case {
    const char* text;
    const char* host;
    const char* repository;
    const char* tag;
    const char* digest;
  };
  // 64 hex digits, the length of a SHA-256 digest.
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
  // With a digest in the reference, the digest is what is asked for.
  EXPECT_EQ(ref.Target(), digest);
}

// Each text breaks one part: no host, an empty or upper-case repository, an empty tag or one
// starting with a dash, a short digest, empty path parts, a space, and a slash in the tag.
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
  // By shape this could be a host and a repository, but it has to be taken as a file path. The two
  // accepted texts have localhost or a port in front.
  EXPECT_FALSE(LooksLikeReference("images/doc.zarn"));
  EXPECT_FALSE(LooksLikeReference("/abs/doc.zarn"));
}

TEST(ChallengeTest, BearerAndBasicParameters) {
  // The scope holds a comma inside its quotes, so parameters cannot simply be split at commas. The
  // scheme is expected in lower case although the header writes it with a capital.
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
  // Three characters are not a full group of four, and the padding is missing.
  EXPECT_FALSE(Base64Decode("abc", &decoded));
}

// Two data files with different ids and sizes, so that a lost, swapped or repeated entry shows
// when the second is checked.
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
  ASSERT_EQ(back.dataFiles.size(), 2u);
  EXPECT_EQ(back.dataFiles[1].id, std::string(32, 'b'));
  EXPECT_EQ(back.dataFiles[1].blob.size, 300u);
}

// Each case makes one change to an encoded manifest, so that a refusal can be traced to that
// change.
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
  // The from texts must appear in EncodeManifest's output exactly as written, quotes included. The
  // altered data id keeps its 32 characters, so its length gives no reason to refuse it; only the
  // g does.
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
    // Stops when the text is not found, since replace would throw at npos. Only the first
    // occurrence is changed, which for the media type case is the image layer's.
    ASSERT_NE(at, std::string::npos) << c.what;
    body.replace(at, c.from.size(), c.to);
    ImageManifest out;
    EXPECT_FALSE(DecodeManifest(body, &out).ok()) << c.what;
  }
}

}  // namespace
}  // namespace pelorin::registry
