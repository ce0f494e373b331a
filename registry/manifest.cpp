/*
 * Turns an ImageManifest into the JSON a registry stores, and back. Both directions keep one layer
 * order: the image first, then the data files, told apart by media type and named by annotations.
 * Decoding checks that a field is present and of the right type before using it, and fills the
 * caller's manifest only when the whole body has passed.
 */
#include "registry/manifest.h"

#include <set>

#include <nlohmann/json.hpp>

#include "registry/sha256.h"

namespace pelorin::registry {
namespace {

using nlohmann::json;

bool IsLowerHex(const std::string& text, size_t from) {
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

json Descriptor(const char* mediaType, const BlobRef& blob) {
  return json{{"mediaType", mediaType}, {"digest", blob.digest}, {"size", blob.size}};
}

bool ReadDescriptor(const json& value, std::string* mediaType, BlobRef* blob) {
  if (!value.is_object()) return false;
  if (!value.contains("mediaType") || !value["mediaType"].is_string()) return false;
  if (!value.contains("digest") || !value["digest"].is_string()) return false;
  // The parser holds non-negative integers as unsigned, so -1 or 2.0 is refused here rather than
  // converted to a size.
  if (!value.contains("size") || !value["size"].is_number_unsigned()) return false;
  *mediaType = value["mediaType"];
  blob->digest = value["digest"];
  blob->size = value["size"];
  return IsDigest(blob->digest);
}

// An absent annotation comes back empty, which IsPlainName and IsDataId both refuse, so
// DecodeManifest needs no separate check for it.
std::string Annotation(const json& descriptor, const char* key) {
  if (!descriptor.contains("annotations") || !descriptor["annotations"].is_object()) return {};
  const json& annotations = descriptor["annotations"];
  if (!annotations.contains(key) || !annotations[key].is_string()) return {};
  return annotations[key];
}

}  // namespace

bool IsDigest(const std::string& text) {
  // 71 is 7 for "sha256:" plus 64 hex digits. Upper case is refused, so equal digests are equal
  // strings.
  return text.size() == 71 && text.compare(0, 7, "sha256:") == 0 && IsLowerHex(text, 7);
}

bool IsDataId(const std::string& text) { return text.size() == 32 && IsLowerHex(text, 0); }

bool IsPlainName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; without it the string would end before the
  // NUL.
  return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::string EncodeManifest(const ImageManifest& manifest) {
  json layers = json::array();
  json image = Descriptor(kImageLayerType, manifest.image);
  image["annotations"] = {{kTitleAnnotation, manifest.imageName}};
  layers.push_back(image);
  for (const DataLayer& data : manifest.dataFiles) {
    json layer = Descriptor(kDataLayerType, data.blob);
    layer["annotations"] = {{kDataIdAnnotation, data.id}, {kTitleAnnotation, data.id + ".zpk"}};
    layers.push_back(layer);
  }
  // Digest and size cover the two characters "{}", not the terminating NUL.
  const BlobRef config{DigestOf(kEmptyConfig, 2), 2};
  json out = {{"schemaVersion", 2},
              {"mediaType", kManifestType},
              {"artifactType", kArtifactType},
              {"config", Descriptor(kEmptyConfigType, config)},
              {"layers", layers}};
  // The JSON library sorts object keys, so equal manifests give the same bytes and hence the same
  // digest.
  return out.dump();
}

Status DecodeManifest(const std::string& body, ImageManifest* manifest) {
  const Status bad = Failure(kProtocol, "the manifest is not one of a ZARNFS image");
  // With exceptions off, a syntax error yields a discarded value, which the is_object test
  // refuses.
  const json in = json::parse(body, nullptr, false);
  if (!in.is_object() || !in.contains("schemaVersion") || in["schemaVersion"] != 2) return bad;
  if (in.contains("mediaType") && in["mediaType"] != kManifestType) return bad;
  if (!in.contains("artifactType") || in["artifactType"] != kArtifactType) return bad;
  if (!in.contains("layers") || !in["layers"].is_array() || in["layers"].empty()) return bad;
  ImageManifest out;
  std::set<std::string> ids;
  bool first = true;
  for (const json& layer : in["layers"]) {
    std::string mediaType;
    BlobRef blob;
    if (!ReadDescriptor(layer, &mediaType, &blob)) return bad;
    if (first) {
      if (mediaType != kImageLayerType) return bad;
      out.image = blob;
      out.imageName = Annotation(layer, kTitleAnnotation);
      if (!IsPlainName(out.imageName)) return bad;
      first = false;
      continue;
    }
    DataLayer data{Annotation(layer, kDataIdAnnotation), blob};
    // A repeated id fails the insert, so one id cannot name two blobs. A manifest with the image
    // layer alone never gets here and is valid.
    if (mediaType != kDataLayerType || !IsDataId(data.id) || !ids.insert(data.id).second) return bad;
    out.dataFiles.push_back(std::move(data));
  }
  *manifest = std::move(out);
  return Ok();
}

}  // namespace pelorin::registry
