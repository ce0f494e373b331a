// The writer behind the image handle: the C API's calls checked and handed
// to the tree, stream data to the data pipeline.
#include "zarnfs/write/image_writer.h"

#include <algorithm>

#include "platform/layout/linux_metadata.h"
#include "platform/layout/reparse.h"
#include "zarnfs/format/errors.h"
#include "zarnfs/format/metadata_check.h"
#include "zarnfs/format/names.h"
#include "zarnfs/read/image_content.h"
#include "zarnfs/write/progress.h"

namespace zarnfs {
namespace {

constexpr uint32_t kMaxWrite = 65536;
constexpr uint64_t kProgressStep = 1u << 20;

HRESULT CheckBuffer(const void* data, uint32_t size, uint32_t limit,
                    HRESULT (*check)(const uint8_t*, size_t)) {
  if (size == 0) return S_OK;
  if (data == nullptr || size > limit) return kInvalidParameter;
  return check(static_cast<const uint8_t*>(data), size);
}

HRESULT CheckMetadata(const ZarnFileMetadata& m) {
  if (m.FileSize < 0) return kInvalidParameter;
  HRESULT hr = CheckBuffer(m.SecurityDescriptor, m.SecurityDescriptorSize, kMaxSecurityDescriptor,
                           CheckSecurityDescriptor);
  if (FAILED(hr)) return hr;
  hr = CheckBuffer(m.ReparseData, m.ReparseDataSize, layout::kMaximumReparseDataBufferSize, CheckReparseData);
  if (FAILED(hr)) return hr;
  return CheckBuffer(m.EaBuffer, m.EaBufferSize, kMaxEaBuffer, CheckEaBuffer);
}

}  // namespace

// The data thread ends first: it uses the base's data files.
ImageWriter::~ImageWriter() {
  pipeline_.reset();
  delete openStream_;
}

HRESULT ImageWriter::Start(const WideString& folder, const WCHAR* existingName, const WideString& newName,
                           bool fresh, const StoreSettings& settings) {
  folder_ = folder;
  newName_ = newName;
  bool committedMeanwhile = false;
  HRESULT hr = guard_.HoldName(folder_, newName_, &committedMeanwhile);
  if (FAILED(hr)) return hr;
  // Asked to start empty, by a caller that looked before another writer of
  // the name committed: that image is the base, so that nothing it added is
  // lost. A fresh image was asked to start empty whatever is there.
  WideString baseName = existingName != nullptr ? WideString(existingName) : WideString();
  if (baseName.empty() && committedMeanwhile && !fresh) baseName = newName_;
  auto data = std::make_unique<DataSide>(DataFolderOf(folder_), &observer_, settings);
  std::vector<WideString> dataFiles;
  hr = guard_.LeaseDataFiles(
      [&](std::vector<DataFileRef>* baseDataFiles) { return StartFrom(baseName, data.get(), baseDataFiles); },
      &dataFiles);
  if (FAILED(hr)) return hr;
  // What the other images of the folder store (the data files leased for
  // this build): their chunks can be shared.
  if (FAILED(hr = data->chunks().Open(dataFiles, BaseReader()))) return hr;
  pipeline_ = std::make_unique<DataPipeline>(std::move(data));
  return S_OK;
}

HRESULT ImageWriter::StartFrom(const WideString& baseName, DataSide* data, std::vector<DataFileRef>* baseDataFiles) {
  if (baseName.empty()) {
    tree_.NewRecord(true);
    return S_OK;
  }
  auto base = std::make_unique<ImageReader::Impl>();
  HRESULT hr = base->Load(folder_, baseName);
  if (FAILED(hr)) return hr;
  *baseDataFiles = base->dataFiles();
  baseName_ = baseName;
  lineage_.push_back(baseName);
  for (const WideString& older : base->lineage()) lineage_.push_back(older);
  if (base->version() == kFormatVersion1) return TakeWholeBase(*base, &tree_, data);
  if (lineage_.size() > kLineageBound) {
    // Flattened: a fresh layout with no base link; the data stays where it is.
    lineage_.clear();
    hr = TakeWholeBase(*base, &tree_, data);
    wholeBase_ = std::move(base);
    return hr;
  }
  return BaseImage::Start(std::move(base), &tree_, &data->chunks(), &base_);
}

const ImageReader::Impl* ImageWriter::BaseReader() const {
  if (base_ != nullptr) return &base_->reader();
  return wholeBase_.get();
}

// The stream is numbered at its first byte (Write).
HRESULT ImageWriter::OpenStream(NamedStream* named, uint32_t file, uint64_t expectedSize, StreamWriter** stream) {
  auto* s = new StreamWriter;
  s->image = this;
  s->named = named;
  s->file = file;
  s->expectedSize = expectedSize;
  openStream_ = s;
  *stream = s;
  return S_OK;
}

HRESULT ImageWriter::CreateFile(const WCHAR* path, const ZarnFileMetadata& metadata, StreamWriter** stream) {
  if (committed_ || openStream_ != nullptr) return kInvalidState;
  if (failure_ == kCancelled) return failure_;
  HRESULT hr = CheckMetadata(metadata);
  if (FAILED(hr)) return hr;
  if (FAILED(hr = SplitPath(path, &pathNames_))) return hr;
  uint32_t record = 0;
  if (FAILED(hr = tree_.CreateEntry(pathNames_, metadata, &record))) return hr;
  ++entriesWritten_;
  if (FAILED(hr = ReportProgress())) return hr;
  const bool isDirectory = (metadata.Attributes & kDirectoryAttribute) != 0;
  return OpenStream(nullptr, isDirectory ? kNone : record, static_cast<uint64_t>(metadata.FileSize), stream);
}

HRESULT ImageWriter::CreateAlternateStream(const WCHAR* pathAndName, int64_t size, StreamWriter** stream) {
  if (committed_ || openStream_ != nullptr) return kInvalidState;
  if (failure_ == kCancelled) return failure_;
  if (size < 0) return kInvalidParameter;
  const WideStringView whole(pathAndName);
  const size_t colon = whole.find(WCHAR(':'));
  if (colon == WideStringView::npos) return kInvalidName;
  const WideStringView streamName = whole.substr(colon + 1);
  if (!IsValidStreamName(streamName)) return kInvalidName;
  HRESULT hr = SplitPath(whole.substr(0, colon), &pathNames_);
  if (FAILED(hr)) return hr;
  uint32_t record = 0;
  if (FAILED(hr = tree_.FindEntry(pathNames_, &record))) return hr;
  NamedStream* named = nullptr;
  if (FAILED(hr = tree_.CreateStream(record, streamName, &named))) return hr;
  return OpenStream(named, kNone, static_cast<uint64_t>(size), stream);
}

HRESULT ImageWriter::CreateHardLink(const WCHAR* linkPath, const WCHAR* existingPath) {
  if (committed_ || openStream_ != nullptr) return kInvalidState;
  if (failure_ == kCancelled) return failure_;
  std::vector<WideStringView> link, existing;
  HRESULT hr = SplitPath(linkPath, &link);
  if (FAILED(hr)) return hr;
  if (FAILED(hr = SplitPath(existingPath, &existing))) return hr;
  return tree_.CreateLink(link, existing);
}

HRESULT ImageWriter::SetLinuxMetadata(const WCHAR* path, const uint8_t* data, uint32_t size) {
  if (committed_ || openStream_ != nullptr) return kInvalidState;
  if (size > layout::kMaximumLinuxMetadata) return kFileTooLarge;
  if (size != 0 && FAILED(CheckLinuxMetadata(data, size))) return kInvalidParameter;
  HRESULT hr = SplitPath(path, &pathNames_);
  if (FAILED(hr)) return hr;
  uint32_t record = 0;
  if (FAILED(hr = tree_.FindEntry(pathNames_, &record))) return hr;
  return tree_.SetLinuxMetadata(record, data, size);
}

// The caller's bytes gather in pieces, up to each multiple of the chunk size
// in the stream or its end, which the data side stores on the data thread.
HRESULT ImageWriter::Write(StreamWriter* stream, const void* buffer, uint32_t size) {
  if (stream != openStream_) return kInvalidHandle;
  if (size == 0 || size > kMaxWrite || buffer == nullptr) return kInvalidParameter;
  if (stream->named == nullptr && stream->file == kNone) return kInvalidParameter;
  if (FAILED(failure_)) return failure_;
  if (FAILED(failure_ = pipeline_->Failure())) return failure_;
  if (kMaxStreamSize - stream->accepted < size) return kArithmeticOverflow;
  if (stream->stream == kNone) {
    const uint32_t number = pipeline_->BeginStream();
    if (number == kNone) return kArithmeticOverflow;
    stream->stream = number;
    if (stream->named != nullptr) {
      stream->named->stream = number;
    } else {
      tree_.Record(stream->file).contents = number;
    }
  }
  const auto* in = static_cast<const uint8_t*>(buffer);
  uint32_t left = size;
  while (left > 0) {
    const uint32_t inPiece = static_cast<uint32_t>(stream->accepted % kChunkSize);
    const uint32_t n = std::min<uint32_t>(left, kChunkSize - inPiece);
    // A new piece is expected to reach the stream's size or the chunk's end.
    const uint64_t rest = stream->expectedSize > stream->accepted ? stream->expectedSize - stream->accepted : 0;
    const uint32_t expected = static_cast<uint32_t>(std::min<uint64_t>(kChunkSize, std::max<uint64_t>(rest, n)));
    pipeline_->Add(in, n, expected);
    stream->accepted += n;
    in += n;
    left -= n;
    if (stream->accepted % kChunkSize == 0) pipeline_->EndPiece();
  }
  bytesWritten_ += size;
  if (bytesWritten_ - bytesReported_ >= kProgressStep) return ReportProgress();
  return S_OK;
}

void ImageWriter::CloseStream(StreamWriter* stream) {
  if (stream != openStream_) return;
  pipeline_->EndPiece();
  openStream_ = nullptr;
  delete stream;
}

HRESULT ImageWriter::ReportProgress() {
  ProgressSink sink = CurrentProgress();
  bytesReported_ = bytesWritten_;
  if (sink.callback == nullptr || sink.callback(entriesWritten_, bytesWritten_, sink.context) == 0) return S_OK;
  // Kept, so that no later call of this image goes on and Commit refuses.
  failure_ = kCancelled;
  return kCancelled;
}

}  // namespace zarnfs
