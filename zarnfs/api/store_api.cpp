// The store's C operations. Each checks its handle and arguments, and no
// exception leaves it: a failed allocation comes back as E_OUTOFMEMORY.
#include <memory>
#include <new>
#include <utility>

#include "zarnfs/api/handles.h"
#include "zarnfs/api/image_options.h"
#include "zarnfs/data/data_file.h"
#include "zarnfs/format/errors.h"
#include "zarnfs/format/names.h"
#include "zarnfs/io/file.h"
#include "zarnfs/write/image_writer.h"
#include "zarnfs/zarnfs.h"

namespace zarnfs {
namespace {

template <typename F>
HRESULT Guarded(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::length_error&) {
    return E_OUTOFMEMORY;
  }
}

ImageWriter* AsImage(ZarnImageHandle handle) { return Handles().FindImage(handle); }

StreamWriter* AsStream(ZarnStreamHandle handle) { return Handles().FindStream(handle); }

// The handle of the stream `writer` opened for `image`. Should the table
// have no room for it, the stream is closed again: none is left open that
// no handle can close.
HRESULT HandOut(ImageWriter* writer, ZarnImageHandle image, StreamWriter* opened, ZarnStreamHandle* stream) {
  try {
    *stream = Handles().AddStream(opened, image);
  } catch (...) {
    writer->CloseStream(opened);
    throw;
  }
  return S_OK;
}

// The data folder's name, and names that read as temporaries (gc would
// remove them), cannot be images.
bool IsReservedName(WideStringView name) {
  WideString folder;
  for (const char* c = ZARNFS_DATA_FOLDER; *c != 0; ++c) folder.push_back(static_cast<WCHAR>(*c));
  uint32_t pid = 0;
  return CompareNames(name, folder) == 0 || IsTemporaryName(name, &pid);
}

HRESULT CreateImage(const WCHAR* imageFolder, const WCHAR* existingName, const WCHAR* newName,
                    ZarnImageHandle* image) {
  if (image == nullptr || imageFolder == nullptr || newName == nullptr) return kInvalidParameter;
  *image = nullptr;
  if (!IsValidName(newName) || IsReservedName(newName)) return kInvalidName;
  if (existingName != nullptr && *existingName != 0 && !IsValidName(existingName)) {
    return kInvalidName;
  }
  const WideString folder = *imageFolder == 0 ? WideString(WIDE(".")) : WideString(imageFolder);
  bool exists = false, isDirectory = false;
  HRESULT hr = PathExists(folder, &exists, &isDirectory);
  if (FAILED(hr)) return hr;
  if (!exists || !isDirectory) return kPathNotFound;
  // A fresh image takes nothing of the one it is to replace; its name, its
  // commit and the data files it shares are those of any build.
  const ImageOptions options = CurrentImageOptions();
  const bool fresh = options.freshImage;
  if (fresh) existingName = nullptr;
  StoreSettings settings;
  settings.level = options.compressionLevel;
  settings.workers = options.workers;
  auto writer = std::make_unique<ImageWriter>();
  if (FAILED(hr = writer->Start(folder, existingName, newName, fresh, settings))) return hr;
  *image = Handles().AddImage(std::move(writer));
  return S_OK;
}

}  // namespace
}  // namespace zarnfs

using namespace zarnfs;

extern "C" {

HRESULT ZarnCreateImage(const WCHAR* directory, const WCHAR* existingName, const WCHAR* newName,
                        ZarnImageHandle* image) {
  return Guarded([&] { return CreateImage(directory, existingName, newName, image); });
}

HRESULT ZarnCreateFile(ZarnImageHandle image, const WCHAR* path, const ZarnFileMetadata* metadata,
                       ZarnStreamHandle* stream) {
  return Guarded([&]() -> HRESULT {
    if (stream == nullptr) return kInvalidParameter;
    *stream = nullptr;
    ImageWriter* writer = AsImage(image);
    if (writer == nullptr) return kInvalidHandle;
    if (path == nullptr || metadata == nullptr) return kInvalidParameter;
    StreamWriter* out = nullptr;
    const HRESULT hr = writer->CreateFile(path, *metadata, &out);
    return FAILED(hr) ? hr : HandOut(writer, image, out, stream);
  });
}

HRESULT ZarnWriteStream(ZarnStreamHandle stream, const void* buffer, uint32_t byteCount) {
  return Guarded([&]() -> HRESULT {
    StreamWriter* writer = AsStream(stream);
    if (writer == nullptr) return kInvalidHandle;
    return writer->image->Write(writer, buffer, byteCount);
  });
}

HRESULT ZarnCloseStream(ZarnStreamHandle stream) {
  StreamWriter* writer = Handles().TakeStream(stream);
  if (writer == nullptr) return kInvalidHandle;
  return Guarded([&] {
    writer->image->CloseStream(writer);
    return S_OK;
  });
}

HRESULT ZarnCreateAlternateStream(ZarnImageHandle image, const WCHAR* pathAndName,
                                  int64_t streamSize, ZarnStreamHandle* stream) {
  return Guarded([&]() -> HRESULT {
    if (stream == nullptr) return kInvalidParameter;
    *stream = nullptr;
    ImageWriter* writer = AsImage(image);
    if (writer == nullptr) return kInvalidHandle;
    if (pathAndName == nullptr) return kInvalidParameter;
    StreamWriter* out = nullptr;
    const HRESULT hr = writer->CreateAlternateStream(pathAndName, streamSize, &out);
    return FAILED(hr) ? hr : HandOut(writer, image, out, stream);
  });
}

HRESULT ZarnSetLinuxMetadata(ZarnImageHandle image, const WCHAR* path, const void* metadata, uint32_t size) {
  return Guarded([&]() -> HRESULT {
    ImageWriter* writer = AsImage(image);
    if (writer == nullptr) return kInvalidHandle;
    if (path == nullptr || (metadata == nullptr && size != 0)) return kInvalidParameter;
    return writer->SetLinuxMetadata(path, static_cast<const uint8_t*>(metadata), size);
  });
}

HRESULT ZarnCreateHardLink(ZarnImageHandle image, const WCHAR* linkPath, const WCHAR* existingPath) {
  return Guarded([&]() -> HRESULT {
    ImageWriter* writer = AsImage(image);
    if (writer == nullptr) return kInvalidHandle;
    if (linkPath == nullptr || existingPath == nullptr) return kInvalidParameter;
    return writer->CreateHardLink(linkPath, existingPath);
  });
}

HRESULT ZarnCommitImage(ZarnImageHandle image) {
  return Guarded([&]() -> HRESULT {
    ImageWriter* writer = AsImage(image);
    if (writer == nullptr) return kInvalidHandle;
    return writer->Commit();
  });
}

HRESULT ZarnCloseImage(ZarnImageHandle image) {
  // Destroyed here, outside the table's lock: it waits for its data thread.
  std::unique_ptr<ImageWriter> writer = Handles().TakeImage(image);
  return writer == nullptr ? kInvalidHandle : S_OK;
}

}  // extern "C"
