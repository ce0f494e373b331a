// The public declarations of the three exports, seen with the project's own
// Windows types, for the files that define them.
#pragma once

#include "platform/types.h"
#include "platform/wide.h"

#define PELORIN_PLATFORM_TYPES
#define PELORIN_BUILDING
#include "pelorin.h"
