// Extending: a 1 GB image (1024 files of 1 MiB in 32 directories) extended by
// one small file, against building that image, in one run. Prints both times
// and the ratio extend / build (target below 0.05).
//
//   store_extend_bench [FOLDER] [FILES]      (defaults: the temp folder, 1024)
#include <cstring>

#include "bench/bench_support.h"

namespace {

using bench::Payload;

// Times the building of a whole image and then the adding of one small file on top of it, each
// from before ZarnCreateImage until after ZarnCloseImage, so the commit counts in both. Build has
// to run first, because Extend names its image "base" as the one to start from. They share only
// the folder and those image names. A failing store call ends the process through bench::Check, so
// no times are printed for a partial run.
double Build(const WideString& folder, uint64_t files) {
  Payload payload;
  const auto start = std::chrono::steady_clock::now();
  ZarnImageHandle image = nullptr;
  bench::Check(ZarnCreateImage(folder.c_str(), nullptr, bench::Wide("base").c_str(), &image), "ZarnCreateImage");
  ZarnFileMetadata dir = {};
  dir.Attributes = 0x10;
  ZarnStreamHandle stream = nullptr;
  bench::Check(ZarnCreateFile(image, bench::Wide("").c_str(), &dir, &stream), "ZarnCreateFile");
  ZarnCloseStream(stream);
  ZarnFileMetadata meta = {};
  meta.Attributes = 0x20;
  meta.FileSize = 1 << 20;
  // The remainder spreads files over the directories in turn: file 0 goes to d0, file 31 to d31
  // and file 32 to d0 again.
  for (uint64_t f = 0; f < files; ++f) {
    const WideString path =
        bench::Wide("d" + std::to_string(f % 32) + "\\file" + std::to_string(f) + ".bin");
    bench::Check(ZarnCreateFile(image, path.c_str(), &meta, &stream), "ZarnCreateFile");
    // 16 pieces of 65536 bytes make 1048576, exactly the FileSize declared above; the two must
    // change together.
    for (int i = 0; i < 16; ++i) bench::Check(ZarnWriteStream(stream, payload.Next(), Payload::kPiece), "ZarnWriteStream");
    ZarnCloseStream(stream);
  }
  bench::Check(ZarnCommitImage(image), "ZarnCommitImage");
  ZarnCloseImage(image);
  return bench::Seconds(start);
}

// Writes 100 bytes, matching the declared FileSize, into d0, the directory that Build's file 0
// also uses.
double Extend(const WideString& folder) {
  const auto start = std::chrono::steady_clock::now();
  ZarnImageHandle image = nullptr;
  bench::Check(ZarnCreateImage(folder.c_str(), bench::Wide("base").c_str(), bench::Wide("next").c_str(), &image),
               "ZarnCreateImage");
  ZarnFileMetadata meta = {};
  meta.Attributes = 0x20;
  meta.FileSize = 100;
  ZarnStreamHandle stream = nullptr;
  bench::Check(ZarnCreateFile(image, bench::Wide("d0\\added.txt").c_str(), &meta, &stream), "ZarnCreateFile");
  uint8_t bytes[100];
  std::memset(bytes, 'a', sizeof bytes);
  bench::Check(ZarnWriteStream(stream, bytes, sizeof bytes), "ZarnWriteStream");
  ZarnCloseStream(stream);
  bench::Check(ZarnCommitImage(image), "ZarnCommitImage");
  ZarnCloseImage(image);
  return bench::Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t files = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const bench::fs::path dir = bench::ScratchFolder(argc, argv, "store-extend-bench");
  const WideString folder = bench::Wide(dir.string());
  const double build = Build(folder, files);
  // Starts above any real time, so the first round always replaces it.
  double extend = 1e30;
  for (int round = 0; round < 3; ++round) {
    extend = std::min(extend, Extend(folder));
    // Every round creates an image called "next", so the previous one is removed first, outside
    // the timed part.
    bench::fs::remove(dir / "next");
  }
  bench::fs::remove_all(dir);
  std::printf("image of %llu files of 1 MiB\n", static_cast<unsigned long long>(files));
  std::printf("  build          %.3f s\n", build);
  std::printf("  extend by one  %.4f s (best of 3)\n", extend);
  std::printf("  ratio extend/build %.4f (target < 0.05)\n", extend / build);
  return 0;
}
