# The DLLs as a Windows user gets them, in the build and once installed. Run as
#   cmake -DBUILD_DIR=... -DPELORIN=... -DZARNFS=... -DOBJDUMP=... -DWINDOWS_VERSION=6.2
#         -DIMAGE_VERSION=0.1 -DWORK=... -P shipped_dlls_test.cmake
# For each DLL, in the build and in the install's bin/:
# 1. The PE header names WINDOWS_VERSION as the OS and subsystem version it
#    needs, and IMAGE_VERSION as its own.
#    That version is no older than the first Windows with every system DLL
#    of a known minimum that it imports (the table below).
# 2. It carries no debug section, but a debug link that objdump follows to
#    NAME.debug beside it, whose CRC matches.
# 3. NAME.debug holds the debug information.
# The install also holds the header and the package files of the developers.
cmake_minimum_required(VERSION 3.25)
foreach(var BUILD_DIR PELORIN ZARNFS OBJDUMP WINDOWS_VERSION IMAGE_VERSION WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} not given")
  endif()
endforeach()

# Every check runs; the faults are gathered and reported at the end.
function(fail text)
  set_property(GLOBAL APPEND PROPERTY shipped_dll_faults "${text}")
endfunction()

function(objdump out)
  execute_process(COMMAND ${OBJDUMP} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE text
                  ERROR_VARIABLE text)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} ${ARGN} failed:\n${text}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The value of one field of `objdump -p`, as the tool prints it.
function(header_field dump name out)
  if(dump MATCHES "\n${name}[ \t]+([0-9]+)")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${out} "(missing)" PARENT_SCOPE)
  endif()
endfunction()

function(check_version dump file what major minor)
  header_field("${dump}" Major${what}Version found_major)
  header_field("${dump}" Minor${what}Version found_minor)
  message(STATUS "${file}: ${what} version ${found_major}.${found_minor}")
  if(NOT "${found_major}.${found_minor}" STREQUAL "${major}.${minor}")
    fail("${file}: ${what} version ${found_major}.${found_minor}, expected ${major}.${minor}")
  endif()
endfunction()

# System DLLs that first came with a Windows later than Vista.
set(import_minimums "api-ms-win-core-path-l1-1-0.dll=6.2")

function(check_imports dump file)
  foreach(entry ${import_minimums})
    string(REPLACE "=" ";" entry "${entry}")
    list(GET entry 0 dll)
    list(GET entry 1 minimum)
    string(TOLOWER "${dump}" lower)
    if(lower MATCHES "dll name: ${dll}" AND WINDOWS_VERSION VERSION_LESS minimum)
      fail("${file} imports ${dll}, which needs Windows ${minimum}, but names ${WINDOWS_VERSION}")
    endif()
  endforeach()
endfunction()

function(check_dll file)
  string(REPLACE "." ";" windows "${WINDOWS_VERSION}")
  string(REPLACE "." ";" image "${IMAGE_VERSION}")
  objdump(dump -p ${file})
  foreach(what OSystem Subsystem)
    check_version("${dump}" ${file} ${what} ${windows})
  endforeach()
  check_version("${dump}" ${file} Image ${image})
  check_imports("${dump}" ${file})

  objdump(sections -h ${file})
  string(REGEX MATCHALL "\\.debug_[a-z_]+" debug_sections "${sections}")
  if(debug_sections)
    fail("${file} carries debug sections: ${debug_sections}")
  endif()
  get_filename_component(folder ${file} DIRECTORY)
  get_filename_component(name ${file} NAME)
  execute_process(COMMAND ${OBJDUMP} -Wk ${name} WORKING_DIRECTORY ${folder}
                  OUTPUT_VARIABLE links ERROR_VARIABLE links)
  if(NOT links MATCHES "Separate debug info file: ${name}\\.debug"
     OR NOT links MATCHES "Found separate debug info file"
     OR links MATCHES "CRC does not match")
    fail("${file}: no debug link to a matching ${name}.debug:\n${links}")
  endif()

  if(NOT EXISTS ${file}.debug)
    fail("${file}.debug is missing")
    return()
  endif()
  objdump(debug_sections -h ${file}.debug)
  foreach(section .debug_info .debug_line)
    if(NOT debug_sections MATCHES "${section}")
      fail("${file}.debug has no ${section}")
    endif()
  endforeach()
  file(SIZE ${file} size)
  file(SIZE ${file}.debug debug_size)
  message(STATUS "${file}: ${size} bytes, ${name}.debug ${debug_size} bytes")
endfunction()

file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed:\n${out}")
endif()

foreach(dll ${PELORIN} ${ZARNFS})
  get_filename_component(name ${dll} NAME)
  check_dll(${dll})
  check_dll(${WORK}/bin/${name})
endforeach()
foreach(file include/pelorin.h lib/cmake/pelorin/pelorinConfig.cmake)
  if(NOT EXISTS ${WORK}/${file})
    fail("${file} was not installed")
  endif()
endforeach()

get_property(faults GLOBAL PROPERTY shipped_dll_faults)
if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "${text}")
endif()
file(REMOVE_RECURSE ${WORK})
