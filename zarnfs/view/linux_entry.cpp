// The exported form of the entry view (zarnfs/linux_entry.h).
#include "zarnfs/linux_entry.h"

#include "zarnfs/view/entry_view.h"

namespace zarnfs {

// The entry is reset before anything can fail, so after an error the caller holds a default entry,
// not values from an earlier use.
HRESULT DescribeLinuxEntry(const ImageReader& reader, uint32_t recordId, LinuxEntry* entry) {
  *entry = LinuxEntry{};
  EntryInfo info;
  HRESULT hr = reader.GetEntry(recordId, &info);
  if (hr < 0) return hr;
  LinuxView view;
  if ((hr = ViewEntry(reader, info, &view)) < 0) return hr;
  entry->mode = view.mode;
  // uid and gid keep their defaults when the view has no owner; hasOwner tells that apart from a
  // real owner.
  entry->hasOwner = view.owner.has_value();
  if (view.owner) {
    entry->uid = view.owner->uid;
    entry->gid = view.owner->gid;
  }
  entry->major = view.major;
  entry->minor = view.minor;
  entry->isLink = view.linkTarget.has_value();
  if (view.linkTarget) entry->linkTarget = *view.linkTarget;
  entry->size = view.size;
  entry->linkCount = view.linkCount;
  entry->mtimeSeconds = view.mtime.tv_sec;
  entry->mtimeNanoseconds = static_cast<uint32_t>(view.mtime.tv_nsec);
  return 0;
}

}  // namespace zarnfs
