// `push` and `pull`: an image directory's files to and from a registry.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "registry/client.h"
#include "registry/manifest.h"
#include "registry/reference.h"
#include "registry/status.h"

namespace pelorin::registry {

struct TransferSettings {
  ClientOptions client;
  // push: where the data files' digests and the uploads under way are
  // remembered (nothing is when empty).
  std::string cacheFolder;
  // pull: an image file of another image in DIR under the same name is
  // replaced (else the pull fails before it fetches anything).
  bool overwrite = false;
  // Told the bytes to move once they are known, then each step of them.
  std::function<void(uint64_t total)> begin;
  std::function<void(uint64_t bytes)> progress;
};

struct PushReport {
  uint64_t blobsUploaded = 0;  // the config counts too, the first time
  uint64_t bytesUploaded = 0;  // sent in this run
  uint64_t bytesResumed = 0;   // of uploads an earlier run had begun
  uint64_t blobsPresent = 0;   // already in the registry
  uint64_t filesHashed = 0;    // the image file and the data files not remembered
  uint64_t imageBytes = 0;     // the image file and its data files
  std::string manifestDigest;
};

// Uploads the image file `imagePath` and every data file it uses, each blob
// the registry lacks, then the manifest under the reference's tag. Nothing
// names the blobs before every one of them is there, and no data is sent
// that was not checked against its hashes.
Status PushImage(const std::string& imagePath, const Reference& reference, const TransferSettings& settings,
                 PushReport* report);

struct PullReport {
  uint64_t blobsFetched = 0;
  uint64_t bytesFetched = 0;   // received in this run
  uint64_t bytesResumed = 0;   // found in partial files an earlier run left
  uint64_t bytesResent = 0;    // received again from a registry that ignored a Range
  uint64_t dataFilesPresent = 0;  // already in the directory, checked
  uint64_t dataFilesReplaced = 0;  // there, but not the data file the manifest names
  bool imagePresent = false;   // DIR/NAME already was this image
  std::string imagePath;
  std::string manifestDigest;
};

// The image manifest of `reference`: the reference's digest checked when it
// names one; an index is followed to the ZARNFS artifact it lists. A failure
// names the reference and what was found instead.
Status FetchManifest(RegistryClient& client, ImageManifest* manifest, std::string* digest);

// The image and the data files it uses into `directory` (DIR/NAME and
// DIR/zarnfs.data/<id>.zpk). Data files already there are kept when their
// size and digest are right, fetched again otherwise; each blob is checked
// (size, digest, and for the image file its header and data files) before
// it is renamed into place.
Status PullImage(const Reference& reference, const std::string& directory, const TransferSettings& settings,
                 PullReport* report);

}  // namespace pelorin::registry
