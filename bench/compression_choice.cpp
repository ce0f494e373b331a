// The measurements behind the store's compression levels, chunk limits and
// frame sizes, on the store's own units: the chunker cuts every file as the
// writer receives it (64 KiB writes), chunks are found again by their hash,
// frames are compressed by FrameCodecs on an OrderedPool and taken back in
// order, as the data thread will (32 MiB of frames in flight, or CAPACITY
// bytes). Run by bench/compression_choice.sh, which sets the figures beside
// mksquashfs's.
//
//   compression_choice tree DIR LIMITS FRAME GROUP WORKERS LEVEL...
//       stored bytes and CPU time of DIR's file data at each level. LIMITS
//       is MIN/AVG/MAX of the chunker; chunks shorter than FRAME / 2 share
//       frames of up to FRAME bytes (the tails of files, small files);
//       GROUP > 0 puts consecutive larger chunks in frames of up to GROUP
//       bytes, else each has a frame of its own.
//   compression_choice insert LIMITS
//       chunks and bytes stored again after an edit of a 64 MiB random file.
//   compression_choice decode DIR LEVEL FRAME...
//       decompression speed of DIR's data cut in frames of each size.
//   compression_choice blocks FILE LEVEL...
//       FILE compressed in 64 KiB blocks (an image file's metadata blocks).
//   compression_choice data-thread DIR LIMITS
//       the data thread's own work per byte: cutting and hashing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zarnfs/codec/codec.h"
#include "zarnfs/format/hash.h"
#include "zarnfs/write/chunker.h"
#include "zarnfs/write/ordered_pool.h"

namespace {

using zarnfs::ChunkLimits;

constexpr size_t kWrite = 65536;  // what the writer receives in one call
constexpr size_t kInFlight = 32u << 20;  // frame bytes given to the workers and not taken back

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "compression_choice: %s\n", what.c_str());
  std::exit(1);
}

void Check(HRESULT hr, const char* what) {
  if (FAILED(hr)) Fail(std::string(what) + " failed");
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double ThreadCpu() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

ChunkLimits ParseLimits(const char* text) {
  ChunkLimits limits{};
  unsigned long a = 0, b = 0, c = 0;
  if (std::sscanf(text, "%lu/%lu/%lu", &a, &b, &c) != 3) Fail(std::string("limits: ") + text);
  limits = {static_cast<uint32_t>(a), static_cast<uint32_t>(b), static_cast<uint32_t>(c)};
  if (!zarnfs::IsValidChunkLimits(limits)) Fail(std::string("limits not valid: ") + text);
  return limits;
}

// Every regular file of a tree, once per inode, in a depth-first walk with
// the names of each folder in byte order, read whole into one arena.
struct Tree {
  std::vector<uint8_t> bytes;
  std::vector<std::pair<size_t, size_t>> files;  // offset, size
};

void ListFiles(const std::string& folder, std::set<std::pair<dev_t, ino_t>>* seen,
               std::vector<std::pair<std::string, size_t>>* out) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.push_back(entry->d_name);
    }
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ListFiles(path, seen, out);
    } else if (S_ISREG(st.st_mode) && st.st_size > 0 && seen->insert({st.st_dev, st.st_ino}).second) {
      out->push_back({path, static_cast<size_t>(st.st_size)});
    }
  }
}

Tree ReadTree(const std::string& root) {
  std::set<std::pair<dev_t, ino_t>> seen;
  std::vector<std::pair<std::string, size_t>> paths;
  ListFiles(root, &seen, &paths);
  size_t total = 0;
  for (const auto& p : paths) total += p.second;
  Tree tree;
  tree.bytes.resize(total);
  size_t at = 0;
  for (const auto& [path, size] : paths) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) continue;
    size_t got = 0;
    while (got < size) {
      const ssize_t n = read(fd, tree.bytes.data() + at + got, size - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(fd);
    tree.files.push_back({at, got});
    at += got;
  }
  tree.bytes.resize(at);
  return tree;
}

// A stream cut by the store's chunker, fed in the writer's 64 KiB writes.
struct Cut {
  size_t offset;  // in the stream
  uint64_t length;
  bool zeros;
};

class CutList : public zarnfs::ExtentSink {
 public:
  explicit CutList(std::vector<Cut>* cuts) : cuts_(cuts) {}
  HRESULT Data(const uint8_t*, uint32_t size) override {
    cuts_->push_back({at_, size, false});
    at_ += size;
    return S_OK;
  }
  HRESULT Zeros(uint64_t length) override {
    cuts_->push_back({at_, length, true});
    at_ += length;
    return S_OK;
  }
  void Restart() { at_ = 0; }

 private:
  std::vector<Cut>* cuts_;
  size_t at_ = 0;
};

void CutStream(zarnfs::Chunker& chunker, CutList& list, const uint8_t* data, size_t size) {
  list.Restart();
  for (size_t at = 0; at < size; at += kWrite) {
    Check(chunker.Add(data + at, std::min(kWrite, size - at)), "Add");
  }
  Check(chunker.Finish(), "Finish");
}

// A frame: pieces of the arena, in order.
struct Frame {
  std::vector<std::pair<size_t, uint32_t>> parts;
  uint32_t length = 0;
};

struct Layout {
  std::vector<Frame> frames;
  uint64_t raw = 0, unique = 0, duplicate = 0, zeros = 0, chunks = 0;
};

// The frames a build would write: new chunks only, each large one in a
// frame of its own (or GROUP-sized frames of them), the small ones together.
Layout LayOut(const Tree& tree, const ChunkLimits& limits, uint32_t frameSize, uint32_t group) {
  Layout layout;
  std::vector<Cut> cuts;
  CutList list(&cuts);
  zarnfs::Chunker chunker(&list, limits);
  std::unordered_set<zarnfs::Hash128, zarnfs::Hash128Hasher> known;
  Frame shared, grouped;
  auto close = [&](Frame* frame) {
    if (frame->length > 0) layout.frames.push_back(std::move(*frame));
    *frame = Frame{};
  };
  for (const auto& [offset, size] : tree.files) {
    cuts.clear();
    CutStream(chunker, list, tree.bytes.data() + offset, size);
    layout.raw += size;
    for (const Cut& cut : cuts) {
      if (cut.zeros) {
        layout.zeros += cut.length;
        continue;
      }
      const uint8_t* bytes = tree.bytes.data() + offset + cut.offset;
      const auto length = static_cast<uint32_t>(cut.length);
      if (!known.insert(zarnfs::HashContent(bytes, length)).second) {
        layout.duplicate += cut.length;
        continue;
      }
      ++layout.chunks;
      layout.unique += length;
      Frame* into = nullptr;
      uint32_t limit = 0;
      if (length < frameSize / 2) {
        into = &shared;
        limit = frameSize;
      } else if (group > 0) {
        into = &grouped;
        limit = group;
      } else {
        Frame own;
        own.parts.push_back({offset + cut.offset, length});
        own.length = length;
        layout.frames.push_back(std::move(own));
        continue;
      }
      if (into->length + length > limit) close(into);
      into->parts.push_back({offset + cut.offset, length});
      into->length += length;
    }
  }
  close(&shared);
  close(&grouped);
  return layout;
}

struct FrameJob {
  const Frame* frame = nullptr;
  std::vector<uint8_t> joined;
  std::vector<uint8_t> compressed;
  zarnfs::Codec codec = zarnfs::Codec::kStored;
  double cpu = 0;
};

struct Pass {
  uint64_t stored = 0, storedAsIs = 0;
  double cpu = 0, wall = 0;
  size_t codecMemory = 0;  // of all workers' codecs at the end
};

// Compresses every frame on `workers` threads, taking them back in order.
Pass Compress(const Tree& tree, const Layout& layout, int level, unsigned workers) {
  std::vector<zarnfs::FrameCodec> codecs(workers);
  zarnfs::OrderedPool<FrameJob> pool;
  // The frame bytes in flight, as the writer will bound them.
  const char* capacityText = std::getenv("CAPACITY");
  const size_t capacity = capacityText != nullptr ? std::strtoull(capacityText, nullptr, 0) : kInFlight;
  Check(pool.Start(workers, capacity, [&](FrameJob& job, unsigned worker) {
          const double start = ThreadCpu();
          const uint8_t* bytes = tree.bytes.data() + job.frame->parts[0].first;
          if (job.frame->parts.size() > 1) {
            job.joined.clear();
            for (const auto& [at, length] : job.frame->parts) {
              job.joined.insert(job.joined.end(), tree.bytes.data() + at, tree.bytes.data() + at + length);
            }
            bytes = job.joined.data();
          }
          const HRESULT hr = codecs[worker].Compress(level, bytes, job.frame->length, &job.compressed, &job.codec);
          job.cpu = ThreadCpu() - start;
          return hr;
        }),
        "Start");
  Pass pass;
  const double start = Now();
  auto take = [&](FrameJob& done) {
    if (done.codec == zarnfs::Codec::kZstd) {
      pass.stored += done.compressed.size();
    } else {
      pass.stored += done.frame->length;
      pass.storedAsIs += done.frame->length;
    }
    pass.cpu += done.cpu;
  };
  for (const Frame& frame : layout.frames) {
    FrameJob done;
    while (!pool.HasRoomFor(frame.length)) {
      Check(pool.Take(&done), "Take");
      take(done);
    }
    FrameJob job;
    job.frame = &frame;
    Check(pool.Submit(std::move(job), frame.length), "Submit");
  }
  while (pool.InFlight() > 0) {
    FrameJob done;
    Check(pool.Take(&done), "Take");
    take(done);
  }
  pass.wall = Now() - start;
  for (const zarnfs::FrameCodec& codec : codecs) pass.codecMemory += codec.MemoryUse();
  return pass;
}

int TreeCommand(int argc, char** argv) {
  if (argc < 8) Fail("tree DIR LIMITS FRAME GROUP WORKERS LEVEL...");
  const Tree tree = ReadTree(argv[2]);
  const ChunkLimits limits = ParseLimits(argv[3]);
  const auto frameSize = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0));
  const auto group = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 0));
  const auto workers = static_cast<unsigned>(std::strtoul(argv[6], nullptr, 0));
  if (frameSize == 0 || frameSize > zarnfs::kMaxFrameLength || group > zarnfs::kMaxFrameLength ||
      workers == 0) {
    Fail("frame, group or workers out of range");
  }
  const Layout layout = LayOut(tree, limits, frameSize, group);
  // One line per level: level limits frame group workers files raw unique
  // duplicate zeros chunks frames stored stored-as-is cpu wall codec-memory.
  for (int i = 7; i < argc; ++i) {
    const int level = std::atoi(argv[i]);
    const Pass pass = Compress(tree, layout, level, workers);
    std::printf("%d\t%s\t%u\t%u\t%u\t%zu\t%llu\t%llu\t%llu\t%llu\t%llu\t%zu\t%llu\t%llu\t%.2f\t%.2f\t%zu\n", level,
                argv[3], frameSize, group, workers, tree.files.size(),
                static_cast<unsigned long long>(layout.raw), static_cast<unsigned long long>(layout.unique),
                static_cast<unsigned long long>(layout.duplicate), static_cast<unsigned long long>(layout.zeros),
                static_cast<unsigned long long>(layout.chunks), layout.frames.size(),
                static_cast<unsigned long long>(pass.stored), static_cast<unsigned long long>(pass.storedAsIs),
                pass.cpu, pass.wall, pass.codecMemory);
    std::fflush(stdout);
  }
  return 0;
}

std::vector<Cut> CutAll(const std::vector<uint8_t>& stream, const ChunkLimits& limits) {
  std::vector<Cut> cuts;
  CutList list(&cuts);
  zarnfs::Chunker chunker(&list, limits);
  CutStream(chunker, list, stream.data(), stream.size());
  return cuts;
}

int InsertCommand(int argc, char** argv) {
  if (argc < 3) Fail("insert LIMITS");
  const ChunkLimits limits = ParseLimits(argv[2]);
  std::mt19937_64 gen(21);
  std::vector<uint8_t> original(64u << 20);
  for (size_t i = 0; i < original.size(); i += 8) {
    const uint64_t value = gen();
    std::memcpy(original.data() + i, &value, 8);
  }
  std::unordered_set<zarnfs::Hash128, zarnfs::Hash128Hasher> known;
  const std::vector<Cut> before = CutAll(original, limits);
  for (const Cut& cut : before) known.insert(zarnfs::HashContent(original.data() + cut.offset, cut.length));
  struct Edit {
    const char* what;
    size_t at;
    bool insert;
  };
  const Edit edits[] = {{"insert-start", 0, true}, {"insert-middle", (32u << 20) + 12345, true},
                        {"delete-middle", (32u << 20) + 12345, false}};
  // One line per edit: limits edit chunks-before chunks-after new-chunks new-bytes.
  for (const Edit& edit : edits) {
    std::vector<uint8_t> edited = original;
    if (edit.insert) {
      edited.insert(edited.begin() + static_cast<ptrdiff_t>(edit.at), 0x5A);
    } else {
      edited.erase(edited.begin() + static_cast<ptrdiff_t>(edit.at));
    }
    const std::vector<Cut> after = CutAll(edited, limits);
    size_t fresh = 0;
    uint64_t freshBytes = 0;
    for (const Cut& cut : after) {
      if (known.count(zarnfs::HashContent(edited.data() + cut.offset, cut.length)) == 0) {
        ++fresh;
        freshBytes += cut.length;
      }
    }
    std::printf("%s\t%s\t%zu\t%zu\t%zu\t%llu\n", argv[2], edit.what, before.size(), after.size(), fresh,
                static_cast<unsigned long long>(freshBytes));
  }
  return 0;
}

int DecodeCommand(int argc, char** argv) {
  if (argc < 5) Fail("decode DIR LEVEL FRAME...");
  Tree tree = ReadTree(argv[2]);
  const int level = std::atoi(argv[3]);
  // The first 256 MiB of the tree's data is plenty for a speed.
  tree.bytes.resize(std::min<size_t>(tree.bytes.size(), 256u << 20));
  zarnfs::FrameCodec codec;
  // One line per frame size: level frame frames raw stored seconds MB/s
  // microseconds-per-frame.
  for (int i = 4; i < argc; ++i) {
    const auto frameSize = static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 0));
    if (frameSize == 0 || frameSize > zarnfs::kMaxFrameLength) Fail("frame out of range");
    struct Stored {
      std::vector<uint8_t> bytes;
      zarnfs::Codec codec;
      uint32_t length;
      size_t at;
    };
    std::vector<Stored> frames;
    uint64_t stored = 0;
    for (size_t at = 0; at < tree.bytes.size(); at += frameSize) {
      const auto length = static_cast<uint32_t>(std::min<size_t>(frameSize, tree.bytes.size() - at));
      Stored frame{{}, zarnfs::Codec::kStored, length, at};
      Check(codec.Compress(level, tree.bytes.data() + at, length, &frame.bytes, &frame.codec), "Compress");
      if (frame.codec == zarnfs::Codec::kStored) {
        frame.bytes.assign(tree.bytes.begin() + static_cast<ptrdiff_t>(at),
                           tree.bytes.begin() + static_cast<ptrdiff_t>(at + length));
      }
      stored += frame.bytes.size();
      frames.push_back(std::move(frame));
    }
    std::vector<uint8_t> out(frameSize);
    const double start = ThreadCpu();
    for (const Stored& frame : frames) {
      Check(codec.Decompress(frame.codec, frame.bytes.data(), static_cast<uint32_t>(frame.bytes.size()),
                             out.data(), frame.length),
            "Decompress");
      if (std::memcmp(out.data(), tree.bytes.data() + frame.at, frame.length) != 0) Fail("decoded other bytes");
    }
    const double seconds = ThreadCpu() - start;
    std::printf("%d\t%u\t%zu\t%zu\t%llu\t%.3f\t%.0f\t%.1f\n", level, frameSize, frames.size(), tree.bytes.size(),
                static_cast<unsigned long long>(stored), seconds, static_cast<double>(tree.bytes.size()) / seconds / 1e6,
                seconds / static_cast<double>(frames.size()) * 1e6);
  }
  return 0;
}

int BlocksCommand(int argc, char** argv) {
  if (argc < 4) Fail("blocks FILE LEVEL...");
  Tree file;
  {
    const int fd = open(argv[2], O_RDONLY);
    if (fd < 0) Fail(std::string("cannot open ") + argv[2]);
    struct stat st;
    fstat(fd, &st);
    file.bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < file.bytes.size()) {
      const ssize_t n = read(fd, file.bytes.data() + got, file.bytes.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(fd);
    file.bytes.resize(got);
  }
  constexpr size_t kBlock = 64u << 10;
  zarnfs::FrameCodec codec;
  // One line per level: level raw stored.
  for (int i = 3; i < argc; ++i) {
    const int level = std::atoi(argv[i]);
    uint64_t stored = 0;
    std::vector<uint8_t> compressed;
    for (size_t at = 0; at < file.bytes.size(); at += kBlock) {
      const auto length = static_cast<uint32_t>(std::min(kBlock, file.bytes.size() - at));
      zarnfs::Codec how = zarnfs::Codec::kStored;
      Check(codec.Compress(level, file.bytes.data() + at, length, &compressed, &how), "Compress");
      stored += how == zarnfs::Codec::kZstd ? compressed.size() : length;
    }
    std::printf("%d\t%zu\t%llu\n", level, file.bytes.size(), static_cast<unsigned long long>(stored));
  }
  return 0;
}

// What the data thread does per byte besides writing: cut and hash.
int DataThreadCommand(int argc, char** argv) {
  if (argc < 4) Fail("data-thread DIR LIMITS");
  const Tree tree = ReadTree(argv[2]);
  const ChunkLimits limits = ParseLimits(argv[3]);
  std::vector<Cut> cuts;
  CutList list(&cuts);
  zarnfs::Chunker chunker(&list, limits);
  double start = ThreadCpu();
  size_t count = 0;
  for (const auto& [offset, size] : tree.files) {
    cuts.clear();
    CutStream(chunker, list, tree.bytes.data() + offset, size);
    count += cuts.size();
  }
  const double cutting = ThreadCpu() - start;
  start = ThreadCpu();
  uint64_t sum = 0;
  for (const auto& [offset, size] : tree.files) {
    for (size_t at = 0; at < size; at += 256u << 10) {
      sum += zarnfs::HashContent(tree.bytes.data() + offset + at, std::min<size_t>(256u << 10, size - at)).bytes[0];
    }
  }
  const double hashing = ThreadCpu() - start;
  // limits bytes extents cut-seconds hash-seconds (sum keeps the hashes).
  std::printf("%s\t%zu\t%zu\t%.3f\t%.3f\t%llu\n", argv[3], tree.bytes.size(), count, cutting, hashing,
              static_cast<unsigned long long>(sum % 2));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "tree") return TreeCommand(argc, argv);
  if (command == "insert") return InsertCommand(argc, argv);
  if (command == "decode") return DecodeCommand(argc, argv);
  if (command == "blocks") return BlocksCommand(argc, argv);
  if (command == "data-thread") return DataThreadCommand(argc, argv);
  Fail("tree | insert | decode | blocks | data-thread (see the source's head)");
}
