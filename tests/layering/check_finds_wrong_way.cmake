# The include check on a small tree of its own: it names each include that
# runs the wrong way, passes the right ways and the listed exceptions, and
# names exceptions that no longer occur.
#   cmake -DWORK=<scratch folder> -P check_finds_wrong_way.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/Layering.cmake)

file(REMOVE_RECURSE ${WORK})
function(source path)
  set(text "")
  foreach(name ${ARGN})
    string(APPEND text "#include \"${name}\"\n")
  endforeach()
  file(WRITE ${WORK}/${path} "#include <vector>\n${text}")
endfunction()

source(platform/include/platform/types.h)
source(platform/include/platform/seam.h platform/types.h)
source(platform/linux/calls.cpp platform/seam.h capture/writer.h)
source(zarnfs/format.h platform/types.h)
source(zarnfs/writer.cpp format.h zarnfs/zarnfs.h platform/seam.h)
source(zarnfs/mount/names.h)
source(zarnfs/include/zarnfs/zarnfs.h platform/types.h)
source(result/report.h platform/seam.h)
source(capture/writer.h result/report.h zarnfs/zarnfs.h image/walk.h)
source(image/walk.h capture/writer.h pelorin.h missing.h)
source(image/include/pelorin.h)
source(module/load.cpp result/report.h)
source(tools/main.cpp pelorin.h zarnfs/zarnfs.h platform/types.h zarnfs/mount/names.h)
source(tests/anything.cpp zarnfs/format.h image/walk.h)
file(WRITE ${WORK}/exceptions.txt
     "# kept for now\nzarnfs/include/zarnfs/zarnfs.h -> platform/types.h\ntools/gone.cpp -> x.h\n")

pelorin_check_includes(${WORK} ${WORK}/exceptions.txt violations stale)

set(expected
  "platform/linux/calls.cpp -> capture/writer.h: seam may not include capture"
  "zarnfs/writer.cpp -> platform/seam.h: store may not include seam"
  "capture/writer.h -> image/walk.h: capture may not include image"
  "image/walk.h -> missing.h: no such header in the tree"
  "tools/main.cpp -> zarnfs/mount/names.h: tools may not include store")
list(SORT violations)
list(SORT expected)
if(NOT violations STREQUAL expected)
  list(JOIN violations "\n  " got)
  list(JOIN expected "\n  " want)
  message(FATAL_ERROR "the check found:\n  ${got}\nexpected:\n  ${want}")
endif()
if(NOT stale STREQUAL "tools/gone.cpp -> x.h")
  message(FATAL_ERROR "stale exceptions: '${stale}', expected 'tools/gone.cpp -> x.h'")
endif()
message(STATUS "the check names exactly the wrong-way includes")
