#include "zarnfs/extract/sparse_writer.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/errno_codes.h"
#include "zarnfs/format/errors.h"

namespace zarnfs::extract {
namespace {

// The length of the unit at buffer position `at`: to the next multiple of
// kHoleUnit in the file, or to the end of the buffer.
size_t UnitAt(uint64_t offset, size_t at, size_t length) {
  const size_t toBoundary = kHoleUnit - static_cast<size_t>((offset + at) % kHoleUnit);
  return std::min(toBoundary, length - at);
}

bool IsZeroUnit(const uint8_t* data, uint64_t offset, size_t at, size_t length) {
  const size_t size = UnitAt(offset, at, length);
  if (size != kHoleUnit) return false;  // only whole units are left as holes
  const uint8_t* p = data + at;
  return std::all_of(p, p + size, [](uint8_t b) { return b == 0; });
}

HRESULT WriteAll(int fd, const uint8_t* data, size_t length, uint64_t offset) {
  while (length > 0) {
    const ssize_t wrote = ::pwrite(fd, data, length, static_cast<off_t>(offset));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return codes::HresultFromErrno(errno);
    }
    data += wrote;
    length -= static_cast<size_t>(wrote);
    offset += static_cast<uint64_t>(wrote);
  }
  return S_OK;
}

}  // namespace

HRESULT WriteUnits(int fd, const uint8_t* data, uint64_t offset, size_t length, bool sparse) {
  size_t at = 0;
  while (at < length) {
    size_t end = length;
    if (sparse) {
      // The run up to the next aligned unit of zeros, or past it.
      while (at < length && IsZeroUnit(data, offset, at, length)) at += UnitAt(offset, at, length);
      end = at;
      while (end < length && !IsZeroUnit(data, offset, end, length)) end += UnitAt(offset, end, length);
    }
    HRESULT hr = WriteAll(fd, data + at, end - at, offset + at);
    if (FAILED(hr)) return hr;
    at = end;
  }
  return S_OK;
}

HRESULT CopyData(const ImageReader& reader, const EntryInfo& info, int fd, std::vector<uint8_t>* buffer,
                 const std::function<bool()>& stopping, std::atomic<uint64_t>* bytes) {
  const bool sparse = (info.attributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0;
  for (uint64_t offset = 0; offset < info.size;) {
    if (stopping()) return kCancelled;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer->size(), info.size - offset));
    size_t got = 0;
    HRESULT hr = reader.ReadData(info.recordId, offset, buffer->data(), want, &got);
    if (FAILED(hr)) return hr;
    if (got == 0) return kFileCorrupt;  // shorter than its size
    if (FAILED(hr = WriteUnits(fd, buffer->data(), offset, got, sparse))) return hr;
    offset += got;
    *bytes += got;
  }
  if (sparse && ::ftruncate(fd, static_cast<off_t>(info.size)) != 0) return codes::HresultFromErrno(errno);
  return S_OK;
}

}  // namespace zarnfs::extract
