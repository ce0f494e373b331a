// A file's unnamed data written from an image. An entry with the sparse
// attribute gets its holes back: every run of zeros that fills a whole hole
// unit, aligned in the file, is left unwritten, and the file is cut to its
// size at the end, so that a trailing run of zeros is a hole too.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "zarnfs/reader.h"

namespace zarnfs::extract {

// The size and alignment of the zeros a sparse file leaves as a hole: the
// block size of the common Linux file systems, below which a hole saves
// nothing.
inline constexpr size_t kHoleUnit = 4096;

// Writes `length` bytes of `data` at `offset` of the file `fd`, leaving out
// (when `sparse`) each aligned hole unit of zeros. A unit that the buffer
// holds only part of is written, zeros or not.
HRESULT WriteUnits(int fd, const uint8_t* data, uint64_t offset, size_t length, bool sparse);

// Copies the unnamed data of the entry `info` into `fd` (an empty file), read
// through `*buffer` (whose size is the most read at once), adding what it
// writes to `*bytes`. Between two reads it asks `stopping` and gives up with
// ERROR_CANCELLED once that says so. Holes as WriteUnits leaves them, for an
// entry with the sparse attribute. An entry whose data ends before its size
// is ERROR_FILE_CORRUPT.
HRESULT CopyData(const ImageReader& reader, const EntryInfo& info, int fd, std::vector<uint8_t>* buffer,
                 const std::function<bool()>& stopping, std::atomic<uint64_t>* bytes);

}  // namespace zarnfs::extract
