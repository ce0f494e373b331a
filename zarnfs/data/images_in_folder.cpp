/*
 * Sifts a directory listing by name, then by leading bytes; only a failed listing is returned as
 * an error.
 */
#include "zarnfs/data/images_in_folder.h"

#include <cstring>

#include "zarnfs/io/file.h"
#include "zarnfs/format/format.h"
#include "zarnfs/data/data_file.h"

namespace zarnfs {

HRESULT ListImages(const WideString& directory, std::vector<WideString>* names) {
  names->clear();
  std::vector<WideString> files;
  const HRESULT hr = ListFiles(directory, &files);
  if (FAILED(hr)) return hr;
  for (const WideString& file : files) {
    uint32_t pid = 0;
    // Tested by name before opening, since a temporary may already start with the magic.
    if (IsTemporaryName(file, &pid)) continue;
    File f;
    if (FAILED(File::OpenRead(JoinPath(directory, file), &f))) continue;
    char magic[sizeof kImageMagic];
    // After a failed read the buffer may hold unset bytes, so it is never compared.
    if (FAILED(f.ReadAt(0, magic, sizeof magic))) continue;
    if (std::memcmp(magic, kImageMagic, sizeof magic) == 0) names->push_back(file);
  }
  return S_OK;
}

}  // namespace zarnfs
