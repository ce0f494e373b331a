# On Windows, copy the compiler's run-time DLLs beside the binaries so that
# they start under Wine and on a Windows machine without the toolchain.
if(WIN32)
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
      install(FILES ${_path} DESTINATION ${CMAKE_INSTALL_BINDIR})
    else()
      message(WARNING "run-time DLL ${dll} not found")
    endif()
  endforeach()
endif()
