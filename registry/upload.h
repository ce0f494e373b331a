// One blob from a local file to a registry, in pieces of at most kPieceBytes
// (POST, a PATCH with Content-Range per piece, PUT with the digest), where
// the upload stands kept between runs, so that a push cut off and run again
// goes on from the last piece the registry holds. A data file's pieces end
// at chunk boundaries, and every chunk is checked against its hash as its
// piece is read, before it is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "registry/client.h"
#include "registry/local_file.h"
#include "registry/manifest.h"
#include "registry/status.h"
#include "zarnfs/reader.h"

namespace pelorin::registry {

// A piece a cut connection loses: docker-registry drops an upload whose
// piece was cut off, so a Ctrl-C lets the piece under way finish first.
inline constexpr uint64_t kPieceBytes = 16u << 20;

struct UploadCounts {
  uint64_t sent = 0;     // bytes sent in this run
  uint64_t resumed = 0;  // bytes the registry held from an earlier run
};

struct UploadJob {
  const LocalDataFile* file = nullptr;
  std::string name;  // the file's name in messages
  BlobRef blob;
  // The data file's chunks by offset, each checked as it is read; empty for
  // a file without chunks (the image file).
  const std::vector<zarnfs::ChunkPlace>* chunks = nullptr;
};

// `stateFolder` holds where uploads stand (none kept when empty);
// `cancelled` is asked between pieces; `progress` gets each piece's bytes.
Status UploadInPieces(RegistryClient& client, const UploadJob& job, const std::string& stateFolder,
                      const std::function<bool()>& cancelled, const std::function<void(uint64_t)>& progress,
                      UploadCounts* counts);

}  // namespace pelorin::registry
