#include "registry/upload.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "registry/sha256.h"

namespace pelorin::registry {
namespace {

using nlohmann::json;

struct UploadState {
  std::string location;
  uint64_t offset = 0;
};

// One file per blob and repository: FOLDER/<sha256 of "host/repository digest">.
std::string StatePath(const std::string& folder, const Reference& reference, const std::string& digest) {
  const std::string key = reference.host + "/" + reference.repository + " " + digest;
  return folder + "/" + DigestOf(key.data(), key.size()).substr(7);
}

bool ReadState(const std::string& path, UploadState* state) {
  std::ifstream in(path);
  if (!in) return false;
  const json j = json::parse(in, nullptr, false);
  if (!j.is_object() || !j.contains("location") || !j["location"].is_string() || !j.contains("offset") ||
      !j["offset"].is_number_unsigned()) {
    return false;
  }
  state->location = j["location"];
  state->offset = j["offset"];
  return true;
}

// A state that cannot be written costs the next run this blob's pieces.
void WriteState(const std::string& folder, const std::string& path, const UploadState& state) {
  if (folder.empty() || !MakePrivateFolder(folder).ok()) return;
  NewFile file;
  const std::string text = json{{"location", state.location}, {"offset", state.offset}}.dump();
  if (file.Create(path, kPrivateFileMode).ok() && file.Write(text.data(), text.size()).ok()) file.Commit();
}

// The end of the piece that starts at `offset`: at most kPieceBytes on, moved
// back to the start of a chunk that would straddle it.
uint64_t PieceEnd(const std::vector<zarnfs::ChunkPlace>* chunks, uint64_t offset, uint64_t size) {
  uint64_t end = std::min(size, offset + kPieceBytes);
  if (chunks == nullptr || chunks->empty() || end == size) return end;
  auto after = std::lower_bound(chunks->begin(), chunks->end(), end,
                                [](const zarnfs::ChunkPlace& c, uint64_t at) { return c.offset < at; });
  if (after == chunks->begin()) return end;
  const zarnfs::ChunkPlace& last = *std::prev(after);
  if (last.offset + last.length <= end) return end;
  return last.offset > offset ? last.offset : last.offset + last.length;
}

// Reads [offset, end) and checks every hashed frame that overlaps it (read whole
// from its start). A chunk that reads as zeros only was released by gc: no
// image of the folder uses it (the push checked the image's own chunks).
Status ReadPiece(const UploadJob& job, uint64_t offset, uint64_t end, std::string* bytes) {
  uint64_t readFrom = offset;
  std::vector<zarnfs::ChunkPlace>::const_iterator first;
  if (job.chunks != nullptr) {
    first = std::lower_bound(job.chunks->begin(), job.chunks->end(), offset,
                             [](const zarnfs::ChunkPlace& c, uint64_t at) { return c.offset + c.length <= at; });
    if (first != job.chunks->end() && first->offset < readFrom) readFrom = first->offset;
  }
  std::string buffer(end - readFrom, '\0');
  if (job.file->ReadAt(readFrom, buffer.data(), buffer.size()) < 0) {
    return Failure(kDamaged, job.name + ": cannot read bytes " + std::to_string(readFrom) + "-" + std::to_string(end));
  }
  if (job.chunks != nullptr) {
    for (auto chunk = first; chunk != job.chunks->end() && chunk->offset < end; ++chunk) {
      const char* at = buffer.data() + (chunk->offset - readFrom);
      if (chunk->offset + chunk->length > end) break;
      // A compressed frame has no hash of its own: the push checked its
      // chunks through the image, decompressed.
      if (!chunk->hashed) continue;
      if (zarnfs::ChunkHashMatches(at, chunk->length, chunk->hash)) continue;
      if (std::all_of(at, at + chunk->length, [](char c) { return c == 0; })) continue;
      return Failure(kDamaged, job.name + ": the chunk at offset " + std::to_string(chunk->offset) + " (" +
                                   std::to_string(chunk->length) +
                                   " bytes) does not match its hash: the data file is damaged, nothing of it is published");
    }
  }
  *bytes = buffer.substr(offset - readFrom);
  return Ok();
}

}  // namespace

Status UploadInPieces(RegistryClient& client, const UploadJob& job, const std::string& stateFolder,
                      const std::function<bool()>& cancelled, const std::function<void(uint64_t)>& progress,
                      UploadCounts* counts) {
  const std::string statePath = stateFolder.empty() ? std::string() : StatePath(stateFolder, client.reference(), job.blob.digest);
  UploadState state;
  Status status;
  if (!statePath.empty() && ReadState(statePath, &state)) {
    uint64_t received = 0;
    bool alive = false;
    status = client.UploadOffset(state.location, &received, &alive);
    if (!status.ok()) return status;
    // The registry's count wins; an upload it no longer knows starts again.
    if (!alive || received != state.offset || received > job.blob.size) state = UploadState{};
    counts->resumed += state.offset;
    if (state.offset > 0 && progress) progress(state.offset);
  }
  if (state.location.empty() && !(status = client.StartUpload(&state.location)).ok()) return status;
  while (state.offset < job.blob.size) {
    if (cancelled && cancelled()) {
      WriteState(stateFolder, statePath, state);
      return Failure(kCancelled, "interrupted: " + job.name + " stands at " + std::to_string(state.offset) + " of " +
                                     std::to_string(job.blob.size) + " bytes; the next push goes on from there");
    }
    const uint64_t end = PieceEnd(job.chunks, state.offset, job.blob.size);
    std::string bytes;
    if (!(status = ReadPiece(job, state.offset, end, &bytes)).ok()) return status;
    std::string next;
    if (!(status = client.UploadPiece(state.location, state.offset, std::move(bytes), &next)).ok()) return status;
    counts->sent += end - state.offset;
    if (progress) progress(end - state.offset);
    state = UploadState{next, end};
    WriteState(stateFolder, statePath, state);
  }
  if (!(status = client.FinishUpload(state.location, job.blob.digest)).ok()) return status;
  if (!statePath.empty()) unlink(statePath.c_str());
  return Ok();
}

}  // namespace pelorin::registry
