#include "platform/linux/symlink_reparse.h"

#include <cstring>

#include "platform/wide.h"

namespace os::lnx {
namespace {
constexpr size_t kReparseHeaderSize = 8;
}  // namespace

DWORD BuildSymlinkReparseBuffer(std::string_view target, std::vector<uint8_t>* out) {
  WideString name;
  if (!Utf8ToWide(target, &name)) return ERROR_NO_UNICODE_TRANSLATION;
  for (WCHAR& c : name) {
    if (c == u'/') c = u'\\';
  }
  const size_t nameBytes = name.size() * sizeof(WCHAR);
  const size_t total = sizeof(SymlinkReparseHeader) + 2 * nameBytes;
  if (total > MAXIMUM_REPARSE_DATA_BUFFER_SIZE) return ERROR_INVALID_REPARSE_DATA;

  SymlinkReparseHeader header{};
  header.ReparseTag = IO_REPARSE_TAG_SYMLINK;
  header.ReparseDataLength = static_cast<uint16_t>(total - kReparseHeaderSize);
  header.SubstituteNameOffset = 0;
  header.SubstituteNameLength = static_cast<uint16_t>(nameBytes);
  header.PrintNameOffset = static_cast<uint16_t>(nameBytes);
  header.PrintNameLength = static_cast<uint16_t>(nameBytes);
  header.Flags = !target.empty() && target[0] == '/' ? 0 : SYMLINK_FLAG_RELATIVE;

  out->assign(total, 0);
  std::memcpy(out->data(), &header, sizeof(header));
  std::memcpy(out->data() + sizeof(header), name.data(), nameBytes);
  std::memcpy(out->data() + sizeof(header) + nameBytes, name.data(), nameBytes);
  return 0;
}

}  // namespace os::lnx
