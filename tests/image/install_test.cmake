# Installs the build tree into a fresh prefix, builds the host project against
# the installed package and has it build an image of a small tree.
#   cmake -DBUILD_DIR=... -DHOST_SOURCE=... -DWORK=... -DCXX=... -P install_test.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/tree/docs ${WORK}/images)
file(WRITE ${WORK}/tree/docs/readme.txt "installed\n")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(failed)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK}/prefix)
foreach(file include/pelorin.h bin/pelorin)
  if(NOT EXISTS ${WORK}/prefix/${file})
    message(FATAL_ERROR "${file} was not installed")
  endif()
endforeach()
run(${CMAKE_COMMAND} -S ${HOST_SOURCE} -B ${WORK}/host -G Ninja -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_PREFIX_PATH=${WORK}/prefix)
run(${CMAKE_COMMAND} --build ${WORK}/host)
run(${WORK}/host/host ${WORK}/images/small.zarn ${WORK}/tree)
if(NOT EXISTS ${WORK}/images/small.zarn)
  message(FATAL_ERROR "the host's build left no image")
endif()
file(REMOVE_RECURSE ${WORK})
