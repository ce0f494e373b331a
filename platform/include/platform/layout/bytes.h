// Bounds-checked access to the Windows binary layouts of this folder.
//
// Every layout is a struct with its offsets asserted; it is read and written
// whole with memcpy, after a check that it lies inside the buffer. Both
// targets are little-endian, as the layouts are.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

namespace layout {

static_assert(std::endian::native == std::endian::little, "the layouts are little-endian");

using Bytes = std::span<const uint8_t>;
using MutableBytes = std::span<uint8_t>;

// Whether `length` bytes at `offset` lie inside `size` bytes, without overflow.
constexpr bool Fits(size_t size, size_t offset, size_t length) {
  return offset <= size && length <= size - offset;
}

// `value` rounded up to a multiple of `alignment`, a power of two.
constexpr size_t AlignUp(size_t value, size_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

// Reads the struct at `offset`: false, and `*out` untouched, when it does not fit.
template <class T>
bool Load(Bytes bytes, size_t offset, T* out) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (!Fits(bytes.size(), offset, sizeof(T))) return false;
  std::memcpy(out, bytes.data() + offset, sizeof(T));
  return true;
}

// Writes the struct at `offset`: false, and nothing written, when it does not fit.
template <class T>
bool Store(MutableBytes bytes, size_t offset, const T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (!Fits(bytes.size(), offset, sizeof(T))) return false;
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
  return true;
}

inline void AppendBytes(std::vector<uint8_t>* out, const void* data, size_t size) {
  if (size == 0) return;
  const size_t at = out->size();
  out->resize(at + size);
  std::memcpy(out->data() + at, data, size);
}

// Appends the bytes of a struct (builders grow their buffer as they go).
template <class T>
void Append(std::vector<uint8_t>* out, const T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  AppendBytes(out, &value, sizeof(T));
}

// Writes a chain of records into a caller's buffer, each starting with the u32
// offset of the next (0 on the last), padded with zeros between them to an
// alignment; the last record has no padding after it. The chain writers of
// this folder fill in their own records and leave placing and linking here.
class RecordChainWriter {
 public:
  RecordChainWriter(MutableBytes out, size_t alignment) : out_(out), alignment_(alignment) {}

  // Room for the next record of `size` bytes: its offset in `*start`, the
  // padding before it zeroed; false, and nothing written, when it does not fit.
  bool Reserve(size_t size, size_t* start) {
    const size_t at = count_ == 0 ? 0 : AlignUp(end_, alignment_);
    if (!Fits(out_.size(), at, size)) return false;
    std::memset(out_.data() + end_, 0, at - end_);
    *start = at;
    return true;
  }

  // Links the record just written at `start` behind the one before it.
  void Commit(size_t start, size_t size) {
    if (count_ != 0) Store(out_, previous_, static_cast<uint32_t>(start - previous_));
    previous_ = start;
    end_ = start + size;
    ++count_;
  }

  MutableBytes out() const { return out_; }
  size_t size() const { return end_; }    // bytes written
  size_t count() const { return count_; }  // records written

 private:
  MutableBytes out_;
  size_t alignment_;
  size_t end_ = 0;
  size_t previous_ = 0;
  size_t count_ = 0;
};

}  // namespace layout
