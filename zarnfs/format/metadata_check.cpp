/*
 * Turns the yes-or-no answers of the layout parsers into the HRESULT that belongs to each kind of
 * metadata. The checks share no state, and what a parser reads out is dropped; only the verdict
 * leaves.
 */
#include "zarnfs/format/metadata_check.h"

#include "zarnfs/format/errors.h"
#include "zarnfs/format/format.h"
#include "zarnfs/zarnfs.h"
#include "platform/layout/ea.h"
#include "platform/layout/linux_metadata.h"
#include "platform/layout/reparse.h"
#include "platform/layout/security_descriptor.h"

namespace zarnfs {

// The format and the parsers each define these limits, so changing one alone stops the build here.
static_assert(kMaxEaBuffer == layout::kMaximumEaChainLength);
static_assert(ZARNFS_MAX_LINUX_METADATA == layout::kMaximumLinuxMetadata);

HRESULT CheckSecurityDescriptor(const uint8_t* data, size_t size) {
  if (size > kMaxSecurityDescriptor) return kInvalidSecurityDescriptor;
  layout::DescriptorParts parts;
  if (!layout::ReadSelfRelativeDescriptor(layout::Bytes(data, size), &parts)) return kInvalidSecurityDescriptor;
  return S_OK;
}

HRESULT CheckEaBuffer(const uint8_t* data, size_t size) {
  // Zero bytes fail too, so a caller with no EAs must skip this check.
  if (size == 0 || size > kMaxEaBuffer) return kEaListInconsistent;
  if (!layout::CheckEaChain(layout::Bytes(data, size), layout::EaForm::kFullEaInformation)) {
    return kEaListInconsistent;
  }
  return S_OK;
}

HRESULT CheckReparseData(const uint8_t* data, size_t size) {
  if (size > layout::kMaximumReparseDataBufferSize) return kInvalidReparseData;
  layout::ReparseView view;
  if (!layout::ReadReparseBuffer(layout::Bytes(data, size), &view)) return kInvalidReparseData;
  return S_OK;
}

}  // namespace zarnfs

namespace zarnfs {

// Adds no size limit of its own; the parser's answer alone decides.
HRESULT CheckLinuxMetadata(const uint8_t* data, size_t size) {
  return layout::CheckLinuxMetadata(layout::Bytes(data, size)) ? S_OK : kFileCorrupt;
}

}  // namespace zarnfs
