// FrameCodec over libzstd's one-shot calls: a frame is compressed and
// decompressed whole, from memory to memory, so the decoder writes only into
// the caller's buffer and needs no window of its own, whatever a frame's
// header claims.
// ZSTD_getCParams: what a level makes of a frame's size.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <cstring>

#include "zarnfs/codec/codec.h"
#include "zarnfs/format/errors.h"

namespace zarnfs {
namespace {

struct CompressionContextFree {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct DecompressionContextFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// The most entries of zstd's match tables (hash and chain, as log2). The
// heavier levels size them for the frame, up to 2^23 for a 4 MiB frame: tens
// of MiB a worker, times every core. Capped here, they cost a few MiB a
// worker and next to nothing in size (bench/compression_choice.sh).
constexpr unsigned kMaxTableLog = 19;

// Sets the parameters of one frame on a context, after dropping whatever an
// earlier frame left, so that a frame's bytes depend on it and its level
// alone. The store's own hash checks every chunk, so zstd's checksum would be
// four bytes a frame for nothing; the frame keeps its content size, which a
// reader checks before it decodes.
HRESULT PrepareFrame(ZSTD_CCtx* context, int level, uint32_t size) {
  const ZSTD_compressionParameters chosen = ZSTD_getCParams(level, size, 0);
  const size_t results[] = {
      ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters),
      ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level),
      ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 0),
      ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1),
      ZSTD_CCtx_setParameter(context, ZSTD_c_dictIDFlag, 0),
      chosen.hashLog > kMaxTableLog ? ZSTD_CCtx_setParameter(context, ZSTD_c_hashLog, kMaxTableLog) : 0,
      chosen.chainLog > kMaxTableLog ? ZSTD_CCtx_setParameter(context, ZSTD_c_chainLog, kMaxTableLog) : 0,
  };
  for (const size_t result : results) {
    if (ZSTD_isError(result)) return kInvalidParameter;
  }
  return S_OK;
}

// Exactly one zstd frame, which says it holds `frameLength` bytes (a frame
// that does not say is taken on its decoded length alone).
bool IsOneFrameOf(const uint8_t* stored, uint32_t storedSize, uint32_t frameLength) {
  const size_t frameSize = ZSTD_findFrameCompressedSize(stored, storedSize);
  if (ZSTD_isError(frameSize) || frameSize != storedSize) return false;
  const unsigned long long content = ZSTD_getFrameContentSize(stored, storedSize);
  if (content == ZSTD_CONTENTSIZE_ERROR) return false;
  return content == ZSTD_CONTENTSIZE_UNKNOWN || content == frameLength;
}

}  // namespace

struct FrameCodec::Contexts {
  std::unique_ptr<ZSTD_CCtx, CompressionContextFree> compression;
  std::unique_ptr<ZSTD_DCtx, DecompressionContextFree> decompression;
};

bool IsKnownCodec(uint8_t value) {
  return value == static_cast<uint8_t>(Codec::kStored) || value == static_cast<uint8_t>(Codec::kZstd);
}

bool IsValidLevel(int level) { return level >= kLevelNone && level <= kMaxLevel; }

FrameCodec::FrameCodec() : contexts_(std::make_unique<Contexts>()) {}

FrameCodec::~FrameCodec() = default;

HRESULT FrameCodec::Compress(int level, const uint8_t* data, uint32_t size,
                             std::vector<uint8_t>* compressed, Codec* codec) {
  if (!IsValidLevel(level) || size == 0 || size > kMaxFrameLength) return kInvalidParameter;
  compressed->clear();
  *codec = Codec::kStored;
  if (level == kLevelNone) return S_OK;
  if (contexts_->compression == nullptr) {
    contexts_->compression.reset(ZSTD_createCCtx());
    if (contexts_->compression == nullptr) return kOutOfMemory;
  }
  ZSTD_CCtx* context = contexts_->compression.get();
  const HRESULT hr = PrepareFrame(context, level, size);
  if (FAILED(hr)) return hr;
  // Room for one byte less than the frame: a result that does not fit is one
  // that would not shrink it.
  compressed->resize(size - 1);
  const size_t result = ZSTD_compress2(context, compressed->data(), compressed->size(), data, size);
  if (ZSTD_isError(result)) {
    compressed->clear();
    if (ZSTD_getErrorCode(result) == ZSTD_error_dstSize_tooSmall) return S_OK;
    return ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation ? kOutOfMemory : kInvalidParameter;
  }
  compressed->resize(result);
  *codec = Codec::kZstd;
  return S_OK;
}

HRESULT FrameCodec::Decompress(Codec codec, const uint8_t* stored, uint32_t storedSize, uint8_t* out,
                               uint32_t frameLength) {
  if (frameLength == 0 || frameLength > kMaxFrameLength) return kFileCorrupt;
  switch (codec) {
    case Codec::kStored:
      if (storedSize != frameLength) return kFileCorrupt;
      std::memcpy(out, stored, frameLength);
      return S_OK;
    case Codec::kZstd:
      break;
    default:
      return kFileCorrupt;
  }
  if (!IsOneFrameOf(stored, storedSize, frameLength)) return kFileCorrupt;
  if (contexts_->decompression == nullptr) {
    contexts_->decompression.reset(ZSTD_createDCtx());
    if (contexts_->decompression == nullptr) return kOutOfMemory;
  }
  const size_t result =
      ZSTD_decompressDCtx(contexts_->decompression.get(), out, frameLength, stored, storedSize);
  if (ZSTD_isError(result)) {
    return ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation ? kOutOfMemory : kFileCorrupt;
  }
  return result == frameLength ? S_OK : kFileCorrupt;
}

size_t FrameCodec::MemoryUse() const {
  return ZSTD_sizeof_CCtx(contexts_->compression.get()) + ZSTD_sizeof_DCtx(contexts_->decompression.get());
}

}  // namespace zarnfs
