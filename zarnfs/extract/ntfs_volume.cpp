// A directory of an ntfs-3g mount: every entry but a directory is a file,
// and each gets the Windows fields as the image holds them, through
// ntfs-3g's extended attributes (ntfs-3g sets the change time itself).
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/errno_codes.h"
#include "platform/layout/ntfs_xattrs.h"
#include "zarnfs/extract/destination.h"
#include "zarnfs/format/errors.h"

namespace zarnfs::extract {
namespace {

HRESULT SetAttribute(int fd, const NtfsAttribute& attribute) {
  if (::fsetxattr(fd, attribute.name.c_str(), attribute.value.data(), attribute.value.size(), 0) != 0) {
    return codes::HresultFromErrno(errno);
  }
  return S_OK;
}

class NtfsVolume final : public Destination {
 public:
  explicit NtfsVolume(const ImageReader& reader) : reader_(reader) {}

  ExtractTarget target() const override { return ExtractTarget::kNtfs3g; }
  bool ownersGiven() const override { return false; }

  HRESULT Plan(const EntryInfo& info, PlannedEntry* entry) override {
    entry->info = info;
    entry->kind = info.isDirectory ? PlannedEntry::Kind::kDirectory : PlannedEntry::Kind::kFile;
    entry->type = info.isDirectory ? S_IFDIR : S_IFREG;
    entry->mtime = layout::TimespecFromFiletime(info.lastWriteTime);
    return S_OK;
  }

  // Every entry is a file or a directory here.
  HRESULT MakeByName(int, const std::string&, const PlannedEntry&) override { return kInvalidState; }

  // The named streams, then the EAs, descriptor and reparse data, then the
  // attribute bits and last the four times (every write before changes them).
  HRESULT ApplyMetadata(const EntryPlace& place, const PlannedEntry& entry, WriteTotals* totals,
                        std::string*) const override {
    std::vector<NtfsAttribute> attributes;
    bool eaChainDamaged = false;
    HRESULT hr = CollectNtfsAttributes(reader_, entry.info.recordId, nullptr, &attributes, &eaChainDamaged);
    if (FAILED(hr)) return hr;
    if (eaChainDamaged) return kEaListInconsistent;
    static const char* const kOrder[] = {layout::kNtfsEa, layout::kNtfsAcl, layout::kNtfsReparseData,
                                         layout::kNtfsAttrib, layout::kNtfsTimes};
    for (NtfsAttribute& attribute : attributes) {
      if (!attribute.isStream) continue;
      if (FAILED(hr = ReadStream(entry.info.recordId, &attribute, totals))) return hr;
      if (FAILED(hr = SetAttribute(place.fd, attribute))) return hr;
    }
    for (const char* name : kOrder) {
      for (const NtfsAttribute& attribute : attributes) {
        if (attribute.isStream || attribute.name != name) continue;
        if (FAILED(hr = SetAttribute(place.fd, attribute))) return hr;
      }
    }
    return S_OK;
  }

 private:
  HRESULT ReadStream(uint32_t recordId, NtfsAttribute* attribute, WriteTotals* totals) const {
    attribute->value.resize(static_cast<size_t>(attribute->streamSize));
    size_t done = 0;
    while (done < attribute->value.size()) {
      size_t got = 0;
      HRESULT hr = reader_.ReadStream(recordId, attribute->streamName, done, attribute->value.data() + done,
                                      attribute->value.size() - done, &got);
      if (FAILED(hr)) return hr;
      if (got == 0) return kFileCorrupt;
      done += got;
    }
    totals->bytes += done;
    return S_OK;
  }

  const ImageReader& reader_;
};

}  // namespace

std::unique_ptr<Destination> MakeNtfsVolume(const ImageReader& reader) {
  return std::make_unique<NtfsVolume>(reader);
}

}  // namespace zarnfs::extract
