/*
 * Turns a registry reference into a mounted volume: it connects, fetches the manifest, gets the
 * image file into the cache folder, then saves a JSON description and mounts the volume with its
 * path. The code that writes this JSON and the code that reads it sit side by side here and share
 * their key names, so a field added to one has to be added to the other. The steps run strictly in
 * order, and the first one to fail ends the mount with its Status.
 */
#include "registry/registry_mount.h"

#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "registry/download.h"
#include "registry/local_file.h"
#include "registry/sha256.h"
#include "registry/transfer.h"
#include "zarnfs/mount_names.h"
#include "zarnfs/served_mount.h"

namespace pelorin::registry {
namespace {

using nlohmann::json;

// One MiB is 1u << 20 bytes, shown to one decimal: 1572864 bytes give "1.5 MiB".
std::string MiB(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1u << 20));
  return text;
}

std::string ServerPath() {
  char self[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the count it returns. An
  // error or a count of zero gives an empty path.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  std::string path(self, static_cast<size_t>(n));
  // Keeps all up to and including the last slash: /usr/bin/pelorin gives
  // /usr/bin/pelorin-registry-server.
  return path.substr(0, path.rfind('/') + 1) + kRegistryServerName;
}

// The image file's own digest and size are left out: the folder and the name are enough to find
// it, and it has been checked by the time this runs.
json Encode(const MountDescription& d) {
  json layers = json::array();
  for (const DataLayer& layer : d.manifest.dataFiles) {
    layers.push_back({{"id", layer.id}, {"digest", layer.blob.digest}, {"size", layer.blob.size}});
  }
  return {{"reference", d.reference},
          {"plainHttp", d.settings.client.plainHttp},
          {"insecure", d.settings.client.transport.insecure},
          {"caFile", d.settings.client.transport.caFile},
          {"cacheFolder", d.settings.cacheFolder},
          {"cacheBytes", d.settings.cacheBytes},
          {"prefetch", d.settings.prefetch},
          {"imageDirectory", d.imageDirectory},
          {"imageName", d.manifest.imageName},
          {"dataFiles", layers}};
}

}  // namespace

Status ReadMountDescription(const std::string& path, MountDescription* d) {
  std::ifstream in(path);
  if (!in) return Failure(kNotFound, "cannot open " + path);
  // With exceptions turned off, text that is not JSON gives a discarded value, which is no object
  // and so ends as `bad`.
  const json j = json::parse(in, nullptr, false);
  const Status bad = Failure(kProtocol, path + ": not a mount description");
  if (!j.is_object()) return bad;
  try {
    // at() throws on a missing key and the conversion throws on a wrong type; both are
    // json::exception and end as `bad`. Fields read before the throw stay set, so *d counts only
    // after Ok().
    d->reference = j.at("reference");
    d->settings.client.plainHttp = j.at("plainHttp");
    d->settings.client.transport.insecure = j.at("insecure");
    d->settings.client.transport.caFile = j.at("caFile");
    d->settings.cacheFolder = j.at("cacheFolder");
    d->settings.cacheBytes = j.at("cacheBytes");
    d->settings.prefetch = j.at("prefetch");
    d->imageDirectory = j.at("imageDirectory");
    d->manifest.imageName = j.at("imageName");
    for (const json& layer : j.at("dataFiles")) {
      // Entries are appended, so *d has to come in with an empty list.
      d->manifest.dataFiles.push_back({layer.at("id"), {layer.at("digest"), layer.at("size")}});
    }
  } catch (const json::exception&) {
    return bad;
  }
  return Ok();
}

Status MountFromRegistry(const Reference& reference, const MountSettings& given, const GUID& volume) {
  MountDescription description;
  description.reference = reference.Text();
  description.settings = given;
  if (description.settings.cacheFolder.empty()) description.settings.cacheFolder = DefaultCacheFolder();
  const std::string& cache = description.settings.cacheFolder;
  RegistryClient client(reference, given.client);
  Status status = client.Connect();
  if (!status.ok()) return status;
  std::string digest;
  if (!(status = FetchManifest(client, &description.manifest, &digest)).ok()) return status;
  // The image file counts against the cache's bound like its chunks: one
  // larger than the whole bound is refused before anything is fetched.
  const BlobRef& image = description.manifest.image;
  if (image.size > description.settings.cacheBytes) {
    return Failure(kTooLarge, reference.Text() + ": the image file is " + MiB(image.size) +
                                  ", more than the cache may hold (--cache-size " +
                                  MiB(description.settings.cacheBytes) + ")");
  }
  // The image file, by the manifest's digest: a mount of the same manifest
  // again finds it.
  if (!(status = MakePrivateFolder(cache)).ok()) return status;
  if (!(status = MakePrivateFolder(cache + "/images")).ok()) return status;
  // Skips the seven characters of "sha256:", which leaves the bare hex as the folder's name.
  description.imageDirectory = cache + "/images/" + digest.substr(7);
  const std::string imagePath = description.imageDirectory + "/" + description.manifest.imageName;
  if (!(status = MakePrivateFolder(description.imageDirectory)).ok()) return status;
  std::string held;
  uint64_t size = 0;
  // A file already there is hashed at each mount, so one that was changed or cut short is
  // downloaded again.
  if (!IsRegularFile(imagePath) || !DigestOfFile(imagePath, &held, &size).ok() || held != image.digest) {
    DownloadCounts counts;
    if (!(status = DownloadBlob(client, image, imagePath, kPrivateFileMode, nullptr, nullptr, &counts)).ok()) {
      return status;
    }
  }
  if (!(status = MakePrivateFolder(cache + "/mounts")).ok()) return status;
  const std::string descriptionPath = cache + "/mounts/" + zarnfs::GuidToText(volume) + ".json";
  {
    // The block ends the NewFile before the mount call, and Commit comes first so that the file is
    // complete under its name by then.
    NewFile file;
    const std::string text = Encode(description).dump();
    if (!(status = file.Create(descriptionPath, kPrivateFileMode)).ok()) return status;
    if (!(status = file.Write(text.data(), text.size())).ok()) return status;
    if (!(status = file.Commit()).ok()) return status;
  }
  const HRESULT hr = zarnfs::MountServedVolume(ServerPath().c_str(), descriptionPath.c_str(), &volume);
  if (hr < 0) {
    std::remove(descriptionPath.c_str());
    // The store has said why on standard error, from the server's log,
    // which it removed with the rest of the volume.
    return Failure(hr, "mounting " + reference.Text());
  }
  return Ok();
}

}  // namespace pelorin::registry
