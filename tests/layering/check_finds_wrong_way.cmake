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
source(zarnfs/format/format.h platform/types.h zarnfs/write/writer.h)
source(zarnfs/write/writer.h)
source(zarnfs/write/writer.cpp writer.h zarnfs/format/format.h zarnfs/read/content.h zarnfs/zarnfs.h
       platform/seam.h)
source(zarnfs/read/content.h zarnfs/data/data_file.h zarnfs/format/format.h)
source(zarnfs/data/data_file.h zarnfs/io/file.h zarnfs/read/content.h)
source(zarnfs/io/file.h)
source(zarnfs/view/entry_view.h zarnfs/reader.h zarnfs/read/content.h)
source(zarnfs/extract/extract.cpp zarnfs/view/entry_view.h zarnfs/mount/names.h)
source(zarnfs/mount/names.h zarnfs/view/entry_view.h)
source(zarnfs/include/zarnfs/reader.h)
source(zarnfs/loose.cpp)
source(zarnfs/include/zarnfs/zarnfs.h platform/types.h)
source(result/report.h platform/seam.h)
source(capture/writer.h result/report.h zarnfs/zarnfs.h image/walk.h)
source(image/walk.h capture/writer.h pelorin.h missing.h)
source(image/include/pelorin.h)
source(module/load.cpp result/report.h)
source(tools/main.cpp pelorin.h zarnfs/zarnfs.h platform/types.h zarnfs/mount/names.h)
source(tests/anything.cpp zarnfs/format/format.h zarnfs/write/writer.h image/walk.h)
file(WRITE ${WORK}/exceptions.txt
     "# kept for now\nzarnfs/include/zarnfs/zarnfs.h -> platform/types.h\ntools/gone.cpp -> x.h\n")

pelorin_check_includes(${WORK} ${WORK}/exceptions.txt violations stale)

set(expected
  "platform/linux/calls.cpp -> capture/writer.h: seam may not include capture"
  "zarnfs/format/format.h -> zarnfs/write/writer.h: store_format may not include store_write"
  "zarnfs/write/writer.cpp -> platform/seam.h: store_write may not include seam"
  "zarnfs/data/data_file.h -> zarnfs/read/content.h: store_data may not include store_read"
  "zarnfs/view/entry_view.h -> zarnfs/read/content.h: store_view may not include store_read"
  "zarnfs/extract/extract.cpp -> zarnfs/mount/names.h: store_extract may not include store_mount"
  "zarnfs/loose.cpp: a store source outside the store's folders"
  "capture/writer.h -> image/walk.h: capture may not include image"
  "image/walk.h -> missing.h: no such header in the tree"
  "tools/main.cpp -> zarnfs/mount/names.h: tools may not include store_mount")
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
