// PLATFORM_API marks what leaves the platform's shared library on Linux
// (libpelorin-platform.so), whose code is hidden otherwise: the seam's table
// and the few calls that other modules and the tests make into the state that
// all modules of a process share. On Windows the platform is linked into each
// module and exports nothing.
#pragma once

#if defined(_WIN32)
#define PLATFORM_API
#else
#define PLATFORM_API __attribute__((visibility("default")))
#endif
