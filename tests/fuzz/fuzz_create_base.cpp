// Fuzzes the base-image path of ZarnCreateImage: extend the input image by an
// entry that replaces one of its paths and one new file, commit, and read the
// result back.
#include "fuzz_input.h"
#include "image_walk.h"
#include "zarnfs/zarnfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Sealed: a base must pass its checksums before its structure matters.
  const auto dir = zarnfs_fuzz::LayOut(data, size, true);
  const WideString folder = zarnfs_fuzz::Wide(dir);
  ZarnImageHandle image = nullptr;
  if (FAILED(ZarnCreateImage(folder.c_str(), WIDE("img"), WIDE("img"), &image))) return 0;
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
  if (SUCCEEDED(committed)) {
    std::unique_ptr<zarnfs::ImageReader> reader;
    if (FAILED(zarnfs::ImageReader::Open(folder, WIDE("img"), &reader))) __builtin_trap();
    zarnfs_fuzz::WalkImage(*reader);
  }
  return 0;
}
