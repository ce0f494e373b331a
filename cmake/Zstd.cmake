# libzstd as the imported target Zstd::Zstd, for the store's frame codec.
#
# Linux: the system's library (libzstd-dev), found through pkg-config.
# Windows: the static libzstd.a that scripts/fetch-zstd-windows.sh builds with
# mingw-w64 from Debian's source of the same version, by default in the
# clone's build/deps/zstd-mingw64, where install-deps.sh leaves it. Its include
# folder holds zstd.h and zstd_errors.h only, so no Linux header reaches the
# Windows build.
include_guard(GLOBAL)

if(WIN32)
  set(ZSTD_MINGW64_DIR "${PROJECT_SOURCE_DIR}/build/deps/zstd-mingw64"
      CACHE PATH "libzstd built for the Windows target (scripts/fetch-zstd-windows.sh)")
  if(NOT EXISTS "${ZSTD_MINGW64_DIR}/lib/libzstd.a" OR NOT EXISTS "${ZSTD_MINGW64_DIR}/include/zstd.h")
    message(FATAL_ERROR "libzstd for Windows is not in ${ZSTD_MINGW64_DIR}: run "
                        "scripts/install-deps.sh (or scripts/fetch-zstd-windows.sh), "
                        "or set ZSTD_MINGW64_DIR")
  endif()
  add_library(Zstd::Zstd STATIC IMPORTED GLOBAL)
  set_target_properties(Zstd::Zstd PROPERTIES
    IMPORTED_LOCATION "${ZSTD_MINGW64_DIR}/lib/libzstd.a"
    INTERFACE_INCLUDE_DIRECTORIES "${ZSTD_MINGW64_DIR}/include")
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET GLOBAL libzstd)
  add_library(Zstd::Zstd INTERFACE IMPORTED GLOBAL)
  target_link_libraries(Zstd::Zstd INTERFACE PkgConfig::ZSTD)
endif()
