# The measurements that chose the codec's levels, the chunker's limits and the
# frame sizes, on the store's own units (bench/compression_choice.sh).
if(NOT WIN32)
  add_executable(compression_choice ${CMAKE_CURRENT_LIST_DIR}/compression_choice.cpp)
  target_include_directories(compression_choice PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(compression_choice PRIVATE zarnfs_core pelorin_wide)
endif()
