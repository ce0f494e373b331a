/*
 * Hashes what an earlier run left in the partial file, streams the missing tail into the same hash
 * and file, and compares size and digest before the file gets its final name. Fetch makes one
 * pass; DownloadBlob decides whether a second is worth making. The hash must see bytes in file
 * order, so the held part is read before the request starts.
 */
#include "registry/download.h"

#include "registry/sha256.h"

namespace pelorin::registry {
namespace {

// The bytes a run left, then the rest from the registry.
Status Fetch(RegistryClient& client, const BlobRef& blob, PartialFile& partial,
             const std::function<void(uint64_t)>& progress, DownloadCounts* counts, std::string* digest) {
  Sha256 sha;
  Status status = partial.ReadHeld([&](const char* data, size_t size) { sha.Add(data, size); });
  if (!status.ok()) return status;
  const uint64_t held = partial.size();
  counts->resumed += held;
  if (held > 0 && progress) progress(held);
  bool tooLarge = false;
  Status written;
  // A blob held whole, or one of size 0, needs no request.
  if (held < blob.size) {
    status = client.GetBlob(
        blob.digest, held, 0,
        [&](const char* data, size_t size) {
          // With blob.size 100 and 90 held, a piece of 20 would make 110 and is refused before it
          // reaches the hash or the file.
          if (partial.size() + size > blob.size) {
            tooLarge = true;
            return false;
          }
          sha.Add(data, size);
          written = partial.Append(data, size);
          if (!written.ok()) return false;
          counts->fetched += size;
          if (progress) progress(size);
          return true;
        },
        &counts->resent);
    // A callback that returns false also ends the request, so its own reason is looked at before
    // the request's status.
    if (!written.ok()) return written;
    if (tooLarge) return Failure(kDamaged, "blob " + blob.digest + " is larger than its manifest says");
    if (!status.ok()) {
      // What came so far stays for the next run.
      partial.Sync();
      return status;
    }
  }
  *digest = sha.Finish();
  return Ok();
}

}  // namespace

Status DownloadBlob(RegistryClient& client, const BlobRef& blob, const std::string& target, mode_t mode,
                    const std::function<Status(const std::string&)>& check,
                    const std::function<void(uint64_t)>& progress, DownloadCounts* counts) {
  PartialFile partial;
  Status status = partial.Open(target, mode);
  if (!status.ok()) return status;
  if (partial.size() > blob.size && !(status = partial.Truncate()).ok()) return status;
  // Bytes left by an earlier run of another blob under this name (a tag
  // that moved) fail the digest: the blob is then fetched whole once more.
  for (int attempt = 0;; ++attempt) {
    const bool resumed = partial.size() > 0;
    std::string digest;
    status = Fetch(client, blob, partial, progress, counts, &digest);
    if (!status.ok() && status.code == kDamaged) partial.Discard();
    if (!status.ok()) return status;
    if (partial.size() == blob.size && digest == blob.digest) break;
    // A pass that began with an empty file has no old bytes to blame, so fetching again is not
    // tried.
    if (!resumed || attempt > 0) {
      partial.Discard();
      return Failure(kDamaged, "blob " + blob.digest + " came with other bytes than its digest names");
    }
    if (!(status = partial.Truncate()).ok()) return status;
  }
  if (check && !(status = check(partial.path())).ok()) {
    partial.Discard();
    return status;
  }
  return partial.Commit();
}

}  // namespace pelorin::registry
