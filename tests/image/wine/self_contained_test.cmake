# A host needs PELORIN.DLL and ZARNFS.dll and nothing else. Run as
#   cmake -DPELORIN=... -DZARNFS=... -DHOST=... -DOBJDUMP=... -DWINE=... -DWORK=...
#         -P self_contained_test.cmake
# 1. Each of the three files imports system DLLs only (PELORIN.DLL also the
#    store, the host also version.dll): no run-time of the compiler.
# 2. The three files alone in a fresh folder: the host loads the library,
#    reads both version resources, drives the exports and writes an image.
cmake_minimum_required(VERSION 3.25)
foreach(var PELORIN ZARNFS HOST OBJDUMP WINE WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} not given")
  endif()
endforeach()

set(system_dlls kernel32.dll msvcrt.dll advapi32.dll ntdll.dll version.dll)
function(check_imports file allowed)
  execute_process(COMMAND ${OBJDUMP} -p ${file} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${file} failed")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\n]+" lines "${dump}")
  if(NOT lines)
    message(FATAL_ERROR "${file}: no imports found")
  endif()
  foreach(line ${lines})
    string(REPLACE "DLL Name: " "" dll "${line}")
    string(STRIP "${dll}" dll)
    string(TOLOWER "${dll}" lower)
    if(NOT lower IN_LIST allowed AND NOT lower MATCHES "^api-ms-win-[a-z0-9-]+\\.dll$")
      message(FATAL_ERROR "${file} imports ${dll}, which a host would have to ship")
    endif()
  endforeach()
  message(STATUS "${file}: imports system DLLs only")
endfunction()

check_imports(${ZARNFS} "${system_dlls}")
check_imports(${PELORIN} "${system_dlls};zarnfs.dll")
check_imports(${HOST} "${system_dlls}")

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(COPY ${PELORIN} ${ZARNFS} ${HOST} DESTINATION ${WORK})
file(GLOB copied RELATIVE ${WORK} ${WORK}/*)
list(LENGTH copied count)
if(NOT count EQUAL 3)
  message(FATAL_ERROR "the fresh folder holds ${copied}")
endif()
get_filename_component(host_name ${HOST} NAME)
execute_process(COMMAND ${WINE} ${host_name} WORKING_DIRECTORY ${WORK}
                OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE rc)
message("${output}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the host in a folder of its own failed (${rc}):\n${errors}")
endif()
