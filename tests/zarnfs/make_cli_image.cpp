// Writes the image the command-line test reads: DIR/img with a file, a named
// stream, a hard link and a directory, and DIR/next built on it.
#include <cstdio>
#include <string>

#include "platform/wide.h"
#include "zarnfs/zarnfs.h"

namespace {

// A directory goes through the same call with empty data, which skips the write. The stream is
// closed even after a failed write, so the caller only looks at the result.
bool Put(ZarnImageHandle image, const char* path, uint32_t attributes, const std::string& data) {
  ZarnFileMetadata meta = {};
  meta.Attributes = attributes;
  meta.LastWriteTime = 133000000000000000ll;  // 2022-06-18 04:26:40 UTC
  ZarnStreamHandle stream = nullptr;
  if (ZarnCreateFile(image, os::WidenForDisplay(path).c_str(), &meta, &stream) < 0) return false;
  const bool ok = data.empty() || ZarnWriteStream(stream, data.data(), static_cast<uint32_t>(data.size())) >= 0;
  ZarnCloseStream(stream);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const WideString dir = os::WidenForDisplay(argv[1]);
  ZarnImageHandle image = nullptr;
  if (ZarnCreateImage(dir.c_str(), nullptr, WIDE("img"), &image) < 0) return 1;
  bool ok = Put(image, "docs", 0x10, "") && Put(image, "docs\\hello.txt", 0x20, "hello\n");
  ZarnStreamHandle stream = nullptr;
  // The size given here, 4, is the number of bytes in "abc\n" written below.
  ok = ok && ZarnCreateAlternateStream(image, WIDE("docs\\hello.txt:note"), 4, &stream) >= 0;
  // The handle stays null when an earlier step failed, and then there is nothing to write or
  // close.
  if (stream != nullptr) {
    ok = ok && ZarnWriteStream(stream, "abc\n", 4) >= 0;
    ZarnCloseStream(stream);
  }
  ok = ok && ZarnCreateHardLink(image, WIDE("again.txt"), WIDE("docs\\hello.txt")) >= 0;
  ok = ok && ZarnCommitImage(image) >= 0;
  ZarnCloseImage(image);
  // "next" names "img" as its base, so it is started only once "img" is committed and closed.
  if (!ok || ZarnCreateImage(dir.c_str(), WIDE("img"), WIDE("next"), &image) < 0) return 1;
  ok = Put(image, "added", 0x20, "x") && ZarnCommitImage(image) >= 0;
  ZarnCloseImage(image);
  return ok ? 0 : 1;
}
