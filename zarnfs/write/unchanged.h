// Whether a build's result holds exactly what its base holds: the same
// names in every directory, and behind them the same records (attributes,
// times, descriptor, reparse and EA bytes, Linux metadata, data and named
// streams by the hashes of their chunks, link counts). Such a build has
// nothing to commit, so repeating one over an unchanged tree adds no base
// link and no data file.
//
// The walk goes only where the build went: a directory of the base whose
// names the build never looked up is the base's as it is, so an extension
// that touches one file costs the path to it, and the walk stops at the
// first difference.
#pragma once

#include "zarnfs/read/image_content.h"
#include "zarnfs/write/base_image.h"
#include "zarnfs/write/data_side.h"
#include "zarnfs/write/tree.h"

namespace zarnfs {

// `inPlace`: the base being extended in place, or null when `tree` holds
// the whole base (taken in whole by TakeWholeBase). `*same` is true only
// when nothing at all differs.
HRESULT HoldsOnlyBase(const Tree& tree, const DataSide& data, const ImageReader::Impl& base,
                      const BaseImage* inPlace, bool* same);

// Whether `record`, a record this build made, holds what base record
// `baseRecord` holds, its names and link count aside.
HRESULT SameAsBaseRecord(const Tree& tree, const DataSide& data, const ImageReader::Impl& base, uint32_t record,
                         uint32_t baseRecord, bool* same);

}  // namespace zarnfs
