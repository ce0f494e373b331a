/*
 * Prepares a mount in the calling process and hands it to a separate server through a JSON file.
 * MountFromRegistry fetches the manifest, sees that the image file is in the cache folder, commits
 * the description and then starts the server, which reads it with ReadMountDescription. Encode and
 * ReadMountDescription must agree on the keys, since a missing one makes the whole description
 * invalid.
 */
#include "registry/registry_mount.h"

#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "registry/local_file.h"
#include "registry/sha256.h"
#include "registry/transfer.h"
#include "zarnfs/mount_names.h"
#include "zarnfs/served_mount.h"

namespace pelorin::registry {
namespace {

using nlohmann::json;

std::string ServerPath() {
  char self[PATH_MAX];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  std::string path(self, static_cast<size_t>(n));
  // Keeps the '/' and replaces the program's own name: "/usr/bin/pelorin" gives
  // "/usr/bin/pelorin-registry-server".
  return path.substr(0, path.rfind('/') + 1) + kRegistryServerName;
}

json Encode(const MountDescription& d) {
  json layers = json::array();
  for (const DataLayer& layer : d.manifest.dataFiles) {
    layers.push_back({{"id", layer.id}, {"digest", layer.blob.digest}, {"size", layer.blob.size}});
  }
  return {{"reference", d.reference},
          {"insecure", d.settings.client.insecure},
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
  const json j = json::parse(in, nullptr, false);
  const Status bad = Failure(kProtocol, path + ": not a mount description");
  if (!j.is_object()) return bad;
  // at() throws on an absent key and the conversions on a wrong type; the catch turns both into
  // one Status. By then d may be partly filled, and dataFiles is appended to, so callers pass a
  // fresh object.
  try {
    d->reference = j.at("reference");
    d->settings.client.insecure = j.at("insecure");
    d->settings.client.transport.caFile = j.at("caFile");
    d->settings.cacheFolder = j.at("cacheFolder");
    d->settings.cacheBytes = j.at("cacheBytes");
    d->settings.prefetch = j.at("prefetch");
    d->imageDirectory = j.at("imageDirectory");
    d->manifest.imageName = j.at("imageName");
    for (const json& layer : j.at("dataFiles")) {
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
  // Filled in before the paths are built and the description is written, so that the command and
  // the server use the same folder.
  if (description.settings.cacheFolder.empty()) description.settings.cacheFolder = DefaultCacheFolder();
  const std::string& cache = description.settings.cacheFolder;
  RegistryClient client(reference, given.client);
  Status status = client.Connect();
  if (!status.ok()) return status;
  std::string digest;
  if (!(status = FetchManifest(client, &description.manifest, &digest)).ok()) return status;
  // The image file, by the manifest's digest: a mount of the same manifest
  // again finds it.
  description.imageDirectory = cache + "/images/" + digest.substr(7);
  const std::string imagePath = description.imageDirectory + "/" + description.manifest.imageName;
  if (!(status = MakeDirectories(description.imageDirectory)).ok()) return status;
  std::string held;
  uint64_t size = 0;
  // An image file already there is used only if its content hashes to the manifest's digest; a
  // truncated or altered copy is downloaded again. The cheap file test comes first, so nothing is
  // hashed when there is no regular file.
  if (!IsRegularFile(imagePath) || !DigestOfFile(imagePath, &held, &size).ok() ||
      held != description.manifest.image.digest) {
    if (!(status = DownloadBlob(client, description.manifest.image, imagePath)).ok()) return status;
  }
  if (!(status = MakeDirectories(cache + "/mounts")).ok()) return status;
  // Named by the volume's GUID, so that mounts with different GUIDs do not overwrite each other's
  // description.
  const std::string descriptionPath = cache + "/mounts/" + zarnfs::GuidToText(volume) + ".json";
  {
    // An early return from this block removes the temporary. The commit has to come before
    // MountServedVolume, because the server opens the description by its final name.
    NewFile file;
    const std::string text = Encode(description).dump();
    if (!(status = file.Create(descriptionPath)).ok()) return status;
    if (!(status = file.Write(text.data(), text.size())).ok()) return status;
    if (!(status = file.Commit()).ok()) return status;
  }
  const HRESULT hr = zarnfs::MountServedVolume(ServerPath().c_str(), descriptionPath.c_str(), &volume);
  if (hr < 0) {
    // Needed when the server failed before it removed the file itself; otherwise there is nothing
    // left to remove and the result is ignored.
    std::remove(descriptionPath.c_str());
    return Failure(hr, "mounting " + reference.Text() + " (the server's log is beside the mount point)");
  }
  return Ok();
}

}  // namespace pelorin::registry
