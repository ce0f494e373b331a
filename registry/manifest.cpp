/*
 * Turns an ImageManifest into an OCI manifest body and back, and puts other manifests into words
 * for messages. Bodies are parsed without exceptions and a value's JSON type is tested before it
 * is read, so a malformed body ends in a failure, a false or a shorter description. Position
 * carries meaning among the layers: the image file is first and the data files follow. The name
 * and digest checks at the top decide what DecodeManifest lets through to its caller.
 */
#include "registry/manifest.h"

#include <set>

#include <nlohmann/json.hpp>

#include "registry/local_file.h"
#include "registry/sha256.h"
#include "zarnfs/zarnfs.h"

namespace pelorin::registry {
namespace {

using nlohmann::json;

// True when nothing is left to look at from `from` on, so callers test the length first.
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

// The size must be an unsigned JSON integer, which refuses -1 and 1.5. The digest is checked last,
// after the outputs are written, so a caller must drop them when this returns false.
bool ReadDescriptor(const json& value, std::string* mediaType, BlobRef* blob) {
  if (!value.is_object()) return false;
  if (!value.contains("mediaType") || !value["mediaType"].is_string()) return false;
  if (!value.contains("digest") || !value["digest"].is_string()) return false;
  if (!value.contains("size") || !value["size"].is_number_unsigned()) return false;
  *mediaType = value["mediaType"];
  blob->digest = value["digest"];
  blob->size = value["size"];
  return IsDigest(blob->digest);
}

// A missing annotation and one that is not a string both come back empty; DecodeManifest then
// refuses the layer, because an empty text is neither an image file name nor a data id.
std::string Annotation(const json& descriptor, const char* key) {
  if (!descriptor.contains("annotations") || !descriptor["annotations"].is_object()) return {};
  const json& annotations = descriptor["annotations"];
  if (!annotations.contains(key) || !annotations[key].is_string()) return {};
  return annotations[key];
}

}  // namespace

// 71 is 7 characters of "sha256:" plus 64 hex digits. Upper-case digits are refused, so one hash
// has one spelling and digests can be compared as text.
bool IsDigest(const std::string& text) {
  return text.size() == 71 && text.compare(0, 7, "sha256:") == 0 && IsLowerHex(text, 7);
}

bool IsDataId(const std::string& text) { return text.size() == 32 && IsLowerHex(text, 0); }

bool IsPlainName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL byte in the set; without it the string would end before
  // the NUL and a name with one inside would pass.
  return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool IsImageFileName(const std::string& name) {
  if (!IsPlainName(name) || name[0] == '.' || name == ZARNFS_DATA_FOLDER) return false;
  // Shown changes control characters, invalid UTF-8 and backslashes, so a name that comes back
  // unchanged has none of them.
  if (Shown(name) != name) return false;
  const std::string partial = kPartialSuffix;
  // The suffix counts only at the end, while the temporary infix below is refused anywhere in the
  // name, since a process id and tag follow it.
  if (name.size() > partial.size() && name.compare(name.size() - partial.size(), partial.size(), partial) == 0) {
    return false;
  }
  return name.find(kTemporaryInfix) == std::string::npos;
}

std::string EncodeManifest(const ImageManifest& manifest) {
  json layers = json::array();
  // Must be pushed before the data files: DecodeManifest knows the image layer by its place as
  // well as its type.
  json image = Descriptor(kImageLayerType, manifest.image);
  image["annotations"] = {{kTitleAnnotation, manifest.imageName}};
  layers.push_back(image);
  for (const DataLayer& data : manifest.dataFiles) {
    json layer = Descriptor(kDataLayerType, data.blob);
    layer["annotations"] = {{kDataIdAnnotation, data.id},
                            {kTitleAnnotation, std::string(ZARNFS_DATA_FOLDER) + "/" + data.id + ".zpk"}};
    layers.push_back(layer);
  }
  // The config blob is the two bytes "{}", so its size is 2 and its digest is taken over just
  // those, without the terminating NUL.
  const BlobRef config{DigestOf(kEmptyConfig, 2), 2};
  json out = {{"schemaVersion", 2},
              {"mediaType", kManifestType},
              {"artifactType", kArtifactType},
              {"config", Descriptor(kEmptyConfigType, config)},
              {"layers", layers}};
  return out.dump();
}

Status DecodeManifest(const std::string& body, ImageManifest* manifest) {
  const auto bad = [](const std::string& why) { return Failure(kProtocol, why); };
  const json in = json::parse(body, nullptr, false);
  if (!in.is_object()) return bad("the manifest is not JSON");
  if (!in.contains("schemaVersion") || in["schemaVersion"] != 2) return bad("the manifest is not of schema version 2");
  // The body's own mediaType wins; passing kManifestType as the fallback lets a manifest that
  // leaves the field out go on to the artifact type check.
  const std::string type = MediaTypeOf(body, kManifestType);
  if (type != kManifestType || !in.contains("artifactType") || in["artifactType"] != kArtifactType) {
    return bad(DescribeManifest(body, type) + ", not a ZARNFS image (artifact type " + kArtifactType + ")");
  }
  if (!in.contains("layers") || !in["layers"].is_array() || in["layers"].empty()) {
    return bad("the ZARNFS manifest has no layers");
  }
  // Filled locally and moved out only after the last layer passed, so a failure leaves the
  // caller's manifest as it was.
  ImageManifest out;
  std::set<std::string> ids;
  bool first = true;
  for (const json& layer : in["layers"]) {
    std::string mediaType;
    BlobRef blob;
    if (!ReadDescriptor(layer, &mediaType, &blob)) return bad("a layer of the ZARNFS manifest is not a blob descriptor");
    if (first) {
      if (mediaType != kImageLayerType) return bad("the first layer is " + Shown(mediaType) + ", not the image file");
      out.image = blob;
      out.imageName = Annotation(layer, kTitleAnnotation);
      if (!IsImageFileName(out.imageName)) {
        return bad("the image file's title \"" + Shown(out.imageName) +
                   "\" is not a name to write (a plain, visible file name without control characters)");
      }
      first = false;
      continue;
    }
    DataLayer data{Annotation(layer, kDataIdAnnotation), blob};
    if (mediaType != kDataLayerType) return bad("a data layer is " + Shown(mediaType));
    if (!IsDataId(data.id)) return bad("a data layer's id \"" + Shown(data.id) + "\" is not 32 hex digits");
    // insert reports false in `second` for an id already in the set, so two layers can't claim the
    // same data file.
    if (!ids.insert(data.id).second) return bad("data file " + data.id + " is listed twice");
    out.dataFiles.push_back(std::move(data));
  }
  *manifest = std::move(out);
  return Ok();
}

bool DecodeIndex(const std::string& body, std::vector<IndexEntry>* entries) {
  const json in = json::parse(body, nullptr, false);
  if (!in.is_object() || !in.contains("manifests") || !in["manifests"].is_array()) return false;
  entries->clear();
  for (const json& item : in["manifests"]) {
    IndexEntry entry;
    // An entry that is no valid descriptor is skipped and the rest are kept, so a true result can
    // come with an empty list.
    if (!ReadDescriptor(item, &entry.mediaType, &entry.blob)) continue;
    if (item.contains("artifactType") && item["artifactType"].is_string()) entry.artifactType = item["artifactType"];
    entries->push_back(std::move(entry));
  }
  return true;
}

std::string MediaTypeOf(const std::string& body, const std::string& given) {
  const json in = json::parse(body, nullptr, false);
  if (in.is_object() && in.contains("mediaType") && in["mediaType"].is_string()) return in["mediaType"];
  const size_t semicolon = given.find(';');
  // Cuts Content-Type parameters: "application/json; charset=utf-8" gives "application/json".
  // Without a semicolon the position is npos and the whole text is kept.
  return given.substr(0, semicolon);
}

std::string DescribeManifest(const std::string& body, const std::string& mediaType) {
  std::string text = "a manifest of type " + Shown(mediaType.empty() ? "(none)" : mediaType);
  const json in = json::parse(body, nullptr, false);
  if (!in.is_object()) return text;
  // An artifact type is reported in place of the config type, which is looked at only when there
  // is none.
  if (in.contains("artifactType") && in["artifactType"].is_string()) {
    return text + " with artifact type " + Shown(in["artifactType"].get<std::string>());
  }
  if (in.contains("config") && in["config"].is_object() && in["config"].contains("mediaType") &&
      in["config"]["mediaType"].is_string()) {
    const std::string config = in["config"]["mediaType"];
    text += " with config " + Shown(config);
    if (config == "application/vnd.oci.image.config.v1+json" ||
        config == "application/vnd.docker.container.image.v1+json") {
      text += " (a container image)";
    }
  }
  return text;
}

}  // namespace pelorin::registry
