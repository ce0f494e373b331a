// The two mounting exports.
#include "capture/store_calls.h"
#include "image/exports.h"
#include "image/image_path.h"
#include "result/report.h"

using namespace pelorin;

// The store takes directory and file name separately, so the path is split first; a path that
// cannot be split leaves as an exception before the store is called.
extern "C" HRESULT MountZARN(const WideString& imageFilePath, const GUID* volumeId) {
  const ImagePathParts parts = SplitImagePath(imageFilePath);
  const HRESULT hr =
      store::ZarnMountImage(parts.directory.c_str(), parts.fileName.c_str(), 0, volumeId);
  if (FAILED(hr)) {
    ReturnCode(PELORIN_CALLER, __LINE__, PELORIN_FILE, hr);
    return hr;
  }
  return S_OK;
}

extern "C" HRESULT UnmountZARN(const GUID* volumeId) {
  const HRESULT hr = store::ZarnDismountImage(volumeId);
  if (FAILED(hr)) {
    ReturnCode(PELORIN_CALLER, __LINE__, PELORIN_FILE, hr);
    return hr;
  }
  // Any success code of the store becomes S_OK here.
  return S_OK;
}
