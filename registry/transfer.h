// `push` and `pull`: an image directory's files to and from a registry.
#pragma once

#include <cstdint>
#include <string>

#include "registry/client.h"
#include "registry/manifest.h"
#include "registry/reference.h"
#include "registry/status.h"

namespace pelorin::registry {

struct PushReport {
  uint64_t blobsUploaded = 0;  // the config counts too, the first time
  uint64_t bytesUploaded = 0;
  uint64_t blobsPresent = 0;   // already in the registry
  uint64_t filesHashed = 0;    // the image file and the data files not remembered
  std::string manifestDigest;
};

// Uploads the image file `imagePath` and every data file it uses, each blob
// the registry lacks, then the manifest under the reference's tag. Nothing
// names the blobs before every one of them is there. The data files' digests
// are remembered under `cacheFolder` (none when empty).
Status PushImage(const std::string& imagePath, const Reference& reference,
                 const ClientOptions& options, const std::string& cacheFolder, PushReport* report);

struct PullReport {
  uint64_t blobsFetched = 0;
  uint64_t bytesFetched = 0;
  uint64_t dataFilesPresent = 0;  // already in the directory
  std::string imagePath;
};

// The manifest of `reference` (its digest checked when the reference names
// one), decoded.
Status FetchManifest(RegistryClient& client, ImageManifest* manifest, std::string* digest);

// A blob into `path`, through a temporary renamed once its digest and size
// are right.
Status DownloadBlob(RegistryClient& client, const BlobRef& blob, const std::string& path);

// The image and the data files it uses into `directory` (DIR/NAME and
// DIR/zarnfs.data/<id>.zpk); data files already there are kept.
Status PullImage(const Reference& reference, const std::string& directory,
                 const ClientOptions& options, PullReport* report);

}  // namespace pelorin::registry
