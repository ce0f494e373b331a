# What the version resource of each shipped DLL says of the project.
set(PELORIN_PRODUCT_NAME "PELORIN")
set(PELORIN_COMPANY_NAME "PELORIN developers")
set(PELORIN_LEGAL_COPYRIGHT "Copyright (C) PELORIN developers")

# The oldest Windows the binaries run on: Windows 8 (6.2), the first with the
# PathCch routines (api-ms-win-core-path-l1-1-0.dll) that the library imports;
# everything else it imports or looks up is older, or has a fallback. The
# headers are held to the same version (_WIN32_WINNT), so a call that a later
# Windows brought in fails to compile rather than to load, and the PE header
# of every binary names it as the OS and subsystem version it requires.
set(PELORIN_WINDOWS_MAJOR 6)
set(PELORIN_WINDOWS_MINOR 2)
if(WIN32)
  math(EXPR _winnt "(${PELORIN_WINDOWS_MAJOR} << 8) | ${PELORIN_WINDOWS_MINOR}"
       OUTPUT_FORMAT HEXADECIMAL)
  add_compile_definitions(_WIN32_WINNT=${_winnt} WINVER=${_winnt} UNICODE _UNICODE)
  add_link_options(
    LINKER:--major-os-version,${PELORIN_WINDOWS_MAJOR}
    LINKER:--minor-os-version,${PELORIN_WINDOWS_MINOR}
    LINKER:--major-subsystem-version,${PELORIN_WINDOWS_MAJOR}
    LINKER:--minor-subsystem-version,${PELORIN_WINDOWS_MINOR})
endif()

# On Windows, copy the compiler's run-time DLLs beside the binaries so that
# the test programs start under Wine and on a Windows machine without the
# toolchain. The DLLs that a host ships (pelorin_shipped_dll below) carry the
# run-time inside and need none of these.
if(WIN32)
  enable_language(RC)
  set(_runtime_dlls libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  file(MAKE_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  foreach(dll ${_runtime_dlls})
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${_path}")
      find_file(_path_found ${dll} PATHS /usr/${MINGW_PREFIX}/lib /usr/${MINGW_PREFIX}/bin
                NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
      set(_path ${_path_found})
      unset(_path_found CACHE)
    endif()
    if(EXISTS "${_path}")
      file(COPY ${_path} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
    else()
      message(WARNING "run-time DLL ${dll} not found")
    endif()
  endforeach()
endif()

# pelorin_static_runtime(target): the target links the compiler's run-time
# statically (libgcc, libstdc++ and the winpthread that the posix toolchain's
# libstdc++ calls), so it imports system DLLs only and runs from any folder.
function(pelorin_static_runtime target)
  # -static makes every library of the link, winpthread too, an archive; the
  # system's import libraries are archives already.
  target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
endfunction()

# pelorin_shipped_dll(target description): a DLL that a host ships on its own
# (PELORIN.DLL, ZARNFS.dll). On Windows it carries its run-time inside
# (pelorin_static_runtime), a VERSIONINFO resource with the project's version
# and names, and the project's version as its image version; and it is
# stripped, its debug information moved to TARGET_FILE.debug beside it,
# which debuggers find through the DLL's debug link (its name and CRC) and
# which is installed beside it for the developers. Every build strips, so the
# DLL that the tests load is the one that ships. Nothing elsewhere.
function(pelorin_shipped_dll target description)
  if(NOT WIN32)
    return()
  endif()
  pelorin_static_runtime(${target})
  # CMake makes the image version of the PE header from VERSION.
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  set(PELORIN_RC_TARGET ${target})
  set(PELORIN_RC_DESCRIPTION "${description}")
  set(_configured ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc.in)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${_configured} @ONLY)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc INPUT ${_configured})
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)

  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "objcopy not found: ${target} cannot be stripped")
  endif()
  set(_file $<TARGET_FILE:${target}>)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${_file} ${_file}.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${_file}.debug ${_file}
    VERBATIM)
  install(FILES ${_file}.debug DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()
