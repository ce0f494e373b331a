#include "zarnfs/write/chunker.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "zarnfs/format/format.h"

namespace zarnfs {
namespace {

// The hash is shifted one bit a byte, so a byte has left its 64 bits after 64
// more: a mark depends on the last kWindow bytes alone.
constexpr uint32_t kWindow = 64;

// The gear table: one random 64-bit value per byte value, from SplitMix64 of
// a fixed seed. It is part of where every image cuts its streams: the same
// table on every build and every platform, never to change.
constexpr std::array<uint64_t, 256> MakeGear() {
  std::array<uint64_t, 256> gear{};
  uint64_t state = 0x5A524E4643444331ull;
  for (uint64_t& value : gear) {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    value = z ^ (z >> 31);
  }
  return gear;
}
constexpr std::array<uint64_t, 256> kGear = MakeGear();

// A mark of `bits` bits, taken from the top of the hash: its low bits have
// seen only the last few bytes.
constexpr uint64_t TopBits(int bits) { return ~0ull << (64 - bits); }

// Normalized chunking: a mark two bits harder than the average's before it,
// two bits easier after, which keeps chunks close to the average.
constexpr int kNormalization = 2;

bool IsZero(const uint8_t* p, size_t n) {
  if (p[0] != 0 || p[n - 1] != 0) return false;
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    uint64_t w[8];
    std::memcpy(w, p + i, sizeof w);
    if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) != 0) return false;
  }
  for (; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

}  // namespace

bool IsValidChunkLimits(const ChunkLimits& limits) {
  return limits.minimum >= kWindow && limits.minimum < limits.average &&
         limits.average < limits.maximum && limits.maximum <= kChunkSize &&
         std::has_single_bit(limits.average);
}

Chunker::Chunker(ExtentSink* sink, const ChunkLimits& limits) : sink_(sink), limits_(limits) {
  const int bits = std::countr_zero(limits.average);
  strictMask_ = TopBits(bits + kNormalization);
  easyMask_ = TopBits(bits - kNormalization);
}

HRESULT Chunker::Add(const uint8_t* data, size_t size) {
  HRESULT hr = S_OK;
  while (size > 0 && SUCCEEDED(hr)) {
    if (unitFill_ == 0 && size >= kZeroUnit) {
      const size_t whole = size - size % kZeroUnit;
      hr = Units(data, whole);
      data += whole;
      size -= whole;
      continue;
    }
    // A unit split between pieces is gathered before it is looked at.
    if (unit_.empty()) unit_.resize(kZeroUnit);
    const size_t n = std::min(size, kZeroUnit - unitFill_);
    std::memcpy(unit_.data() + unitFill_, data, n);
    unitFill_ += n;
    data += n;
    size -= n;
    if (unitFill_ == kZeroUnit) {
      unitFill_ = 0;
      hr = Units(unit_.data(), kZeroUnit);
    }
  }
  return hr;
}

HRESULT Chunker::Finish() {
  HRESULT hr = S_OK;
  if (unitFill_ > 0) {
    const size_t last = unitFill_;
    unitFill_ = 0;
    hr = Units(unit_.data(), last);
  }
  if (SUCCEEDED(hr)) hr = CutPending();
  if (SUCCEEDED(hr)) hr = FlushZeros();
  pending_.clear();
  hash_ = 0;
  zeros_ = 0;
  return hr;
}

// `size` is whole units, or the stream's last unit alone.
HRESULT Chunker::Units(const uint8_t* data, size_t size) {
  size_t runStart = 0;
  for (size_t at = 0; at < size; at += kZeroUnit) {
    const size_t length = std::min<size_t>(kZeroUnit, size - at);
    if (!IsZero(data + at, length)) continue;
    HRESULT hr = S_OK;
    if (at > runStart) {
      if (FAILED(hr = FlushZeros()) || FAILED(hr = ScanData(data + runStart, at - runStart))) return hr;
    }
    if (FAILED(hr = CutPending())) return hr;
    zeros_ += length;
    runStart = at + length;
  }
  if (runStart == size) return S_OK;
  const HRESULT hr = FlushZeros();
  return FAILED(hr) ? hr : ScanData(data + runStart, size - runStart);
}

HRESULT Chunker::ScanData(const uint8_t* data, size_t size) {
  while (size > 0) {
    const size_t cut = FindCut(data, size);
    if (cut == 0) {
      if (pending_.capacity() < limits_.maximum) pending_.reserve(limits_.maximum);
      pending_.insert(pending_.end(), data, data + size);
      return S_OK;
    }
    const HRESULT hr = EmitChunk(data, cut);
    if (FAILED(hr)) return hr;
    data += cut;
    size -= cut;
  }
  return S_OK;
}

// Goes on with the chunk in progress (pending_ and hash_) over `size` bytes.
// Returns how many of them end the chunk, or 0 when none does; the hash is
// then kept for the next bytes.
size_t Chunker::FindCut(const uint8_t* data, size_t size) {
  size_t length = pending_.size();  // of the chunk, before data[i]
  size_t i = 0;
  uint64_t hash = hash_;
  // No mark counts before the minimum, so the bytes before its window are
  // not hashed at all.
  const size_t warm = limits_.minimum - kWindow;
  if (length < warm) {
    const size_t skip = std::min(size, warm - length);
    i += skip;
    length += skip;
  }
  for (; i < size && length + 1 < limits_.minimum; ++i, ++length) hash = (hash << 1) + kGear[data[i]];
  for (; i < size && length + 1 < limits_.average; ++i, ++length) {
    hash = (hash << 1) + kGear[data[i]];
    if ((hash & strictMask_) == 0) return i + 1;
  }
  for (; i < size && length + 1 < limits_.maximum; ++i, ++length) {
    hash = (hash << 1) + kGear[data[i]];
    if ((hash & easyMask_) == 0) return i + 1;
  }
  if (i < size) return i + 1;  // the maximum
  hash_ = hash;
  return 0;
}

HRESULT Chunker::EmitChunk(const uint8_t* data, size_t size) {
  hash_ = 0;
  if (pending_.empty()) return sink_->Data(data, static_cast<uint32_t>(size));
  pending_.insert(pending_.end(), data, data + size);
  const HRESULT hr = sink_->Data(pending_.data(), static_cast<uint32_t>(pending_.size()));
  pending_.clear();
  return hr;
}

// A zero unit or the stream's end cuts the chunk in progress.
HRESULT Chunker::CutPending() {
  hash_ = 0;
  if (pending_.empty()) return S_OK;
  const HRESULT hr = sink_->Data(pending_.data(), static_cast<uint32_t>(pending_.size()));
  pending_.clear();
  return hr;
}

HRESULT Chunker::FlushZeros() {
  if (zeros_ == 0) return S_OK;
  const uint64_t length = zeros_;
  zeros_ = 0;
  return sink_->Zeros(length);
}

}  // namespace zarnfs
