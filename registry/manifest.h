// The OCI image manifest that names one image in a registry: an artifact of
// the project's own type whose layers are the image file (first) and the data
// files it uses, with an empty config. The shape is described in
// zarnfs/FORMAT.md ("In a registry").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "registry/status.h"

namespace pelorin::registry {

inline constexpr char kManifestType[] = "application/vnd.oci.image.manifest.v1+json";
inline constexpr char kArtifactType[] = "application/vnd.pelorin.zarnfs.v1";
inline constexpr char kImageLayerType[] = "application/vnd.pelorin.zarnfs.image.v1";
inline constexpr char kDataLayerType[] = "application/vnd.pelorin.zarnfs.data.v1";
inline constexpr char kEmptyConfigType[] = "application/vnd.oci.empty.v1+json";
inline constexpr char kEmptyConfig[] = "{}";
// The image file's name, and each data file's id (32 hex digits).
inline constexpr char kTitleAnnotation[] = "org.opencontainers.image.title";
inline constexpr char kDataIdAnnotation[] = "io.pelorin.zarnfs.data.id";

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
// Checks the shape, the media types, every digest, the name and every id.
Status DecodeManifest(const std::string& body, ImageManifest* manifest);

bool IsDigest(const std::string& text);
bool IsDataId(const std::string& text);
// A plain file name: no separators, not "." or "..", 1-255 bytes.
bool IsPlainName(const std::string& name);

}  // namespace pelorin::registry
