// FILE_STREAM_INFORMATION chains, as NtQueryInformationFile delivers them for
// FileStreamInformation: each entry is u32 next offset (its 8-aligned
// distance to the next entry, 0 on the last), u32 name length in bytes, i64
// size, i64 allocation size and the UTF-16 name at 24 (":name:$DATA").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/layout/bytes.h"

namespace layout {

struct StreamInformationHeader {
  uint32_t NextEntryOffset;
  uint32_t StreamNameLength;  // bytes
  int64_t StreamSize;
  int64_t StreamAllocationSize;
};
static_assert(offsetof(StreamInformationHeader, NextEntryOffset) == 0);
static_assert(offsetof(StreamInformationHeader, StreamNameLength) == 4);
static_assert(offsetof(StreamInformationHeader, StreamSize) == 8);
static_assert(offsetof(StreamInformationHeader, StreamAllocationSize) == 16);
static_assert(sizeof(StreamInformationHeader) == 24);  // the name starts here

inline constexpr size_t kStreamInformationAlignment = 8;

// One entry, its name pointing into the chain's bytes.
struct StreamInformationView {
  Bytes name;  // UTF-16LE, an even number of bytes
  int64_t size = 0;
  int64_t allocationSize = 0;
};

// Walks a chain, checking each entry before it gives it out: the header and
// the name lie inside the chain; a next offset is 8-aligned, past the entry
// and not past the chain's end (one that reaches the end exactly ends the
// walk, as a listing cut off at its last entry does). An empty chain has no
// entries.
class StreamInformationIterator {
 public:
  explicit StreamInformationIterator(Bytes chain) : chain_(chain), done_(chain.empty()) {}

  // The next entry: false at the end of the chain or at a damaged entry,
  // which failed() then tells apart.
  bool Next(StreamInformationView* entry) {
    if (done_) return false;
    done_ = true;
    StreamInformationHeader header;
    if (!Load(chain_, offset_, &header)) return Fail();
    const size_t nameAt = offset_ + sizeof(StreamInformationHeader);
    if (header.StreamNameLength % sizeof(char16_t) != 0 || !Fits(chain_.size(), nameAt, header.StreamNameLength)) {
      return Fail();
    }
    entry->name = chain_.subspan(nameAt, header.StreamNameLength);
    entry->size = header.StreamSize;
    entry->allocationSize = header.StreamAllocationSize;
    const size_t next = header.NextEntryOffset;
    const size_t remaining = chain_.size() - offset_;
    if (next == 0 || next == remaining) return true;
    if (next < sizeof(StreamInformationHeader) + header.StreamNameLength || next % kStreamInformationAlignment != 0 ||
        next > remaining) {
      return Fail();
    }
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
  size_t offset_ = 0;
  bool done_;
  bool failed_ = false;
};

// Writes entries one after another into a caller's buffer, padding between
// them with zeros and linking each to the next; the last entry written has
// offset 0 and no padding after it.
class StreamInformationWriter {
 public:
  explicit StreamInformationWriter(MutableBytes out) : chain_(out, kStreamInformationAlignment) {}

  // Appends one entry: false, and nothing written, when it does not fit.
  bool Append(std::u16string_view name, int64_t size, int64_t allocationSize) {
    const size_t nameBytes = name.size() * sizeof(char16_t);
    const size_t entrySize = sizeof(StreamInformationHeader) + nameBytes;
    size_t start = 0;
    if (!chain_.Reserve(entrySize, &start)) return false;
    Store(chain_.out(), start, StreamInformationHeader{0, static_cast<uint32_t>(nameBytes), size, allocationSize});
    if (nameBytes != 0) {
      std::memcpy(chain_.out().data() + start + sizeof(StreamInformationHeader), name.data(), nameBytes);
    }
    chain_.Commit(start, entrySize);
    return true;
  }

  size_t size() const { return chain_.size(); }    // bytes written
  size_t count() const { return chain_.count(); }  // entries written

 private:
  RecordChainWriter chain_;
};

}  // namespace layout
