# The store's benchmarks, run by bench/store.sh.
if(NOT WIN32)
  foreach(bench store_write_bench store_extend_bench)
    add_executable(${bench} ${CMAKE_CURRENT_LIST_DIR}/${bench}.cpp)
    target_include_directories(${bench} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${bench} PRIVATE zarnfs pelorin_wide)
  endforeach()
endif()
