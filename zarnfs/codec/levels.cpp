// The names of the compression levels, as a user or a host gives them.
#include <cstring>

#include "zarnfs/codec/codec.h"
#include "zarnfs/format/errors.h"

namespace zarnfs {
namespace {

struct NamedLevel {
  const char* name;
  int level;
};

constexpr NamedLevel kNamedLevels[] = {
    {"none", kLevelNone},
    {"fast", kLevelFast},
    {"default", kLevelDefault},
    {"best", kLevelBest},
};

}  // namespace

HRESULT LevelFromText(const char* text, int* level) {
  if (text == nullptr || *text == '\0') return kInvalidParameter;
  for (const NamedLevel& named : kNamedLevels) {
    if (std::strcmp(text, named.name) == 0) {
      *level = named.level;
      return S_OK;
    }
  }
  int value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return kInvalidParameter;
    value = value * 10 + (*c - '0');
    if (value > kMaxLevel) return kInvalidParameter;
  }
  *level = value;
  return S_OK;
}

}  // namespace zarnfs
