#include "zarnfs/import.h"

#include <algorithm>
#include <cstring>

#include "zarnfs/data/build_guard.h"
#include "zarnfs/format/errors.h"

namespace zarnfs {

#if defined(_WIN32)
class ImageImport::Impl {
#else
class __attribute__((visibility("hidden"))) ImageImport::Impl {
#endif
 public:
  BuildGuard guard;
};

namespace {

// A name of a file in the image folder itself. Other names a Linux file takes
// (':' and the like) are fine: the image arrives as a file, not through the
// store's writer.
bool IsFileName(WideStringView name) {
  if (name.empty() || name == WIDE(".") || name == WIDE("..")) return false;
  return std::none_of(name.begin(), name.end(), [](WCHAR c) { return c == 0 || c == '\\' || c == '/'; });
}

}  // namespace

ImageImport::ImageImport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The lease goes under the data lock, after the image is in place.
ImageImport::~ImageImport() {
  impl_->guard.Commit([] { return S_OK; });
}

HRESULT ImageImport::Begin(WideStringView directory, WideStringView imageName,
                           const std::vector<DataFileId>& dataFiles, std::unique_ptr<ImageImport>* import) {
  import->reset();
  if (!IsFileName(imageName)) return kInvalidName;
  const WideString folder = directory.empty() ? WideString(WIDE(".")) : WideString(directory);
  auto impl = std::make_unique<Impl>();
  bool committedMeanwhile = false;
  HRESULT hr = impl->guard.HoldName(folder, WideString(imageName), &committedMeanwhile);
  if (FAILED(hr)) return hr;
  std::vector<DataFileRef> refs(dataFiles.size());
  for (size_t i = 0; i < dataFiles.size(); ++i) std::memcpy(refs[i].id, dataFiles[i].bytes, sizeof refs[i].id);
  if (FAILED(hr = impl->guard.LeasePulledDataFiles(refs))) return hr;
  import->reset(new ImageImport(std::move(impl)));
  return S_OK;
}

}  // namespace zarnfs
