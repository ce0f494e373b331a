// Committing an image: the build's data file is completed and named first,
// then the image file is written. A crash at any point leaves the previous
// file of that name as it was; what a crash leaves behind is only
// temporaries and unreferenced data, which gc removes.
#include "zarnfs/format/errors.h"
#include "zarnfs/write/image_file.h"
#include "zarnfs/write/image_writer.h"
#include "zarnfs/write/unchanged.h"

namespace zarnfs {

HRESULT ImageWriter::Commit() {
  if (committed_ || openStream_ != nullptr) return kInvalidState;
  if (FAILED(failure_)) return failure_;
  // The last moment the caller may still stop the build.
  HRESULT hr = ReportProgress();
  if (FAILED(hr)) return hr;
  DataSide* data = nullptr;
  if (FAILED(hr = pipeline_->Drain(&data))) return hr;
  // No name is looked up from here on, so the layout's tables take the
  // child table's room; an extension may still read base directories into
  // it until its metadata is written. A failed commit builds it again.
  if (base_ == nullptr) tree_.ReleaseChildTable();
  hr = WriteMetadataAndImage(data);
  if (FAILED(hr)) {
    tree_.GrowChildTable();
    return hr;
  }
  committed_ = true;
  return S_OK;
}

bool ImageWriter::ChangesNothing(const DataSide& data) const {
  // A version 1 base is written again in the current version.
  const ImageReader::Impl* base = BaseReader();
  if (base == nullptr || data.chunks().StoredNewChunks()) return false;
  // The comparison reads parts of the base the commit would not: one it
  // cannot read (a damaged block) is no reason to refuse a build that
  // replaces them, which then commits as it would have.
  bool nothing = false;
  return SUCCEEDED(HoldsOnlyBase(tree_, data, *base, base_.get(), &nothing)) && nothing;
}

// The base's blocks and data files as they are: its lineage too, so the
// copy has no link to the image it copies.
HRESULT ImageWriter::KeepBase(DataSide* data) {
  return guard_.Commit([&]() -> HRESULT {
    if (newName_ == baseName_) return S_OK;
    const ImageReader::Impl& base = *BaseReader();
    ImageFileParts parts;
    for (uint32_t s = 0; s < kSectionCount; ++s) parts.sections[s] = base.sectionBlocks(static_cast<Section>(s));
    for (const ChunkRef& block : base.blocks()) {
      PlannedBlock kept;
      kept.kept = block;
      parts.blocks.push_back(kept);
    }
    for (const DataFileRef& dataFile : base.dataFiles()) {
      parts.dataFiles.push_back(data->chunks().DataFileNumber(dataFile));
    }
    parts.flags = base.flags();
    return WriteImageFile(folder_, newName_, data->chunks(), parts);
  });
}

HRESULT ImageWriter::WriteMetadataAndImage(DataSide* data) {
  if (ChangesNothing(*data)) return KeepBase(data);
  ImageFileParts parts;
  HRESULT hr = base_ != nullptr ? WriteExtendedMetadata(&tree_, data, *base_, lineage_, &parts)
                                : WriteFreshMetadata(&tree_, data, lineage_, &parts);
  if (FAILED(hr)) return hr;
  // Both names are given under the data lock: gc sees the data file and the
  // image that uses it, or neither.
  return guard_.Commit([&]() -> HRESULT {
    const HRESULT result = data->chunks().Finish();
    if (FAILED(result)) return result;
    tree_.ReleaseChildTable();
    if (observer_) observer_(BuildEvent::kDataFileNamed);
    return WriteImageFile(folder_, newName_, data->chunks(), parts);
  });
}

}  // namespace zarnfs
