/*
 * Maps number tokens, dressed up as pointers, to open images and streams. Adding files an entry
 * under the next token; finding checks that the token is present and of the right kind; taking
 * does the same and removes the entry. One mutex guards the map and the counter, and is held for
 * the table work only, not while a caller uses the object.
 */
#include "zarnfs/api/handles.h"

#include <utility>

#include "zarnfs/write/image_writer.h"

namespace zarnfs {
namespace {

uintptr_t TokenOf(void* handle) { return reinterpret_cast<uintptr_t>(handle); }

}  // namespace

// Defined here, where image_writer.h is included, because destroying the map's entries needs
// ImageWriter as a complete type.
OpenHandles::OpenHandles() = default;
OpenHandles::~OpenHandles() = default;

void* OpenHandles::Insert(Entry entry) {
  std::lock_guard<std::mutex> guard(lock_);
  const uintptr_t token = next_;
  open_.emplace(token, std::move(entry));
  ++next_;  // only once the entry is in: a failed insert hands out nothing
  return reinterpret_cast<void*>(token);
}

ZarnImageHandle OpenHandles::AddImage(std::unique_ptr<ImageWriter> image) {
  Entry entry;
  entry.kind = HandleKind::kImage;
  entry.image = std::move(image);
  return Insert(std::move(entry));
}

ZarnStreamHandle OpenHandles::AddStream(StreamWriter* stream, ZarnImageHandle image) {
  Entry entry;
  entry.kind = HandleKind::kStream;
  entry.stream = stream;
  entry.imageToken = TokenOf(image);
  return Insert(std::move(entry));
}

// The caller must hold lock_, and must finish with the returned entry before letting go, since
// another thread may erase it afterwards.
const OpenHandles::Entry* OpenHandles::FindLocked(void* handle, HandleKind kind) const {
  const auto it = open_.find(TokenOf(handle));
  return it == open_.end() || it->second.kind != kind ? nullptr : &it->second;
}

ImageWriter* OpenHandles::FindImage(ZarnImageHandle image) const {
  std::lock_guard<std::mutex> guard(lock_);
  const Entry* entry = FindLocked(image, HandleKind::kImage);
  // The raw pointer outlives the guard: it is good only until the image is taken out and
  // destroyed.
  return entry == nullptr ? nullptr : entry->image.get();
}

StreamWriter* OpenHandles::FindStream(ZarnStreamHandle stream) const {
  std::lock_guard<std::mutex> guard(lock_);
  const Entry* entry = FindLocked(stream, HandleKind::kStream);
  return entry == nullptr ? nullptr : entry->stream;
}

std::unique_ptr<ImageWriter> OpenHandles::TakeImage(ZarnImageHandle image) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = open_.find(TokenOf(image));
  if (it == open_.end() || it->second.kind != HandleKind::kImage) return nullptr;
  // Moved out before the erase, so that erasing the entry does not destroy the image under the
  // lock.
  std::unique_ptr<ImageWriter> taken = std::move(it->second.image);
  open_.erase(it);
  // An image writes one stream at a time, so there is at most one; the
  // table is small (the handles open at once), and a walk keeps no index.
  for (auto s = open_.begin(); s != open_.end();) {
    // erase returns the next entry, so the walk advances exactly once per step whether or not it
    // removes one.
    s = s->second.kind == HandleKind::kStream && s->second.imageToken == TokenOf(image) ? open_.erase(s) : ++s;
  }
  return taken;
}

StreamWriter* OpenHandles::TakeStream(ZarnStreamHandle stream) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = open_.find(TokenOf(stream));
  if (it == open_.end() || it->second.kind != HandleKind::kStream) return nullptr;
  StreamWriter* taken = it->second.stream;
  open_.erase(it);
  return taken;
}

OpenHandles& Handles() {
  static OpenHandles* handles = new OpenHandles;
  return *handles;
}

}  // namespace zarnfs
