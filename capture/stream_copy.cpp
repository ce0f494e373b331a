// CopyFileToWriter: the bytes of one source stream into one image stream, in
// fixed chunks through one buffer.
#include "capture/stream_copy.h"

#include <cstdint>
#include <memory>

#include "platform/seam.h"
#include "result/report.h"

namespace pelorin {
namespace {

constexpr DWORD kCopyChunkBytes = 0x10000;

}  // namespace

HRESULT CopyFileToWriter(ZarnStreamHandle stream, HANDLE source) {
  void* const caller = PELORIN_CALLER;
  // Not cleared: every byte passed on was read first (clearing 64 KiB per
  // file costs more than reading a small one).
  const std::unique_ptr<uint8_t[]> buffer(new uint8_t[kCopyChunkBytes]);
  HRESULT lastWrite = S_OK;
  for (;;) {
    DWORD bytesRead = 0;
    if (!os::ReadFile(source, buffer.get(), kCopyChunkBytes, &bytesRead, nullptr)) {
      return ReturnLastErrorFormatted(caller, __LINE__, PELORIN_FILE, "ReadFile failed");
    }
    // Only an empty read ends the copy: a source that grew or shrank since its
    // size was taken is copied to its current end.
    if (bytesRead == 0) return lastWrite;
    lastWrite = store::ZarnWriteStream(stream, buffer.get(), bytesRead);
    if (FAILED(lastWrite)) {
      ReturnCodeFormatted(caller, __LINE__, PELORIN_FILE, lastWrite, "ZarnWriteStream failed");
      return lastWrite;
    }
  }
}

}  // namespace pelorin
