// A directory written by `pelorin extract` checked against the image it came
// from, entry by entry: kind, mode, last write time, a file's bytes, a link's
// target, the names of each directory; and the temporaries extract makes its
// entries under.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "zarnfs/reader.h"

namespace pelorin_test {

struct TreeCheck {
  uint64_t entries = 0;  // checked
  uint64_t missing = 0;  // not there (only a partial tree may miss some)
};

// Every entry of the image below the record `id` against `path`. With
// `partial`, an entry that is not there is counted and left, and a
// directory's metadata (set only once the extract is done) not checked: what
// is there must be whole.
TreeCheck CheckAgainstImage(const zarnfs::ImageReader& reader, uint32_t id, const std::filesystem::path& path,
                            bool partial);

// The names below `root` that look like temporaries of extract or of a build.
std::vector<std::string> TemporariesBelow(const std::filesystem::path& root);

}  // namespace pelorin_test
