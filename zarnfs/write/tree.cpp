#include "zarnfs/write/tree.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "zarnfs/format/errors.h"

namespace zarnfs {
namespace {

// Of a directory and a name as it compares (upper-cased): FNV-1a, folded to 32 bits.
uint32_t HashChild(uint32_t parent, WideStringView name) {
  uint64_t h = 0xCBF29CE484222325ull;
  auto mix = [&h](uint32_t value) {
    h ^= value;
    h *= 0x100000001B3ull;
  };
  mix(parent);
  for (WCHAR unit : name) mix(static_cast<uint16_t>(UpcaseUnit(unit)));
  return static_cast<uint32_t>(h ^ (h >> 32));
}

// Up to three quarters full: each slot has a byte of its entry's hash beside
// it, so a probe run reads entries only where that byte matches.
bool ChildTableHolds(size_t entries, size_t slots) { return entries * 4 <= slots * 3; }
uint8_t ChildTag(uint32_t hash) { return static_cast<uint8_t>(hash >> 24); }

bool MadeHere(const TreeRecord& record) {
  return record.Has(TreeRecord::kCreatedHere) || record.Has(TreeRecord::kImpliedHere);
}

// A name found by FindChild that this build made already: a second entry of
// that name when the names differ in case, else a name taken twice.
bool TakenHere(const TreeRecord& existing, WideStringView found, WideStringView name) {
  return MadeHere(existing) && found == name;
}

}  // namespace

uint32_t Tree::NewRecord(bool isDirectory) {
  records_.emplace_back();
  records_.back().attributes = isDirectory ? kDirectoryAttribute : 0;
  return static_cast<uint32_t>(records_.size() - 1);
}

TreeRecordExtra& Tree::ExtraOf(TreeRecord* record) {
  if (record->Extra() == TreeRecord::kNoExtra) {
    if (extras_.size() >= TreeRecord::kNoExtra) throw std::length_error("record extras");
    extras_.emplace_back();
    record->SetExtra(static_cast<uint32_t>(extras_.size() - 1));
  }
  return extras_[record->Extra()];
}

const TreeRecordExtra& Tree::ExtraOf(const TreeRecord& record) const {
  static const TreeRecordExtra kNoExtra;
  return record.Extra() == TreeRecord::kNoExtra ? kNoExtra : extras_[record.Extra()];
}

const StreamSet* Tree::StreamSetOf(const TreeRecord& record) const {
  const uint32_t streams = ExtraOf(record).streams;
  return streams == kNone ? nullptr : &streamSets_[streams];
}

StreamSet& Tree::StreamsOf(uint32_t record) {
  TreeRecordExtra& extra = ExtraOf(&records_[record]);
  if (extra.streams == kNone) {
    streamSets_.emplace_back();
    extra.streams = static_cast<uint32_t>(streamSets_.size() - 1);
  }
  return streamSets_[extra.streams];
}

// The room is made first: when it cannot be had, the record keeps its old blobs.
void Tree::SetBlobs(TreeRecord* record, const uint8_t* reparse, uint32_t reparseSize, const uint8_t* ea,
                    uint32_t eaSize) {
  if (reparseSize == 0 && eaSize == 0) {
    if (record->Extra() != TreeRecord::kNoExtra) extras_[record->Extra()].reparseSize = extras_[record->Extra()].eaSize = 0;
    return;
  }
  const size_t needed = metadata_.size() + reparseSize + eaSize;
  if (needed > metadata_.capacity()) metadata_.reserve(std::max(needed, metadata_.capacity() * 2));
  TreeRecordExtra& extra = ExtraOf(record);
  extra.metadataOffset = metadata_.size();
  extra.reparseSize = reparseSize;
  extra.eaSize = eaSize;
  if (reparseSize != 0) metadata_.insert(metadata_.end(), reparse, reparse + reparseSize);
  if (eaSize != 0) metadata_.insert(metadata_.end(), ea, ea + eaSize);
}

uint32_t Tree::AddSecurity(const uint8_t* data, size_t size) {
  if (lastSecurity_ != kNone && security_[lastSecurity_].size() == size &&
      std::memcmp(security_[lastSecurity_].data(), data, size) == 0) {
    return lastSecurity_;
  }
  lastSecurity_ = FindOrAddSecurity(data, size);
  return lastSecurity_;
}

uint32_t Tree::FindOrAddSecurity(const uint8_t* data, size_t size) {
  const Hash128 hash = HashContent(data, size);
  std::vector<uint32_t>& candidates = securityByHash_[hash];
  for (uint32_t index : candidates) {
    const std::vector<uint8_t>& sd = security_[index];
    if (sd.size() == size && std::memcmp(sd.data(), data, size) == 0) return index;
  }
  security_.emplace_back(data, data + size);
  candidates.push_back(static_cast<uint32_t>(security_.size() - 1));
  return static_cast<uint32_t>(security_.size() - 1);
}

void Tree::AddBaseSecurity(std::vector<uint8_t> bytes) {
  const Hash128 hash = HashContent(bytes.data(), bytes.size());
  securityByHash_[hash].push_back(static_cast<uint32_t>(security_.size()));
  security_.push_back(std::move(bytes));
}

uint32_t Tree::AddLinux(const uint8_t* data, size_t size) {
  if (lastLinux_ != kNone && linux_[lastLinux_].size() == size &&
      std::memcmp(linux_[lastLinux_].data(), data, size) == 0) {
    return lastLinux_;
  }
  std::vector<uint32_t>& candidates = linuxByHash_[HashContent(data, size)];
  for (uint32_t index : candidates) {
    if (linux_[index].size() == size && std::memcmp(linux_[index].data(), data, size) == 0) {
      lastLinux_ = index;
      return index;
    }
  }
  if (linux_.size() >= kNone) throw std::length_error("Linux metadata");
  linux_.emplace_back(data, data + size);
  lastLinux_ = static_cast<uint32_t>(linux_.size() - 1);
  candidates.push_back(lastLinux_);
  return lastLinux_;
}

// The name `name` finds in `parent` (see zarnfs/format/names.h): the exact one, else the
// only one equal to it without regard to case. All names that fold alike
// share one hash, so one probe run holds them all.
uint32_t Tree::FindChild(uint32_t parent, WideStringView name) const {
  if (childTable_.empty()) return kNone;
  const uint32_t hash = HashChild(parent, name);
  const uint8_t tag = ChildTag(hash);
  const size_t mask = childTable_.size() - 1;
  uint32_t match = kNone;
  uint32_t matches = 0;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint32_t at = childTable_[i];
    if (at == kNone) return matches == 1 ? match : kNone;
    if (childTags_[i] != tag) continue;
    const TreeEntry& entry = entries_[at];
    if (entry.parent != parent || entry.nameLength != name.size() || CompareNames(NameOf(entry), name) != 0) {
      continue;
    }
    if (NameOf(entry) == name) return at;
    match = at;
    ++matches;
  }
}

void Tree::PlaceChild(uint32_t hash, uint32_t entry) {
  const size_t mask = childTable_.size() - 1;
  size_t i = hash & mask;
  while (childTable_[i] != kNone) i = (i + 1) & mask;
  childTable_[i] = entry;
  childTags_[i] = ChildTag(hash);
}

// Sized for the entries there are and one more; the hashes are made again
// from the names (an entry does not keep its own).
void Tree::GrowChildTable() {
  size_t size = 1024;
  while (!ChildTableHolds(entries_.size() + 1, size)) size *= 2;
  ReleaseChildTable();
  childTable_.assign(size, kNone);
  childTags_.assign(size, 0);
  for (size_t at = 0; at < entries_.size(); ++at) {
    const TreeEntry& entry = entries_[at];
    PlaceChild(HashChild(entry.parent, NameOf(entry)), static_cast<uint32_t>(at));
  }
}

void Tree::ReleaseChildTable() {
  std::vector<uint32_t>().swap(childTable_);
  std::vector<uint8_t>().swap(childTags_);
}

void Tree::Rename(uint32_t entry, WideStringView name) {
  TreeEntry& e = entries_[entry];
  if (NameOf(e) == name) return;
  ChildrenChanged(e.parent);
  const size_t at = names_.size();
  names_.insert(names_.end(), name.begin(), name.end());
  e.nameOffset = static_cast<uint32_t>(at);
}

uint32_t Tree::LinkChild(uint32_t parent, WideStringView name, uint32_t record) {
  if (!ChildTableHolds(entries_.size() + 1, childTable_.size())) GrowChildTable();
  TreeEntry entry;
  entry.nameOffset = static_cast<uint32_t>(names_.size());
  entry.nameLength = static_cast<uint32_t>(name.size());
  entry.parent = parent;
  entry.record = record;
  entry.nextSibling = records_[parent].contents;
  names_.insert(names_.end(), name.begin(), name.end());
  entries_.push_back(entry);
  const uint32_t at = static_cast<uint32_t>(entries_.size() - 1);
  records_[parent].contents = at;
  PlaceChild(HashChild(parent, name), at);
  return at;
}

uint32_t Tree::AddChild(uint32_t parent, WideStringView name, uint32_t record) {
  const uint32_t at = LinkChild(parent, name, record);
  if (base_ != nullptr) {
    base_->ChildrenChanged(parent);
    base_->NameAdded(record);
  }
  return at;
}

void Tree::ListEntries(uint32_t directory, std::vector<uint32_t>* entries) const {
  entries->clear();
  for (uint32_t e = records_[directory].contents; e != kNone; e = entries_[e].nextSibling) entries->push_back(e);
}

void Tree::RelinkEntries(uint32_t directory, const std::vector<uint32_t>& entries) {
  uint32_t next = kNone;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    entries_[*it].nextSibling = next;
    next = *it;
  }
  records_[directory].contents = next;
}

HRESULT Tree::LookupChild(uint32_t parent, WideStringView name, uint32_t* entry) {
  if (base_ != nullptr) {
    const HRESULT hr = base_->LoadChildren(parent);
    if (FAILED(hr)) return hr;
  }
  *entry = FindChild(parent, name);
  return S_OK;
}

// Each name that exists on the way must be a directory. The remembered path
// is followed as far as it matches, so a path below the last directory costs
// only its new names.
HRESULT Tree::Resolve(const std::vector<WideStringView>& names, size_t count, uint32_t* record, size_t* resolved) {
  uint32_t at = 0;
  size_t i = 0;
  size_t start = 0;
  for (; i < count && i < cachedLevels_.size(); ++i) {
    const CachedLevel& level = cachedLevels_[i];
    if (level.end - start != names[i].size() ||
        WideStringView(cachedNames_.data() + start, level.end - start) != names[i]) {
      break;
    }
    at = level.record;
    start = level.end;
  }
  cachedLevels_.resize(i);
  cachedNames_.resize(start);
  for (; i < count; ++i) {
    uint32_t entry = kNone;
    const HRESULT hr = LookupChild(at, names[i], &entry);
    if (FAILED(hr)) return hr;
    if (entry == kNone) break;
    const uint32_t child = entries_[entry].record;
    if (!records_[child].IsDirectory()) return kDirectoryInvalid;
    at = child;
    RememberDirectory(i, NameOf(entries_[entry]), at);
  }
  *record = at;
  *resolved = i;
  return S_OK;
}

// Extends the remembered path, which leads to depth `depth`, by one directory
// under the entry's own name: only a path that names it exactly follows it,
// which is what FindChild would find first.
void Tree::RememberDirectory(size_t depth, WideStringView name, uint32_t record) {
  if (cachedLevels_.size() != depth) return;
  cachedNames_.insert(cachedNames_.end(), name.begin(), name.end());
  cachedLevels_.push_back(CachedLevel{record, cachedNames_.size()});
}

// Creates the missing parents from `from` on as plain directories below
// `*record`; Resolve has said they can be.
void Tree::MakeParents(const std::vector<WideStringView>& names, size_t from, size_t count, uint32_t* record) {
  uint32_t at = *record;
  for (size_t i = from; i < count; ++i) {
    const uint32_t directory = NewRecord(true);
    records_[directory].Set(TreeRecord::kImpliedHere);
    AddChild(at, names[i], directory);
    at = directory;
    RememberDirectory(i, names[i], at);
  }
  *record = at;
}

HRESULT Tree::FindEntry(const std::vector<WideStringView>& names, uint32_t* record) {
  if (names.empty()) {
    *record = 0;
    return S_OK;
  }
  uint32_t parent = 0;
  size_t resolved = 0;
  if (FAILED(Resolve(names, names.size() - 1, &parent, &resolved)) || resolved != names.size() - 1) {
    return kFileNotFound;
  }
  uint32_t entry = kNone;
  if (FAILED(LookupChild(parent, names.back(), &entry)) || entry == kNone) return kFileNotFound;
  *record = entries_[entry].record;
  return S_OK;
}

// The record an entry of `names` is to be: the directory it names already
// when both are directories, else a new one.
HRESULT Tree::PlaceEntry(const std::vector<WideStringView>& names, bool isDirectory, uint32_t* record) {
  HRESULT hr;
  if (names.empty()) {
    if (!isDirectory) return kInvalidParameter;
    if (records_[0].Has(TreeRecord::kCreatedHere)) return kFileExists;
    if (StreamSetOf(records_[0]) != nullptr) streamSets_[ExtraOf(records_[0]).streams].clear();
    if (base_ != nullptr) base_->StreamsReplaced(0);
    *record = 0;
    return S_OK;
  }
  const size_t depth = names.size() - 1;
  uint32_t parent = 0;
  size_t resolved = 0;
  if (FAILED(hr = Resolve(names, depth, &parent, &resolved))) return hr;
  uint32_t entry = kNone;
  if (resolved == depth) {
    if (FAILED(hr = LookupChild(parent, names.back(), &entry))) return hr;
    if (entry != kNone) {
      const TreeRecord& existing = records_[entries_[entry].record];
      const bool sameName = NameOf(entries_[entry]) == names.back();
      // A parent this build implied may still get its own record, but
      // only as a directory: a file would drop entries made here.
      if (sameName &&
          (existing.Has(TreeRecord::kCreatedHere) || (existing.Has(TreeRecord::kImpliedHere) && !isDirectory))) {
        return kFileExists;
      }
      // An entry of this build that differs only in case stays: the new
      // name is an entry of its own. One of the base is replaced.
      if (!sameName && MadeHere(existing)) entry = kNone;
    }
  } else {
    MakeParents(names, resolved, depth, &parent);
  }
  uint32_t target = 0;
  if (entry == kNone) {
    target = NewRecord(isDirectory);
    AddChild(parent, names.back(), target);
  } else {
    Rename(entry, names.back());
    target = entries_[entry].record;
    if (isDirectory && records_[target].IsDirectory()) {
      // A directory over a directory keeps the base's children.
      if (StreamSetOf(records_[target]) != nullptr) streamSets_[ExtraOf(records_[target]).streams].clear();
      if (base_ != nullptr) base_->StreamsReplaced(target);
    } else {
      // Resolve has cut the remembered path to the parent, so it cannot
      // lead through the entry replaced here.
      if (base_ != nullptr && FAILED(hr = base_->Replaced(target))) return hr;
      target = NewRecord(isDirectory);
      entries_[entry].record = target;
      ChildrenChanged(parent);
    }
  }
  if (isDirectory) RememberDirectory(depth, names.back(), target);
  *record = target;
  return S_OK;
}

HRESULT Tree::CreateEntry(const std::vector<WideStringView>& names, const ZarnFileMetadata& metadata,
                          uint32_t* record) {
  uint32_t target = 0;
  const HRESULT hr = PlaceEntry(names, (metadata.Attributes & kDirectoryAttribute) != 0, &target);
  if (FAILED(hr)) return hr;
  TreeRecord& r = records_[target];
  r.Set(TreeRecord::kCreatedHere);
  r.attributes = metadata.Attributes;
  r.SetTime(0, metadata.CreationTime);
  r.SetTime(1, metadata.LastWriteTime);
  r.SetTime(2, metadata.ChangeTime);
  r.SetTime(3, metadata.LastAccessTime);
  r.security = metadata.SecurityDescriptorSize == 0
                   ? kNone
                   : AddSecurity(static_cast<const uint8_t*>(metadata.SecurityDescriptor),
                                 metadata.SecurityDescriptorSize);
  // Whatever the entry replaced had of Linux metadata is not this one's.
  r.linuxMetadata = kNone;
  SetBlobs(&r, static_cast<const uint8_t*>(metadata.ReparseData), metadata.ReparseDataSize,
           static_cast<const uint8_t*>(metadata.EaBuffer), metadata.EaBufferSize);
  *record = target;
  return S_OK;
}

HRESULT Tree::CreateStream(uint32_t record, WideStringView name, NamedStream** stream) {
  if (base_ != nullptr) {
    const HRESULT hr = base_->LoadStreams(record);
    if (FAILED(hr)) return hr;
  }
  StreamSet& streams = StreamsOf(record);
  auto it = FindName(streams.begin(), streams.end(), name,
                     [](const auto& item) -> const WideString& { return item.first; });
  if (it != streams.end() && it->second.createdHere) {
    if (it->first == name) return kFileExists;
    it = streams.end();  // differs only in case: a stream of its own
  }
  // One of the base is replaced, under the new name.
  if (it != streams.end()) streams.erase(it);
  NamedStream& named = streams[WideString(name)];
  named.name = WideString(name);
  named.createdHere = true;
  named.inBase = false;
  named.stream = kNone;
  *stream = &named;
  return S_OK;
}

HRESULT Tree::CreateLink(const std::vector<WideStringView>& link, const std::vector<WideStringView>& existing) {
  if (existing.empty() || link.empty()) return kAccessDenied;
  uint32_t record = 0;
  if (FAILED(FindEntry(existing, &record))) return kFileNotFound;
  if (records_[record].IsDirectory()) return kAccessDenied;
  const size_t depth = link.size() - 1;
  uint32_t parent = 0;
  size_t resolved = 0;
  HRESULT hr = Resolve(link, depth, &parent, &resolved);
  if (FAILED(hr)) return hr;
  if (resolved == depth) {
    // A name only the base holds is replaced, as CreateEntry replaces it.
    uint32_t found = kNone;
    if (FAILED(hr = LookupChild(parent, link.back(), &found))) return hr;
    if (found != kNone) {
      const TreeRecord& other = records_[entries_[found].record];
      if (TakenHere(other, NameOf(entries_[found]), link.back())) return kFileExists;
      if (!MadeHere(other)) {
        if (base_ != nullptr && FAILED(hr = base_->Replaced(entries_[found].record))) return hr;
        Rename(found, link.back());
        entries_[found].record = record;
        ChildrenChanged(parent);
        if (base_ != nullptr) base_->NameAdded(record);
        return S_OK;
      }
    }
  }
  MakeParents(link, resolved, depth, &parent);
  AddChild(parent, link.back(), record);
  return S_OK;
}

HRESULT Tree::SetLinuxMetadata(uint32_t record, const uint8_t* data, uint32_t size) {
  // A base's record keeps what it has.
  if (!records_[record].Has(TreeRecord::kCreatedHere)) return kInvalidState;
  records_[record].linuxMetadata = size == 0 ? kNone : AddLinux(data, size);
  return S_OK;
}

}  // namespace zarnfs
