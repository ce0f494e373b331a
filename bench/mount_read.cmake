# The image side of bench/mount_read.sh.
if(NOT WIN32)
  add_executable(mount_read_tool
    ${CMAKE_CURRENT_LIST_DIR}/mount_read_tool.cpp
    ${PROJECT_SOURCE_DIR}/tests/zarnfs_mount/test_images.cpp)
  target_include_directories(mount_read_tool PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(mount_read_tool PRIVATE zarnfs pelorin_wide)
  add_dependencies(mount_read_tool zarnfs-mount-server)
endif()
