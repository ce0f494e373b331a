// The image and stream handles the store has handed out and not yet closed.
//
// A handle is a token drawn from a counter: never the object's address and
// never handed out twice. So a handle closed already, one of the other kind,
// or a value that never was a handle is refused by a look-up, without reading
// through it; and a stale one cannot stand for an image made later at the
// address its own image had.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "zarnfs/zarnfs.h"

namespace zarnfs {

class ImageWriter;
struct StreamWriter;

enum class HandleKind : uint8_t { kImage, kStream };

// Every call takes the table's lock for the look-up alone: images may be
// written on several threads at once, each image by one thread.
class OpenHandles {
 public:
  OpenHandles();
  ~OpenHandles();
  OpenHandles(const OpenHandles&) = delete;
  OpenHandles& operator=(const OpenHandles&) = delete;

  // The image's new handle; the table owns the image until it is taken back.
  ZarnImageHandle AddImage(std::unique_ptr<ImageWriter> image);
  // The new handle of a stream of the open image `image`, which owns it.
  ZarnStreamHandle AddStream(StreamWriter* stream, ZarnImageHandle image);

  // The object of an open handle of that kind, else null.
  ImageWriter* FindImage(ZarnImageHandle image) const;
  StreamWriter* FindStream(ZarnStreamHandle stream) const;

  // Closes the handle: the image comes back to the caller, to be destroyed
  // outside the lock, and the handles of its streams are closed with it.
  // Null (and nothing closed) when the handle is not an open one of its kind.
  std::unique_ptr<ImageWriter> TakeImage(ZarnImageHandle image);
  StreamWriter* TakeStream(ZarnStreamHandle stream);

 private:
  struct Entry {
    HandleKind kind = HandleKind::kImage;
    std::unique_ptr<ImageWriter> image;  // kImage
    StreamWriter* stream = nullptr;      // kStream
    uintptr_t imageToken = 0;            // kStream: its image's handle
  };
  const Entry* FindLocked(void* handle, HandleKind kind) const;
  void* Insert(Entry entry);

  mutable std::mutex lock_;
  std::unordered_map<uintptr_t, Entry> open_;
  uintptr_t next_ = 1;  // 64 bits: never runs out, so never reused
};

// The process's one table; never destroyed, since a host may close its
// handles from a static destructor.
OpenHandles& Handles();

}  // namespace zarnfs
