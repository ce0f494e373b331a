# Fails when an #include of the tree runs the wrong way between layers.
#   cmake -DROOT=<source tree> -P check_includes.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/Layering.cmake)
pelorin_check_includes(${ROOT} ${ROOT}/cmake/layering_exceptions.txt violations stale)
foreach(exception ${stale})
  message(STATUS "no longer needed, remove from cmake/layering_exceptions.txt: ${exception}")
endforeach()
if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "includes that run the wrong way (see ARCHITECTURE.md):\n  ${text}")
endif()
message(STATUS "every include runs down the layers")
