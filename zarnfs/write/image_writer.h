// An image being written, behind the C API's image handle: the tree of
// entries in memory (zarnfs/write/tree.h), the base it extends in place
// (zarnfs/write/base_image.h), and the data pipeline that owns the data side
// (zarnfs/write/data_pipeline.h, data_side.h).
//
// Used from one thread. Streams are handed out one at a time; the writer owns
// the open stream's state and takes the data through StreamWriter.
#pragma once

#include <memory>
#include <vector>

#include "zarnfs/data/build_guard.h"
#include "zarnfs/write/base_image.h"
#include "zarnfs/write/chunk_store.h"
#include "zarnfs/write/data_pipeline.h"
#include "zarnfs/write/data_side.h"
#include "zarnfs/write/tree.h"
#include "zarnfs/zarnfs.h"

namespace zarnfs {

class ImageWriter;

// The longest chain of base images an extension keeps. Each link is a name
// that opening and `info` read and a layer of blocks kept from an older
// build (with the records and entries those builds replaced, unreferenced);
// an extension that would make the chain longer lays the whole result out
// fresh instead, at the cost of reading the base whole, about what a fresh
// build of the tree costs. At 16 that is at most one extension in 17, and
// the chain stays short enough to print on one line.
inline constexpr size_t kLineageBound = 16;

// The stream handed out by ZarnCreateFile / ZarnCreateAlternateStream.
struct StreamWriter {
  ImageWriter* image = nullptr;
  uint32_t file = kNone;          // the file whose unnamed stream this is
  NamedStream* named = nullptr;   // the named stream this is; the tree keeps it while it is open
  uint32_t stream = kNone;        // its number, from its first byte on
  uint64_t accepted = 0;          // bytes taken so far
  uint64_t expectedSize = 0;      // the size it was created with: a hint
};

class ImageWriter {
 public:
  ImageWriter() = default;
  ~ImageWriter();
  // `fresh`: start empty even when an image was committed under `newName`
  // since the caller looked (else that image becomes the base).
  HRESULT Start(const WideString& folder, const WCHAR* existingName, const WideString& newName,
                bool fresh = false, const StoreSettings& settings = {});

  HRESULT CreateFile(const WCHAR* path, const ZarnFileMetadata& metadata, StreamWriter** stream);
  HRESULT CreateAlternateStream(const WCHAR* pathAndName, int64_t size, StreamWriter** stream);
  HRESULT CreateHardLink(const WCHAR* linkPath, const WCHAR* existingPath);
  HRESULT SetLinuxMetadata(const WCHAR* path, const uint8_t* data, uint32_t size);
  HRESULT Write(StreamWriter* stream, const void* buffer, uint32_t size);
  void CloseStream(StreamWriter* stream);
  HRESULT Commit();
  // For tests; set before the first entry is created.
  void Observe(std::function<void(BuildEvent)> observer) { observer_ = std::move(observer); }

 private:
  // The base, when there is one, and what it uses; else an empty root.
  HRESULT StartFrom(const WideString& baseName, DataSide* data, std::vector<DataFileRef>* baseDataFiles);
  HRESULT OpenStream(NamedStream* named, uint32_t file, uint64_t expectedSize, StreamWriter** stream);
  // Hands the totals to the progress callback; ERROR_CANCELLED, kept for
  // every later call, when it asks the build to stop.
  HRESULT ReportProgress();
  // The metadata and the image file, once the data side is the caller's.
  HRESULT WriteMetadataAndImage(DataSide* data);
  // Whether the build's result holds what its base holds, and no chunk of
  // its own: then nothing is committed.
  bool ChangesNothing(const DataSide& data) const;
  // Ends a build that changed nothing: the base stays the image of its name,
  // and is written again under another name as it is.
  HRESULT KeepBase(DataSide* data);
  // The reader of the base, whichever way it is taken; null without one.
  const ImageReader::Impl* BaseReader() const;

  // The image's name and the lease on the data files this build may use.
  BuildGuard guard_;
  BuildObserver observer_;
  WideString folder_;
  WideString newName_;
  std::vector<WideString> lineage_;
  WideString baseName_;  // empty without a base
  Tree tree_;
  // Extending a base of version 2 or later in place; it ends before the tree.
  std::unique_ptr<BaseImage> base_;
  // A base of version 2 or later taken whole, the chain being long: kept to
  // compare the result with, and lending its data files' indexes.
  std::unique_ptr<ImageReader::Impl> wholeBase_;
  std::vector<WideStringView> pathNames_;  // scratch for splitting paths
  StreamWriter* openStream_ = nullptr;

  HRESULT failure_ = S_OK;  // a failure no caller saw (a stream close), kept for Commit
  bool committed_ = false;
  uint64_t entriesWritten_ = 0;
  uint64_t bytesWritten_ = 0;
  uint64_t bytesReported_ = 0;

  // Last: it ends first, before what its thread uses (the base's data
  // files). Made at the end of Start; it owns the data side.
  std::unique_ptr<DataPipeline> pipeline_;
};

}  // namespace zarnfs
