// The build export: privileges, create or extend, walk, commit, close.
#include "image/image_build.h"

#include "image/exports.h"
#include "image/image_path.h"
#include "image/left_out.h"
#include "image/tree_walk.h"
#include "platform/seam.h"
#include "result/report.h"

namespace pelorin {
namespace {

constexpr ULONG kSecurityPrivilege = 8;  // SE_SECURITY_PRIVILEGE
constexpr ULONG kBackupPrivilege = 17;   // SE_BACKUP_PRIVILEGE
// In the process token, not in a thread's impersonation token.
constexpr ULONG kAcquireInProcess = 2;  // RTL_ACQUIRE_PRIVILEGE_PROCESS

// Closes the image on every way out of the build, also when an exception
// passes; the close's result is not looked at.
class OpenImage {
 public:
  explicit OpenImage(ZarnImageHandle image) : image_(image) {}
  ~OpenImage() { store::ZarnCloseImage(image_); }
  OpenImage(const OpenImage&) = delete;
  OpenImage& operator=(const OpenImage&) = delete;

  ZarnImageHandle get() const { return image_; }

 private:
  ZarnImageHandle image_;
};

}  // namespace

NTSTATUS AcquireBuildPrivileges() {
  ULONG privileges[] = {kSecurityPrivilege, kBackupPrivilege};
  // The state would only serve to drop the privileges again, which a build
  // never does.
  PVOID state = nullptr;
  return os::RtlAcquirePrivilege(privileges, 2, kAcquireInProcess, &state);
}

// Never inlined: its reports name the build as their caller, so the log tells
// this acquisition from the build's first one.
[[gnu::noinline]] HRESULT CreateImageWithPrivileges(const WideString& directory,
                                                    const WideString* existingName,
                                                    const WideString& newName,
                                                    ZarnImageHandle* image) {
  const NTSTATUS status = AcquireBuildPrivileges();
  if (status < 0) {
    return ReturnStatus(PELORIN_CALLER, __LINE__, PELORIN_FILE, status);
  }
  const WCHAR* existing = existingName ? existingName->c_str() : nullptr;
  const HRESULT hr = store::ZarnCreateImage(directory.c_str(), existing, newName.c_str(), image);
  if (FAILED(hr)) {
    ReturnCode(PELORIN_CALLER, __LINE__, PELORIN_FILE, hr);
    return hr;
  }
  return S_OK;
}

}  // namespace pelorin

using namespace pelorin;

extern "C" HRESULT CreateAndAddToZARNFile(const WideString& imageFilePath,
                                          const WideString& sourceRoot,
                                          const WideString& imageRoot) {
  const NTSTATUS status = AcquireBuildPrivileges();
  if (status < 0) {
    return ReturnStatus(PELORIN_CALLER, __LINE__, PELORIN_FILE, status);
  }
  const ImagePathParts parts = SplitImagePath(imageFilePath);
  const bool extend = os::GetFileAttributesW(imageFilePath.c_str()) != INVALID_FILE_ATTRIBUTES;
  ZarnImageHandle created = nullptr;
  HRESULT hr = CreateImageWithPrivileges(parts.directory, extend ? &parts.fileName : nullptr,
                                         parts.fileName, &created);
  if (FAILED(hr)) {
    return hr;
  }
  const OpenImage image(created);
  hr = WriteTree(image.get(), sourceRoot, imageRoot, LeftOutOf(parts.directory, parts.fileName));
  if (FAILED(hr)) {
    ReturnCode(PELORIN_CALLER, __LINE__, PELORIN_FILE, hr);
    return hr;
  }
  hr = store::ZarnCommitImage(image.get());
  if (FAILED(hr)) {
    ReturnCode(PELORIN_CALLER, __LINE__, PELORIN_FILE, hr);
    return hr;
  }
  return S_OK;
}
