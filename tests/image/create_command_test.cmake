# `pelorin create` as a user runs it: relative paths, quiet off a terminal,
# an existing image extended, a failure with its code and text, and with
# --verbose every failure line of the chain, innermost first; a failure on an
# entry names it without --verbose.
#   cmake -DPELORIN=path -DWORK=dir -P create_command_test.cmake

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/tree/docs ${WORK}/images)
file(WRITE ${WORK}/tree/docs/readme.txt "hello\n")
file(WRITE ${WORK}/tree/docs/a:b "a Linux name with a colon\n")

function(pelorin expected_rc)
  execute_process(COMMAND ${PELORIN} ${ARGN} WORKING_DIRECTORY ${WORK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL expected_rc)
    message(FATAL_ERROR "pelorin ${ARGN}: exit ${rc}, expected ${expected_rc}\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

pelorin(0 create images/a.zarn tree)
if(NOT out STREQUAL "" OR NOT err STREQUAL "")
  message(FATAL_ERROR "not on a terminal, create printed:\n${out}${err}")
endif()
pelorin(0 create images/a.zarn tree --image-root /second/copy/)
pelorin(0 ls images/a.zarn second/copy/docs)
if(NOT out MATCHES "readme.txt")
  message(FATAL_ERROR "the extended image lacks second/copy/docs/readme.txt:\n${out}")
endif()
pelorin(0 cat images/a.zarn docs/readme.txt)
if(NOT out STREQUAL "hello\n")
  message(FATAL_ERROR "docs/readme.txt reads back as [${out}]")
endif()
pelorin(0 cat images/a.zarn docs/a:b)
if(NOT out STREQUAL "a Linux name with a colon\n")
  message(FATAL_ERROR "docs/a:b reads back as [${out}]")
endif()
pelorin(0 ls images/a.zarn docs)
if(NOT out STREQUAL "a:b\nreadme.txt\n")
  message(FATAL_ERROR "ls gives other names than the tree's:\n${out}")
endif()

pelorin(1 create images/b.zarn missing)
if(NOT err MATCHES "0x80070003 [^\n]+")
  message(FATAL_ERROR "a failure without its code and text:\n${err}")
endif()
if(err MATCHES "FindFirstFile failed")
  message(FATAL_ERROR "failure lines without --verbose:\n${err}")
endif()
if(EXISTS ${WORK}/images/b.zarn)
  message(FATAL_ERROR "a failed build left an image")
endif()

pelorin(1 create --verbose images/b.zarn missing)
string(FIND "${err}" "FindFirstFile failed" walk)
string(FIND "${err}" "image_build.cpp" build)
string(FIND "${err}" "pelorin: create" summary)
if(walk LESS 0 OR build LESS walk OR summary LESS build)
  message(FATAL_ERROR "--verbose did not print the chain in order:\n${err}")
endif()

# An entry the user may not read, as another user than root: the failure
# names it in its Linux form, without --verbose.
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
find_program(SETPRIV setpriv)
if(uid STREQUAL "0" AND SETPRIV)
  file(MAKE_DIRECTORY ${WORK}/locked/sub)
  file(WRITE ${WORK}/locked/sub/secret "no\n")
  execute_process(COMMAND chmod 000 ${WORK}/locked/sub/secret)
  execute_process(COMMAND chmod 777 ${WORK} ${WORK}/images)
  execute_process(COMMAND ${SETPRIV} --reuid=65534 --regid=65534 --clear-groups
                          ${PELORIN} create images/c.zarn locked
                  WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 1 OR NOT err STREQUAL "pelorin: create images/c.zarn: locked/sub/secret: 0x80070005 Access is denied.\n")
    message(FATAL_ERROR "a failed entry is not named (exit ${rc}):\n${err}")
  endif()
endif()
file(REMOVE_RECURSE ${WORK})
