// Writing: a stream of 64 KiB pieces into an image (create, write, commit,
// durable) against the same bytes written to a plain file with write(2) and
// fsync, in one run. Prints the best of three of each and the ratio
// image / file (target below 1.2).
//
//   store_write_bench [FOLDER] [MiB]      (defaults: the temp folder, 1024)
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "bench/bench_support.h"

namespace {

using bench::Payload;

// Measures how long the same payload takes to reach a plain file and an image, and compares the
// fastest run of each. Both functions build their own Payload before starting the clock; its seed
// is fixed, so they write identical bytes. Both clocks also cover the final step, fsync and close
// here, commit and close for the image. main alternates the two within each round, so a slow spell
// of the machine is less likely to hit just one side.
double WritePlainFile(const bench::fs::path& path, uint64_t pieces) {
  Payload payload;
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::exit(1);
  for (uint64_t i = 0; i < pieces; ++i) {
    // A short write ends the run as an error does; it is not resumed.
    if (::write(fd, payload.Next(), Payload::kPiece) != Payload::kPiece) std::exit(1);
  }
  ::fsync(fd);
  ::close(fd);
  return bench::Seconds(start);
}

double WriteImage(const bench::fs::path& dir, uint64_t pieces) {
  Payload payload;
  const auto start = std::chrono::steady_clock::now();
  const WideString folder = bench::Wide(dir.string());
  ZarnImageHandle image = nullptr;
  bench::Check(ZarnCreateImage(folder.c_str(), nullptr, bench::Wide("img").c_str(), &image), "ZarnCreateImage");
  ZarnFileMetadata meta = {};
  meta.Attributes = 0x20;
  // Declares the full length before any data: 16384 pieces of 65536 bytes give 1073741824, which
  // the loop below then writes exactly.
  meta.FileSize = static_cast<int64_t>(pieces * Payload::kPiece);
  ZarnStreamHandle stream = nullptr;
  bench::Check(ZarnCreateFile(image, bench::Wide("data.bin").c_str(), &meta, &stream), "ZarnCreateFile");
  for (uint64_t i = 0; i < pieces; ++i) {
    bench::Check(ZarnWriteStream(stream, payload.Next(), Payload::kPiece), "ZarnWriteStream");
  }
  ZarnCloseStream(stream);
  bench::Check(ZarnCommitImage(image), "ZarnCommitImage");
  ZarnCloseImage(image);
  return bench::Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  // 16 pieces of 64 KiB make one MiB, so the default of 1024 MiB is 16384 pieces.
  const uint64_t pieces = mib * 16;
  const bench::fs::path dir = bench::ScratchFolder(argc, argv, "store-write-bench");
  double bestFile = 1e30, bestImage = 1e30;
  for (int round = 0; round < 3; ++round) {
    bestFile = std::min(bestFile, WritePlainFile(dir / "plain.bin", pieces));
    // Removing the output between runs keeps the deletion out of the timings and lets each round
    // start with a new file.
    bench::fs::remove(dir / "plain.bin");
    // A fresh folder per round lets WriteImage use the name "img" each time.
    const bench::fs::path imageDir = dir / "images";
    bench::fs::create_directories(imageDir);
    bestImage = std::min(bestImage, WriteImage(imageDir, pieces));
    bench::fs::remove_all(imageDir);
  }
  bench::fs::remove_all(dir);
  std::printf("write %llu MiB in 64 KiB pieces, durable, best of 3\n", static_cast<unsigned long long>(mib));
  std::printf("  plain file  %.3f s  (%.0f MiB/s)\n", bestFile, static_cast<double>(mib) / bestFile);
  std::printf("  image       %.3f s  (%.0f MiB/s)\n", bestImage, static_cast<double>(mib) / bestImage);
  std::printf("  ratio image/file %.3f (target < 1.2)\n", bestImage / bestFile);
  return 0;
}
