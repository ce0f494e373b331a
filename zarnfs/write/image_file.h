// What a commit writes: the metadata, laid out by one of two paths, stored
// as blocks of the build's data file; then the image file, which lists the
// sections' blocks and the data files they and the data chunks are in.
#pragma once

#include <cstdint>
#include <vector>

#include "zarnfs/format/format.h"
#include "zarnfs/write/base_image.h"
#include "zarnfs/write/block_output.h"
#include "zarnfs/write/chunk_store.h"
#include "zarnfs/write/data_side.h"
#include "zarnfs/write/tree.h"

namespace zarnfs {

// What the image file lists: the sections' sizes and blocks, the data
// files the chunk section and kept blocks refer to (by number, in the order
// of the data file table), and the image's flags.
struct ImageFileParts {
  SectionBlocks sections[kSectionCount] = {};
  std::vector<PlannedBlock> blocks;
  std::vector<uint32_t> dataFiles;
  uint32_t flags = 0;
};

// A fresh image: every section laid out from the tree (fresh_layout.cpp).
// The tree's directories are relinked in the image's order.
HRESULT WriteFreshMetadata(Tree* tree, DataSide* data, const std::vector<WideString>& lineage,
                           ImageFileParts* parts);
// An image extended in place: the base's sections kept, what changed
// patched and the rest appended (extension.cpp).
HRESULT WriteExtendedMetadata(Tree* tree, DataSide* data, const BaseImage& base,
                              const std::vector<WideString>& lineage, ImageFileParts* parts);
// The image file `name` in `folder`, written under a temporary name, made
// durable and renamed over the name; the folder is synced after.
HRESULT WriteImageFile(const WideString& folder, const WideString& name, const ChunkStore& chunks,
                       const ImageFileParts& parts);

}  // namespace zarnfs
