// The bodies of the store's fuzz harnesses, shared by the libFuzzer entry
// points and by the replay of the corpus in the ordinary test run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz_input.h"
#include "image_walk.h"
#include "zarnfs/reader.h"
#include "zarnfs/zarnfs.h"

namespace zarnfs_fuzz {

// The reader: open, walk, read everything, verify; once as the input is and
// once with its checksums made right.
inline void ReadInput(const uint8_t* data, size_t size) {
  for (bool seal : {false, true}) {
    const auto dir = LayOut(data, size, seal);
    std::unique_ptr<zarnfs::ImageReader> reader;
    if (SUCCEEDED(zarnfs::ImageReader::Open(Wide(dir), WIDE("img"), &reader))) WalkImage(*reader);
  }
}

// The base-image path of ZarnCreateImage: extend the input image by an entry
// that replaces one of its paths and one new file, commit, and read the
// result back. False when a committed image does not open again.
inline bool ExtendInput(const uint8_t* data, size_t size) {
  // Sealed: a base must pass its checksums before its structure matters.
  const auto dir = LayOut(data, size, true);
  const WideString folder = Wide(dir);
  ZarnImageHandle image = nullptr;
  if (FAILED(ZarnCreateImage(folder.c_str(), WIDE("img"), WIDE("img"), &image))) return true;
  ZarnFileMetadata file = {};
  file.Attributes = 0x20;
  ZarnFileMetadata directory = {};
  directory.Attributes = 0x10;
  ZarnStreamHandle stream = nullptr;
  if (SUCCEEDED(ZarnCreateFile(image, WIDE("d"), &directory, &stream))) ZarnCloseStream(stream);
  if (SUCCEEDED(ZarnCreateFile(image, WIDE("d\\a"), &file, &stream))) {
    ZarnWriteStream(stream, "fuzz", 4);
    ZarnCloseStream(stream);
  }
  if (SUCCEEDED(ZarnCreateAlternateStream(image, WIDE("d:s"), 1, &stream))) {
    ZarnWriteStream(stream, "s", 1);
    ZarnCloseStream(stream);
  }
  ZarnCreateHardLink(image, WIDE("linked"), WIDE("d\\a"));
  const HRESULT committed = ZarnCommitImage(image);
  ZarnCloseImage(image);
  if (FAILED(committed)) return true;
  std::unique_ptr<zarnfs::ImageReader> reader;
  if (FAILED(zarnfs::ImageReader::Open(folder, WIDE("img"), &reader))) return false;
  WalkImage(*reader);
  return true;
}

}  // namespace zarnfs_fuzz
