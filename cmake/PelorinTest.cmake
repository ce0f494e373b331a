# Test executables: GoogleTest built from Debian's sources with the same
# compiler and flags as the project, so the Windows tests use a mingw-w64 build.
set(GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(CMAKE_CXX_VISIBILITY_PRESET default)
add_subdirectory(${GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
include(GoogleTest)

# pelorin_add_test(NAME SOURCES a.cpp ... LIBS lib ... [LABELS l ...] [LINUX_ONLY])
# Linux: one ctest test per GoogleTest case. Windows: one ctest test per
# executable, run under Wine by the cross-compiling emulator.
function(pelorin_add_test name)
  cmake_parse_arguments(T "LINUX_ONLY;NO_MAIN" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(WIN32 AND T_LINUX_ONLY)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock)
  if(NOT T_NO_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(WIN32)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
