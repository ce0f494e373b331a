// The OCI image manifest that names one image in a registry: an artifact of
// the project's own type whose layers are the image file (first) and the data
// files it uses, with an empty config; and the OCI index that may point at
// one. The shape is described in zarnfs/FORMAT.md ("In a registry").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "registry/status.h"

namespace pelorin::registry {

inline constexpr char kManifestType[] = "application/vnd.oci.image.manifest.v1+json";
inline constexpr char kIndexType[] = "application/vnd.oci.image.index.v1+json";
inline constexpr char kDockerManifestType[] = "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr char kDockerListType[] = "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr char kArtifactType[] = "application/vnd.pelorin.zarnfs.v1";
inline constexpr char kImageLayerType[] = "application/vnd.pelorin.zarnfs.image.v1";
inline constexpr char kDataLayerType[] = "application/vnd.pelorin.zarnfs.data.v1";
inline constexpr char kEmptyConfigType[] = "application/vnd.oci.empty.v1+json";
inline constexpr char kEmptyConfig[] = "{}";
// The layer's file in the image's folder: the image file's name, and
// "zarnfs.data/<id>.zpk" for a data file (pushes before that title carried
// "<id>.zpk"; a pull places data files by their id annotation either way).
inline constexpr char kTitleAnnotation[] = "org.opencontainers.image.title";
inline constexpr char kDataIdAnnotation[] = "io.pelorin.zarnfs.data.id";
// Every manifest type a pull asks for: its own two, and the Docker ones, so
// that a tag of something else is named for what it is.
inline constexpr char kAcceptedManifestTypes[] =
    "application/vnd.oci.image.manifest.v1+json, application/vnd.oci.image.index.v1+json, "
    "application/vnd.docker.distribution.manifest.v2+json, "
    "application/vnd.docker.distribution.manifest.list.v2+json";

struct BlobRef {
  std::string digest;  // sha256:...
  uint64_t size = 0;
};

struct DataLayer {
  std::string id;  // 32 lower-case hex digits: the data file's name without ".zpk"
  BlobRef blob;
};

struct ImageManifest {
  std::string imageName;  // the image file's name in its directory
  BlobRef image;
  std::vector<DataLayer> dataFiles;
};

std::string EncodeManifest(const ImageManifest& manifest);
// Checks the shape, the media types, every digest, the name and every id; a
// failure says what is wrong (the caller names the reference).
Status DecodeManifest(const std::string& body, ImageManifest* manifest);

// One entry of an index.
struct IndexEntry {
  std::string mediaType;
  std::string artifactType;  // empty when the index does not say
  BlobRef blob;
};
// The manifests an index lists; false for a body that is not an index.
bool DecodeIndex(const std::string& body, std::vector<IndexEntry>* entries);
// The media type of a manifest or index body ("mediaType"), or `given` (the
// registry's Content-Type) when the body names none.
std::string MediaTypeOf(const std::string& body, const std::string& given);
// What a manifest body is, in words, for a message: its media type, and its
// artifact or config type.
std::string DescribeManifest(const std::string& body, const std::string& mediaType);

bool IsDigest(const std::string& text);
bool IsDataId(const std::string& text);
// A plain file name: no separators, not "." or "..", 1-255 bytes.
bool IsPlainName(const std::string& name);
// A name a pull may give the image file it writes: a plain name, valid UTF-8,
// no control characters, not hidden (no leading '.'), not the data folder
// and not one of the names the store and pull give their own temporaries.
bool IsImageFileName(const std::string& name);

}  // namespace pelorin::registry
