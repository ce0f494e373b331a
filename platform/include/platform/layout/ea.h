// Extended-attribute chains, in their two forms:
// - FILE_FULL_EA_INFORMATION, as NtQueryEaFile delivers and the image keeps
//   them: each entry's next offset is its 4-aligned distance to the next
//   entry, 0 on the last;
// - ntfs-3g's records (system.ntfs_ea): the same entries, each padded to 4
//   bytes, where the last record's offset is its padded length, not 0.
// An entry is u32 next offset, u8 flags, u8 name length, u16 value length,
// then the name, a NUL and the value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/layout/bytes.h"

namespace layout {

struct EaHeader {
  uint32_t NextEntryOffset;
  uint8_t Flags;
  uint8_t EaNameLength;  // bytes, without the NUL
  uint16_t EaValueLength;
};
static_assert(offsetof(EaHeader, NextEntryOffset) == 0);
static_assert(offsetof(EaHeader, Flags) == 4);
static_assert(offsetof(EaHeader, EaNameLength) == 5);
static_assert(offsetof(EaHeader, EaValueLength) == 6);
static_assert(sizeof(EaHeader) == 8);  // the name starts here

inline constexpr size_t kEaAlignment = 4;
inline constexpr size_t kMaximumEaNameLength = 255;
inline constexpr size_t kMaximumEaValueLength = 65535;
// The most a whole chain may take, as an image keeps it.
inline constexpr size_t kMaximumEaChainLength = 64u << 10;

enum class EaForm {
  kFullEaInformation,  // last offset 0
  kNtfsRecords,        // last offset its padded length
};

// Header, name, NUL and value: an entry's length before padding.
constexpr size_t EaEntrySize(size_t nameLength, size_t valueLength) {
  return sizeof(EaHeader) + nameLength + 1 + valueLength;
}

// One entry of a chain, pointing into the chain's bytes.
struct EaView {
  uint8_t flags = 0;
  std::string_view name;
  Bytes value;
};

// Walks a chain of either form, checking each entry before it gives it out:
// the header, a name of at least one byte, its NUL and the value lie inside
// the chain; a next offset is 4-aligned, past the entry, and (but for
// ntfs-3g's last record) inside the chain. An empty chain has no entries.
class EaIterator {
 public:
  EaIterator(Bytes chain, EaForm form) : chain_(chain), form_(form), done_(chain.empty()) {}

  // The next entry: false at the end of the chain or at a damaged entry,
  // which failed() then tells apart.
  bool Next(EaView* entry) {
    if (done_) return false;
    done_ = true;
    EaHeader header;
    if (!Load(chain_, offset_, &header)) return Fail();
    const size_t size = EaEntrySize(header.EaNameLength, header.EaValueLength);
    const size_t nameAt = offset_ + sizeof(EaHeader);
    if (header.EaNameLength == 0 || !Fits(chain_.size(), offset_, size) ||
        chain_[nameAt + header.EaNameLength] != 0) {
      return Fail();
    }
    entry->flags = header.Flags;
    entry->name = std::string_view(reinterpret_cast<const char*>(chain_.data() + nameAt), header.EaNameLength);
    entry->value = chain_.subspan(nameAt + header.EaNameLength + 1, header.EaValueLength);
    const size_t next = header.NextEntryOffset;
    const size_t remaining = chain_.size() - offset_;
    if (next == 0) return true;
    if (next < size) return Fail();
    if (form_ == EaForm::kNtfsRecords && next >= remaining) return true;
    if (next % kEaAlignment != 0 || next >= remaining) return Fail();
    offset_ += next;
    done_ = false;
    return true;
  }

  bool failed() const { return failed_; }

 private:
  bool Fail() {
    failed_ = true;
    return false;
  }

  Bytes chain_;
  EaForm form_;
  size_t offset_ = 0;
  bool done_;
  bool failed_ = false;
};

// Whether `chain` is a well-formed chain of `form` (an empty one is).
inline bool CheckEaChain(Bytes chain, EaForm form) {
  EaIterator it(chain, form);
  EaView entry;
  while (it.Next(&entry)) {
  }
  return !it.failed();
}

// Writes FILE_FULL_EA_INFORMATION entries one after another into a caller's
// buffer, padding between them with zeros and linking each to the next; the
// last entry written has offset 0 and no padding after it.
class EaChainWriter {
 public:
  explicit EaChainWriter(MutableBytes out) : chain_(out, kEaAlignment) {}

  // Appends one entry: false, and nothing written, when it does not fit or
  // its name or value is too long for an entry.
  bool Append(uint8_t flags, std::string_view name, Bytes value) {
    if (name.size() > kMaximumEaNameLength || value.size() > kMaximumEaValueLength) return false;
    const size_t size = EaEntrySize(name.size(), value.size());
    size_t start = 0;
    if (!chain_.Reserve(size, &start)) return false;
    const EaHeader header{0, flags, static_cast<uint8_t>(name.size()), static_cast<uint16_t>(value.size())};
    Store(chain_.out(), start, header);
    uint8_t* at = chain_.out().data() + start + sizeof(EaHeader);
    std::memcpy(at, name.data(), name.size());
    at[name.size()] = 0;
    if (!value.empty()) std::memcpy(at + name.size() + 1, value.data(), value.size());
    chain_.Commit(start, size);
    return true;
  }

  size_t size() const { return chain_.size(); }    // bytes written
  size_t count() const { return chain_.count(); }  // entries written

 private:
  RecordChainWriter chain_;
};

// An entry to build a chain from.
struct Ea {
  uint8_t flags = 0;
  std::string name;
  std::vector<uint8_t> value;
};

namespace detail {

inline void AppendEaEntry(std::vector<uint8_t>* out, const EaView& entry, EaForm form, bool last) {
  const size_t start = out->size();
  const size_t size = EaEntrySize(entry.name.size(), entry.value.size());
  const size_t padded = AlignUp(size, kEaAlignment);
  const bool linked = !last || form == EaForm::kNtfsRecords;
  const EaHeader header{linked ? static_cast<uint32_t>(padded) : 0u, entry.flags,
                        static_cast<uint8_t>(entry.name.size()), static_cast<uint16_t>(entry.value.size())};
  Append(out, header);
  AppendBytes(out, entry.name.data(), entry.name.size());
  out->push_back(0);
  AppendBytes(out, entry.value.data(), entry.value.size());
  if (linked) out->resize(start + padded, 0);
}

}  // namespace detail

// A chain of `form` holding `entries` in order (names up to 255 bytes,
// values up to 65,535; longer ones are the caller's fault). The full form's
// last entry is not padded; ntfs-3g's records all are.
inline std::vector<uint8_t> BuildEaChain(const std::vector<Ea>& entries, EaForm form) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < entries.size(); ++i) {
    const EaView view{entries[i].flags, entries[i].name, entries[i].value};
    detail::AppendEaEntry(&out, view, form, i + 1 == entries.size());
  }
  return out;
}

// The entries of a chain in the other form. False, and `*out` unspecified,
// when `in` is damaged; an empty chain gives an empty one.
inline bool ConvertEaChain(Bytes in, EaForm from, EaForm to, std::vector<uint8_t>* out) {
  out->clear();
  std::vector<EaView> entries;
  EaIterator it(in, from);
  EaView entry;
  while (it.Next(&entry)) entries.push_back(entry);
  if (it.failed()) return false;
  for (size_t i = 0; i < entries.size(); ++i) detail::AppendEaEntry(out, entries[i], to, i + 1 == entries.size());
  return true;
}

}  // namespace layout
