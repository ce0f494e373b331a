// GetAlternateDataStreams: one native query for the stream information of an
// entry, repeated with a doubled buffer while it answers "buffer overflow".
#include "capture/alternate_streams.h"

#include <cstddef>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>

#include "platform/layout/stream_information.h"
#include "platform/seam.h"
#include "result/report.h"

namespace pelorin {
namespace {

constexpr ULONG kFirstQueryLength = 256;
static_assert(offsetof(FILE_STREAM_INFORMATION, StreamName) == sizeof(layout::StreamInformationHeader));
constexpr WideStringView kUnnamedDataStream = WIDE("::$DATA");

bool CanGrow(ULONG length) { return length <= std::numeric_limits<ULONG>::max() / 2; }

// Walks the first `delivered` bytes of a FILE_STREAM_INFORMATION chain. An
// entry that reaches past those bytes breaks the platform's contract: the
// process ends at once rather than read memory the query did not write.
std::vector<StreamInfo> ParseStreamChain(const std::vector<uint8_t>& buffer, size_t delivered) {
  std::vector<StreamInfo> streams;
  if (delivered > buffer.size()) std::terminate();
  layout::StreamInformationIterator chain(layout::Bytes(buffer.data(), delivered));
  layout::StreamInformationView entry;
  while (chain.Next(&entry)) {
    WideString name(entry.name.size() / sizeof(WCHAR), WCHAR{});
    std::memcpy(name.data(), entry.name.data(), name.size() * sizeof(WCHAR));
    if (name != kUnnamedDataStream) streams.push_back(StreamInfo{std::move(name), entry.size});
  }
  if (chain.failed()) std::terminate();
  return streams;
}

}  // namespace

HRESULT GetAlternateDataStreams(HANDLE file, std::vector<StreamInfo>& streams) {
  void* const caller = PELORIN_CALLER;
  std::vector<uint8_t> buffer;
  IO_STATUS_BLOCK ioStatus{};
  NTSTATUS status = STATUS_SUCCESS;
  ULONG length = kFirstQueryLength;
  for (;;) {
    buffer.resize(length);
    ioStatus = IO_STATUS_BLOCK{};
    status = os::NtQueryInformationFile(file, &ioStatus, buffer.data(), length,
                                        FileStreamInformation);
    // A listing that would need more than 32 bits of length fails with the
    // overflow status rather than wrap around.
    if (status != STATUS_BUFFER_OVERFLOW || !CanGrow(length)) break;
    length *= 2;
  }
  if (status < 0) {
    return ReturnStatusFormatted(caller, __LINE__, PELORIN_FILE, status,
                                 "NtQueryInfo for FileStreamInformation failed");
  }
  std::vector<StreamInfo> found = ParseStreamChain(buffer, ioStatus.Information);
  streams.insert(streams.end(), std::make_move_iterator(found.begin()),
                 std::make_move_iterator(found.end()));
  return S_OK;
}

}  // namespace pelorin
