// The library's outside surface: the three exports, with the types that the
// public header promises the host. Their definitions live in pelorin_image,
// which the library takes whole.
#include <type_traits>

#include "image/exports.h"

static_assert(std::is_same_v<decltype(&CreateAndAddToZARNFile),
                             HRESULT (*)(const WideString&, const WideString&, const WideString&)>);
static_assert(std::is_same_v<decltype(&MountZARN), HRESULT (*)(const WideString&, const GUID*)>);
static_assert(std::is_same_v<decltype(&UnmountZARN), HRESULT (*)(const GUID*)>);
