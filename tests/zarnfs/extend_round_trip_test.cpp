// Extending in place, many times over: the image reached must hold exactly
// what one fresh build of the final tree holds, entry by entry (names,
// metadata, link counts, streams, data), also after gc.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "platform/layout/linux_metadata.h"
#include "store_fixture.h"
#include "zarnfs/write/image_writer.h"

namespace zarnfs_test {
namespace {

using zarnfs::DirectoryEntry;
using zarnfs::EntryInfo;
using zarnfs::ImageReader;
using zarnfs::NamedStreamInfo;

// One call of a build, and the tree it leaves: paths to records, so that
// hard links share one.
struct Op {
  enum Kind { kFile, kDir, kStream, kLink } kind;
  std::string path;
  std::string other;  // a stream's name, a link's target
  uint32_t seed = 0;
};

struct Record {
  bool isDirectory = false;
  uint32_t seed = 0;
  std::map<std::string, uint32_t> streams;
};

std::vector<uint8_t> FileData(uint32_t seed) { return RandomBytes(seed % 5 == 0 ? 70000 : seed % 40, seed); }
std::vector<uint8_t> StreamData(uint32_t seed) { return RandomBytes(1 + seed % 300, seed + 7); }

// The Linux metadata an entry of `seed` is given: none for every third, a
// 64 KiB attribute for every seventh, and many entries share theirs.
std::vector<uint8_t> LinuxData(uint32_t seed, bool directory) {
  if (seed % 3 == 0) return {};
  std::vector<layout::LinuxAttribute> attributes;
  if (seed % 7 == 0) attributes.push_back({"user.big", RandomBytes(65536, seed)});
  if (seed % 2 == 0) attributes.push_back({"security.capability", {1, 0, 0, 2, static_cast<uint8_t>(seed)}});
  const uint32_t type = directory ? 0040000 : 0100000;
  return layout::BuildLinuxMetadata(layout::LinuxMetadataHeader{type | (seed % 5 == 0 ? 04755u : 0644u), seed % 11,
                                                                100, 0, 0, 0},
                                    attributes);
}

class Model {
 public:
  void Apply(const Op& op) {
    switch (op.kind) {
      case Op::kFile:
      case Op::kDir: {
        auto it = paths_.find(op.path);
        if (it != paths_.end() && op.kind == Op::kDir && records_[it->second].isDirectory) {
          records_[it->second].seed = op.seed;
          records_[it->second].streams.clear();
          return;
        }
        if (it != paths_.end() && records_[it->second].isDirectory) Drop(op.path);
        records_.push_back(Record{op.kind == Op::kDir, op.seed, {}});
        paths_[op.path] = records_.size() - 1;
        return;
      }
      case Op::kStream:
        records_[paths_.at(op.path)].streams[op.other] = op.seed;
        return;
      case Op::kLink:
        paths_[op.path] = paths_.at(op.other);
        return;
    }
  }
  // A fresh build of the tree: parents first, a record's first path creates
  // it and the others link to it.
  std::vector<Op> Rebuild() const {
    std::vector<std::pair<size_t, std::string>> order;
    for (const auto& [path, record] : paths_) {
      order.emplace_back(std::count(path.begin(), path.end(), '\\'), path);
    }
    std::sort(order.begin(), order.end());
    std::vector<Op> ops;
    std::map<size_t, std::string> firstPath;
    for (const auto& [depth, path] : order) {
      const size_t id = paths_.at(path);
      const Record& r = records_[id];
      auto [it, first] = firstPath.emplace(id, path);
      if (!first) {
        ops.push_back({Op::kLink, path, it->second, 0});
        continue;
      }
      ops.push_back({r.isDirectory ? Op::kDir : Op::kFile, path, "", r.seed});
      for (const auto& [name, seed] : r.streams) ops.push_back({Op::kStream, path, name, seed});
    }
    return ops;
  }

 private:
  void Drop(const std::string& directory) {
    const std::string prefix = directory + "\\";
    for (auto it = paths_.lower_bound(prefix); it != paths_.end() && it->first.rfind(prefix, 0) == 0;) {
      it = paths_.erase(it);
    }
  }

  std::vector<Record> records_;
  std::map<std::string, size_t> paths_;
};

// The calls of build `step`: the first makes a tree of a few thousand
// entries (several metadata blocks per section); each later one replaces
// files (one with another name), re-creates a directory, adds files, streams
// and links in old and new directories, and replaces a directory by a file
// and a file by a directory.
std::vector<Op> Step(int step) {
  std::vector<Op> ops;
  const uint32_t s = static_cast<uint32_t>(step) * 1000;
  if (step == 0) {
    for (int d = 0; d < 25; ++d) {
      const std::string dir = "d" + std::to_string(d);
      ops.push_back({Op::kDir, dir, "", static_cast<uint32_t>(d)});
      for (int f = 0; f < 100; ++f) {
        ops.push_back({Op::kFile, dir + "\\f" + std::to_string(f), "", static_cast<uint32_t>(d * 100 + f)});
      }
    }
    ops.push_back({Op::kStream, "d1\\f1", "note", 1});
    ops.push_back({Op::kLink, "d2\\link", "d1\\f1"});
    return ops;
  }
  const std::string d = "d" + std::to_string(step % 25);
  const std::string fresh = "n" + std::to_string(step);
  ops.push_back({Op::kFile, d + "\\f" + std::to_string(step), "", s + 1});
  ops.push_back({Op::kFile, d + "\\added" + std::to_string(step), "", s + 2});
  ops.push_back({Op::kDir, "d" + std::to_string((step + 3) % 25), "", s + 3});
  ops.push_back({Op::kStream, "d" + std::to_string((step + 5) % 25) + "\\f7", "s" + std::to_string(step), s + 4});
  ops.push_back({Op::kDir, fresh, "", s + 5});
  ops.push_back({Op::kFile, fresh + "\\x", "", s + 6});
  ops.push_back({Op::kLink, fresh + "\\l", "d" + std::to_string((step + 7) % 25) + "\\f9"});
  ops.push_back({Op::kLink, d + "\\to_new" + std::to_string(step), fresh + "\\x"});
  if (step % 3 == 2) ops.push_back({Op::kFile, "d1\\f1", "", s + 7});  // has a link in d2
  if (step % 4 == 2) {
    // Every other name of the files below it goes too: the links elsewhere keep them.
    const std::string gone = "n" + std::to_string(step - 1);
    ops.push_back({Op::kFile, gone, "", s + 8});
  }
  if (step % 5 == 3) ops.push_back({Op::kDir, d + "\\f50", "", s + 9});
  return ops;
}

class ExtendRoundTrip : public StoreTest {
 protected:
  HRESULT Run(ZarnImageHandle image, const Op& op) {
    switch (op.kind) {
      case Op::kFile: {
        const HRESULT hr = Put(image, op.path, FileData(op.seed), Meta(kArchive, 132000000000000000ll + op.seed));
        return FAILED(hr) ? hr : SetLinux(image, op.path, LinuxData(op.seed, false));
      }
      case Op::kDir: {
        ZarnFileMetadata meta = Meta(kDirectory, 132000000000000000ll + op.seed);
        ZarnStreamHandle stream = nullptr;
        const HRESULT hr = ZarnCreateFile(image, W(op.path).c_str(), &meta, &stream);
        if (FAILED(hr)) return hr;
        ZarnCloseStream(stream);
        return SetLinux(image, op.path, LinuxData(op.seed, true));
      }
      case Op::kStream:
        return PutStream(image, op.path + ":" + op.other, StreamData(op.seed));
      case Op::kLink:
        return ZarnCreateHardLink(image, W(op.path).c_str(), W(op.other).c_str());
    }
    return E_FAIL;
  }

  static HRESULT SetLinux(ZarnImageHandle image, const std::string& path, const std::vector<uint8_t>& metadata) {
    if (metadata.empty()) return S_OK;
    return ZarnSetLinuxMetadata(image, W(path).c_str(), metadata.data(), static_cast<uint32_t>(metadata.size()));
  }

  void Build(const char* base, const char* name, const std::vector<Op>& ops) {
    ZarnImageHandle image = nullptr;
    ASSERT_EQ(Hex(Create(base, name, &image)), Hex(S_OK));
    for (const Op& op : ops) ASSERT_EQ(Hex(Run(image, op)), Hex(S_OK)) << op.path;
    ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
    ZarnCloseImage(image);
  }

  static std::vector<uint8_t> ReadAll(const ImageReader& reader, uint32_t id, const WideString* stream) {
    std::vector<uint8_t> out;
    uint8_t buffer[65536];
    while (true) {
      size_t got = 0;
      const HRESULT hr = stream == nullptr ? reader.ReadData(id, out.size(), buffer, sizeof buffer, &got)
                                           : reader.ReadStream(id, *stream, out.size(), buffer, sizeof buffer, &got);
      EXPECT_EQ(Hex(hr), Hex(S_OK));
      if (FAILED(hr) || got == 0) return out;
      out.insert(out.end(), buffer, buffer + got);
    }
  }

  // Both trees, entry by entry, with an explicit stack.
  static void Compare(const ImageReader& a, const ImageReader& b) {
    std::vector<std::tuple<uint32_t, uint32_t, std::string>> stack{{a.RootId(), b.RootId(), ""}};
    size_t entries = 0;
    while (!stack.empty()) {
      const auto [x, y, path] = stack.back();
      stack.pop_back();
      ++entries;
      EntryInfo p, q;
      ASSERT_EQ(a.GetEntry(x, &p), S_OK) << path;
      ASSERT_EQ(b.GetEntry(y, &q), S_OK) << path;
      EXPECT_EQ(p.attributes, q.attributes) << path;
      EXPECT_EQ(p.linkCount, q.linkCount) << path;
      EXPECT_EQ(p.size, q.size) << path;
      EXPECT_EQ(p.creationTime, q.creationTime) << path;
      EXPECT_EQ(p.lastAccessTime, q.lastAccessTime) << path;
      EXPECT_EQ(p.childCount, q.childCount) << path;
      std::vector<uint8_t> pl, ql;
      ASSERT_EQ(a.GetLinuxMetadata(x, &pl), S_OK) << path;
      ASSERT_EQ(b.GetLinuxMetadata(y, &ql), S_OK) << path;
      EXPECT_EQ(pl, ql) << path;
      std::vector<NamedStreamInfo> ps, qs;
      ASSERT_EQ(a.ListStreams(x, &ps), S_OK);
      ASSERT_EQ(b.ListStreams(y, &qs), S_OK);
      ASSERT_EQ(ps.size(), qs.size()) << path;
      for (size_t i = 0; i < ps.size(); ++i) {
        EXPECT_TRUE(ps[i].name == qs[i].name) << path;
        EXPECT_EQ(ReadAll(a, x, &ps[i].name), ReadAll(b, y, &qs[i].name)) << path;
      }
      if (!p.isDirectory) {
        EXPECT_EQ(ReadAll(a, x, nullptr), ReadAll(b, y, nullptr)) << path;
        continue;
      }
      std::vector<DirectoryEntry> pe, qe;
      ASSERT_EQ(a.ListDirectory(x, &pe), S_OK);
      ASSERT_EQ(b.ListDirectory(y, &qe), S_OK);
      ASSERT_EQ(pe.size(), qe.size()) << path;
      for (size_t i = 0; i < pe.size(); ++i) {
        ASSERT_TRUE(pe[i].name == qe[i].name) << path;
        stack.emplace_back(pe[i].recordId, qe[i].recordId, path + "\\" + os::NarrowForDisplay(pe[i].name));
      }
    }
    EXPECT_GT(entries, 2500u);
  }
};

TEST_F(ExtendRoundTrip, ManyExtensionsHoldWhatOneFreshBuildHolds) {
  Model model;
  constexpr int kSteps = 16;
  for (int step = 0; step < kSteps; ++step) {
    const std::vector<Op> ops = Step(step);
    for (const Op& op : ops) model.Apply(op);
    Build(step == 0 ? nullptr : "grown", "grown", ops);
    if (HasFatalFailure()) return;
  }
  Build(nullptr, "fresh", model.Rebuild());
  if (HasFatalFailure()) return;
  auto grown = Open("grown");
  auto fresh = Open("fresh");
  ASSERT_TRUE(grown && fresh);
  Compare(*grown, *fresh);
  EXPECT_EQ(Hex(grown->Verify()), Hex(S_OK));

  // gc drops what the images built in between used alone, never what
  // the last one still keeps of theirs.
  zarnfs::GarbageReport report;
  ASSERT_EQ(Hex(zarnfs::CollectGarbage(Dir(), &report)), Hex(S_OK));
  EXPECT_EQ(report.imagesKept, 2u);
  grown = Open("grown");
  ASSERT_TRUE(grown);
  Compare(*grown, *fresh);
  EXPECT_EQ(Hex(grown->Verify()), Hex(S_OK));
}

// Past the longest chain the writer keeps, an extension lays the whole
// image out again with no base: what it holds is still what one fresh build
// of the final tree holds, and gc keeps every data file it names.
TEST_F(ExtendRoundTrip, AChainPastTheBoundIsLaidOutFreshAndHoldsTheSame) {
  Model model;
  const int steps = static_cast<int>(zarnfs::kLineageBound) + 4;
  bool flattened = false;
  for (int step = 0; step < steps; ++step) {
    const std::vector<Op> ops = Step(step);
    for (const Op& op : ops) model.Apply(op);
    Build(step == 0 ? nullptr : "grown", "grown", ops);
    if (HasFatalFailure()) return;
    auto grown = Open("grown");
    ASSERT_TRUE(grown);
    zarnfs::ImageSummary summary;
    ASSERT_EQ(Hex(grown->Summarize(&summary)), Hex(S_OK));
    ASSERT_LE(summary.baseImages.size(), zarnfs::kLineageBound) << "step " << step;
    if (step > 0 && summary.baseImages.empty()) flattened = true;
  }
  EXPECT_TRUE(flattened);
  Build(nullptr, "fresh", model.Rebuild());
  if (HasFatalFailure()) return;
  auto grown = Open("grown");
  auto fresh = Open("fresh");
  ASSERT_TRUE(grown && fresh);
  Compare(*grown, *fresh);
  EXPECT_EQ(Hex(grown->Verify()), Hex(S_OK));
  grown.reset();
  zarnfs::GarbageReport report;
  ASSERT_EQ(Hex(zarnfs::CollectGarbage(Dir(), &report)), Hex(S_OK));
  EXPECT_GT(report.dataFilesRemoved + report.bytesFreed, 0u) << "the old links' metadata is gc's to free";
  grown = Open("grown");
  ASSERT_TRUE(grown);
  Compare(*grown, *fresh);
  EXPECT_EQ(Hex(grown->Verify()), Hex(S_OK));
}

// The whole tree given again with a few changes, as `create` over an image
// of a tree that changed a little does: the files given as the base has
// them keep their records, so the extension stores the directories written
// again and what changed, not every record again; the image still holds
// what one fresh build holds.
TEST_F(ExtendRoundTrip, ATreeGivenAgainKeepsTheRecordsThatDidNotChange) {
  Model model;
  const std::vector<Op> first = Step(0);
  for (const Op& op : first) model.Apply(op);
  Build(nullptr, "grown", first);
  if (HasFatalFailure()) return;
  const std::vector<Op> changes = {
      {Op::kFile, "d3\\f4", "", 90001},          // other content
      {Op::kFile, "d4\\added", "", 90002},       // a new file
      {Op::kLink, "d5\\second", "d6\\f7", 0},  // a file with a second name now
      {Op::kStream, "d7\\f8", "more", 90003},  // a file with a stream more
  };
  for (const Op& op : changes) model.Apply(op);
  const std::vector<Op> again = model.Rebuild();
  const uint64_t before = DataFolderBytes();
  Build("grown", "grown", again);
  if (HasFatalFailure()) return;
  // Every record written again stores some 16 MB here, their Linux metadata
  // among them; the directories written again and the blocks of the records
  // replaced in place take well under 1 MB.
  EXPECT_LT(DataFolderBytes() - before, 1000000u) << "records that did not change were written again";
  Build(nullptr, "fresh", model.Rebuild());
  if (HasFatalFailure()) return;
  auto grown = Open("grown");
  auto fresh = Open("fresh");
  ASSERT_TRUE(grown && fresh);
  Compare(*grown, *fresh);
  EXPECT_EQ(Hex(grown->Verify()), Hex(S_OK));
}

TEST_F(ExtendRoundTrip, AFreshBuildIsTheSameBytesEachTime) {
  const std::vector<Op> ops = Step(0);
  Build(nullptr, "one", ops);
  const auto first = ReadWholeFile(dir_ / "one");
  std::set<fs::path> before;
  for (const auto& e : fs::directory_iterator(dir_ / "zarnfs.data")) before.insert(e.path());
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  Build(nullptr, "one", ops);
  EXPECT_EQ(ReadWholeFile(dir_ / "one"), first);
  std::set<fs::path> after;
  for (const auto& e : fs::directory_iterator(dir_ / "zarnfs.data")) after.insert(e.path());
  EXPECT_EQ(after, before) << "the same data files, by name";
}

}  // namespace
}  // namespace zarnfs_test
