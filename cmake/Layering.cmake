# The layers of the source tree and which may include which (ARCHITECTURE.md).
#
# pelorin_check_includes(ROOT EXCEPTIONS OUT) reads every #include "..." of the
# checked folders under ROOT, finds the header it names, and puts into OUT one
# line "file -> include: from-layer may not include to-layer" for each include
# that runs the wrong way and is not listed in the file EXCEPTIONS (lines
# "file -> include"; '#' starts a comment). Exceptions that no longer occur are
# listed in OUT_STALE. tests/ and bench/ are not checked: they may use any
# layer they exercise.

set(PELORIN_CHECKED_FOLDERS platform zarnfs result capture image module registry tools)

# The folders that #include "..." is resolved against after the including
# file's own folder.
set(PELORIN_INCLUDE_ROOTS . platform/include zarnfs/include image/include)

# Which layers each layer may include, besides itself.
set(PELORIN_MAY_INCLUDE_base "")
set(PELORIN_MAY_INCLUDE_seam base)
set(PELORIN_MAY_INCLUDE_store_public "")
# The store's folders, each a layer of its own (ARCHITECTURE.md); view,
# extract and mount see an image through the public reader only.
set(PELORIN_MAY_INCLUDE_store_format store_public base)
set(PELORIN_MAY_INCLUDE_store_io store_format store_public base)
set(PELORIN_MAY_INCLUDE_store_codec store_format store_public base)
set(PELORIN_MAY_INCLUDE_store_data store_codec store_io store_format store_public base)
set(PELORIN_MAY_INCLUDE_store_read store_data store_codec store_io store_format store_public base)
set(PELORIN_MAY_INCLUDE_store_write store_read store_data store_codec store_io store_format store_public base)
set(PELORIN_MAY_INCLUDE_store_api store_write store_read store_data store_codec store_io store_format store_public base)
set(PELORIN_MAY_INCLUDE_store_view store_format store_public base)
set(PELORIN_MAY_INCLUDE_store_extract store_view store_format store_public base)
set(PELORIN_MAY_INCLUDE_store_mount store_view store_format store_public base)
# A source directly in zarnfs/ belongs to no layer: always reported.
set(PELORIN_MAY_INCLUDE_store_loose "")
set(PELORIN_MAY_INCLUDE_result seam base)
set(PELORIN_MAY_INCLUDE_capture result seam base store_public)
set(PELORIN_MAY_INCLUDE_image_public "")
set(PELORIN_MAY_INCLUDE_image image_public capture result seam base store_public)
set(PELORIN_MAY_INCLUDE_module result seam base)
set(PELORIN_MAY_INCLUDE_registry store_public base)
set(PELORIN_MAY_INCLUDE_tools image_public registry store_public base)

# The layer of a file, by its path below the root.
function(pelorin_layer_of path out)
  if(path STREQUAL "platform/include/platform/seam.h"
     OR path MATCHES "^platform/(linux|windows|testing)/")
    set(layer seam)
  elseif(path MATCHES "^platform/")
    set(layer base)
  elseif(path MATCHES "^zarnfs/include/")
    set(layer store_public)
  elseif(path MATCHES "^zarnfs/(format|io|codec|data|read|write|api|view|extract|mount)/")
    set(layer store_${CMAKE_MATCH_1})
  elseif(path MATCHES "^zarnfs/")
    set(layer store_loose)
  elseif(path MATCHES "^image/include/")
    set(layer image_public)
  elseif(path MATCHES "^(result|capture|image|module|registry|tools)/")
    set(layer ${CMAKE_MATCH_1})
  else()
    set(layer outside)
  endif()
  set(${out} ${layer} PARENT_SCOPE)
endfunction()

function(pelorin_check_includes root exceptions out out_stale)
  set(allowed_exceptions "")
  if(EXISTS ${exceptions})
    file(STRINGS ${exceptions} exception_lines)
    foreach(line ${exception_lines})
      string(REGEX REPLACE "#.*" "" line "${line}")
      string(STRIP "${line}" line)
      if(line)
        list(APPEND allowed_exceptions "${line}")
      endif()
    endforeach()
  endif()

  set(violations "")
  set(used_exceptions "")
  foreach(folder ${PELORIN_CHECKED_FOLDERS})
    file(GLOB_RECURSE sources RELATIVE ${root} ${root}/${folder}/*.h ${root}/${folder}/*.cpp)
    foreach(source ${sources})
      pelorin_layer_of(${source} from)
      if(from STREQUAL "store_loose")
        list(APPEND violations "${source}: a store source outside the store's folders")
      endif()
      get_filename_component(source_dir ${source} DIRECTORY)
      file(STRINGS ${root}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
      foreach(line ${includes})
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" name "${line}")
        set(target "")
        foreach(dir ${source_dir} ${PELORIN_INCLUDE_ROOTS})
          if(EXISTS ${root}/${dir}/${name})
            file(RELATIVE_PATH target ${root} ${root}/${dir}/${name})
            break()
          endif()
        endforeach()
        if(NOT target)
          list(APPEND violations "${source} -> ${name}: no such header in the tree")
          continue()
        endif()
        pelorin_layer_of(${target} to)
        if(to STREQUAL from OR to IN_LIST PELORIN_MAY_INCLUDE_${from})
          continue()
        endif()
        if("${source} -> ${name}" IN_LIST allowed_exceptions)
          list(APPEND used_exceptions "${source} -> ${name}")
          continue()
        endif()
        list(APPEND violations "${source} -> ${name}: ${from} may not include ${to}")
      endforeach()
    endforeach()
  endforeach()

  set(stale "")
  foreach(exception ${allowed_exceptions})
    if(NOT exception IN_LIST used_exceptions)
      list(APPEND stale "${exception}")
    endif()
  endforeach()
  set(${out} "${violations}" PARENT_SCOPE)
  set(${out_stale} "${stale}" PARENT_SCOPE)
endfunction()
