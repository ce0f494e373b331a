// The calls of the image store, in one table of their own.
//
// Capture and the image build reach the store only through `store::g_calls`,
// which holds the functions of ZARNFS as the module starts. A test replaces
// one entry at a time (capture/testing/store_override.h) to stand in for the
// store or to inject a failure; a call costs one indirect call.
//
// The wrappers below carry the store's names inside namespace store, so code
// reads store::ZarnCreateFile(...).
#pragma once

#include <cstdint>

#include "zarnfs/zarnfs.h"

namespace store {

struct Calls {
  decltype(&::ZarnCreateImage) ZarnCreateImage;
  decltype(&::ZarnCreateFile) ZarnCreateFile;
  decltype(&::ZarnWriteStream) ZarnWriteStream;
  decltype(&::ZarnCloseStream) ZarnCloseStream;
  decltype(&::ZarnCreateAlternateStream) ZarnCreateAlternateStream;
  decltype(&::ZarnSetLinuxMetadata) ZarnSetLinuxMetadata;
  decltype(&::ZarnCreateHardLink) ZarnCreateHardLink;
  decltype(&::ZarnCommitImage) ZarnCommitImage;
  decltype(&::ZarnCloseImage) ZarnCloseImage;
  decltype(&::ZarnMountImage) ZarnMountImage;
  decltype(&::ZarnDismountImage) ZarnDismountImage;
};

// The table in use, one per module. Tests change single entries; nothing else
// writes it.
extern Calls g_calls;

// The table as the module started, for tests that restore or forward.
const Calls& DefaultCalls();

inline HRESULT ZarnCreateImage(const WCHAR* d, const WCHAR* e, const WCHAR* n, ZarnImageHandle* h) {
  return g_calls.ZarnCreateImage(d, e, n, h);
}
inline HRESULT ZarnCreateFile(ZarnImageHandle i, const WCHAR* p, const ZarnFileMetadata* m,
                              ZarnStreamHandle* s) {
  return g_calls.ZarnCreateFile(i, p, m, s);
}
inline HRESULT ZarnWriteStream(ZarnStreamHandle s, const void* b, uint32_t n) {
  return g_calls.ZarnWriteStream(s, b, n);
}
inline HRESULT ZarnCloseStream(ZarnStreamHandle s) { return g_calls.ZarnCloseStream(s); }
inline HRESULT ZarnCreateAlternateStream(ZarnImageHandle i, const WCHAR* p, int64_t size,
                                         ZarnStreamHandle* s) {
  return g_calls.ZarnCreateAlternateStream(i, p, size, s);
}
inline HRESULT ZarnSetLinuxMetadata(ZarnImageHandle i, const WCHAR* p, const void* m, uint32_t size) {
  return g_calls.ZarnSetLinuxMetadata(i, p, m, size);
}
inline HRESULT ZarnCreateHardLink(ZarnImageHandle i, const WCHAR* link, const WCHAR* existing) {
  return g_calls.ZarnCreateHardLink(i, link, existing);
}
inline HRESULT ZarnCommitImage(ZarnImageHandle i) { return g_calls.ZarnCommitImage(i); }
inline HRESULT ZarnCloseImage(ZarnImageHandle i) { return g_calls.ZarnCloseImage(i); }
inline HRESULT ZarnMountImage(const WCHAR* d, const WCHAR* n, uint32_t f, const GUID* v) {
  return g_calls.ZarnMountImage(d, n, f, v);
}
inline HRESULT ZarnDismountImage(const GUID* v) { return g_calls.ZarnDismountImage(v); }

}  // namespace store
