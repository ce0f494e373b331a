// GetAlternateDataStreams: one native query for the stream information of an
// entry, repeated with a doubled buffer while it answers "buffer overflow".
#include "capture/alternate_streams.h"

#include <cstddef>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>

#include "platform/seam.h"
#include "result/report.h"

namespace pelorin {
namespace {

constexpr ULONG kFirstQueryLength = 256;
constexpr size_t kNameOffset = offsetof(FILE_STREAM_INFORMATION, StreamName);
constexpr WideStringView kUnnamedDataStream = WIDE("::$DATA");

bool CanGrow(ULONG length) { return length <= std::numeric_limits<ULONG>::max() / 2; }

template <class T>
T ReadField(const uint8_t* entry, size_t offset) {
  T value;
  std::memcpy(&value, entry + offset, sizeof(value));
  return value;
}

// Walks the first `delivered` bytes of a FILE_STREAM_INFORMATION chain. An
// entry that reaches past those bytes breaks the platform's contract: the
// process ends at once rather than read memory the query did not write.
std::vector<StreamInfo> ParseStreamChain(const std::vector<uint8_t>& buffer, size_t delivered) {
  std::vector<StreamInfo> streams;
  if (delivered > buffer.size()) std::terminate();
  size_t offset = 0;
  size_t remaining = delivered;
  while (remaining > 0) {
    const uint8_t* entry = buffer.data() + offset;
    if (remaining < kNameOffset) std::terminate();
    const auto next = ReadField<ULONG>(entry, offsetof(FILE_STREAM_INFORMATION, NextEntryOffset));
    const auto nameBytes =
        ReadField<ULONG>(entry, offsetof(FILE_STREAM_INFORMATION, StreamNameLength));
    const auto size = ReadField<LONGLONG>(entry, offsetof(FILE_STREAM_INFORMATION, StreamSize));
    if (nameBytes > remaining - kNameOffset) std::terminate();

    WideString name(nameBytes / sizeof(WCHAR), WCHAR{});
    std::memcpy(name.data(), entry + kNameOffset, name.size() * sizeof(WCHAR));
    if (name != kUnnamedDataStream) streams.push_back(StreamInfo{std::move(name), size});

    if (next == 0) break;
    if (next > remaining) std::terminate();
    remaining -= next;
    offset += next;
  }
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
