// The one place an image's chunk bytes come from, metadata blocks and data
// alike: a chunk is read whole from its data file and its content hash
// checked before any of its bytes is used; a chunk checked before is read in
// place. So what a chunk holds, and how it is stored, is known here only.
//
// Every const member may be called from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "zarnfs/data/data_file.h"
#include "zarnfs/format/errors.h"
#include "zarnfs/format/format.h"

namespace zarnfs {

class ChunkFetch {
 public:
  // The image's data files by data file table index, null for one not
  // opened. Set once, at open, before any chunk is fetched.
  void SetDataFiles(std::vector<std::unique_ptr<DataFileReader>> dataFiles) { dataFiles_ = std::move(dataFiles); }
  const DataFileReader* DataFile(size_t index) const {
    return index < dataFiles_.size() ? dataFiles_[index].get() : nullptr;
  }
  // Whether `chunk` lies in the chunk area of its data file, which is open.
  bool Holds(const ChunkRef& chunk) const;

  // Reads `chunk` whole into `whole` (chunk.length bytes) and checks it
  // against its content hash. kFileCorrupt when its data file is not open,
  // it cannot be read or its bytes do not match; `*fault`, when given, then
  // says which, in the words of the damage log.
  HRESULT Fetch(const ChunkRef& chunk, uint8_t* whole, const char** fault = nullptr) const;
  // `n` bytes at `at` of a chunk that Fetch has found whole (its data file
  // open, `at + n` inside it).
  HRESULT ReadChecked(const ChunkRef& chunk, uint64_t at, uint8_t* out, size_t n) const;

 private:
  std::vector<std::unique_ptr<DataFileReader>> dataFiles_;
};

}  // namespace zarnfs
