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

# pelorin_shipped_dll(target description): a DLL that a host ships on its own
# (PELORIN.DLL, ZARNFS.dll). On Windows it links the compiler's run-time
# statically (libgcc, libstdc++ and the winpthread that the posix toolchain's
# libstdc++ calls), so it imports system DLLs only, and it carries a
# VERSIONINFO resource with the project's version. Nothing elsewhere.
function(pelorin_shipped_dll target description)
  if(NOT WIN32)
    return()
  endif()
  # -static makes every library of the link, winpthread too, an archive; the
  # system's import libraries are archives already.
  target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
  set(PELORIN_RC_TARGET ${target})
  set(PELORIN_RC_DESCRIPTION "${description}")
  set(_configured ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc.in)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${_configured} @ONLY)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc INPUT ${_configured})
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
endfunction()
